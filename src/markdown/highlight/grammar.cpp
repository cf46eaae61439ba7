// The rule compiler and the line tokenizer.
//
// Compiling: rules are made from raw nodes on demand, starting at the
// grammar's root; a raw node compiles once per grammar instance (the root
// grammar, or a grammar it includes) and its id is remembered by node
// address. "$self" is the instance's own root, "$base" the root of the
// grammar being tokenized. An include-only rule that ends up without any
// pattern because includes could not be found is dropped from the lists that
// include it.
//
// Tokenizing one line (with its newline appended, as grammars expect):
// 1. Begin/while rules on the stack, outermost first, must match their while
//    pattern at the current position, or the stack is cut back below them.
// 2. Repeatedly search the top rule's patterns (and the injections whose
//    selectors match the current scopes) from the current position. The
//    leftmost match wins; a left-priority injection wins a tie.
//    - the end pattern pops the rule;
//    - a begin pattern pushes its rule (its end may take back-references);
//    - a match pattern emits its scopes and captures.
//    Captures with their own patterns are tokenized again inside the capture.
// 3. A rule pushed and popped without consuming text ends the line there, so
//    no grammar can loop forever.
// A time budget stops a line early; the rest of that line stays plain.
#include "grammar.h"

#include "grammarregistry.h"
#include "rule.h"

#include <QElapsedTimer>

#include <algorithm>
#include <climits>
#include <unordered_map>

namespace Highlight {

// Lists the scope names from the outermost to this node, walking the parent chain from the
// innermost node and prepending each name; `depth` counts the nodes in that chain, so the reserve
// fits exactly.
QStringList ScopeStack::names() const
{
    QStringList out;
    out.reserve(depth);
    for (const ScopeStack *s = this; s; s = s->parent.get())
        out.prepend(s->scope);
    return out;
}

// Compares two scope paths node by node from the innermost outwards. Paths made by pushOne share
// their common outer nodes, so the loop usually stops early on pointer equality. Two null paths
// are equal, and a depth mismatch rejects at once.
bool ScopeStack::equal(const ScopeStack *a, const ScopeStack *b)
{
    while (a != b) {
        if (!a || !b || a->depth != b->depth || a->scope != b->scope)
            return false;
        a = a->parent.get();
        b = b->parent.get();
    }
    return true;
}

// Two states are equal when the top frames' content scopes match and every frame down the chain
// has the same depth, rule id and resolved end pattern. Name scopes, enter and anchor positions
// are not compared.
bool StateStack::equal(const StateStack *a, const StateStack *b)
{
    if (a == b)
        return true;
    if (!a || !b || !ScopeStack::equal(a->contentNameScopes.get(), b->contentNameScopes.get()))
        return false;
    while (a != b) {
        if (!a || !b || a->depth != b->depth || a->ruleId != b->ruleId || a->endRule != b->endRule)
            return false;
        a = a->parent.get();
        b = b->parent.get();
    }
    return true;
}

// One grammar as compiled into a Grammar's rule table.
struct GrammarInstance
{
    // Keeps the raw grammar alive, because the rules compiled from it refer to its nodes by
    // address.
    std::shared_ptr<const RawGrammar> raw;
    RawRule self;          // the grammar's patterns under its scope name
    RawRule asInjection;   // the grammar's patterns, when injected
    // The root of the grammar being tokenized, which "$base" resolves to; makeInstance never
    // leaves it null.
    const RawRule *base = nullptr;
    // Raw node address to compiled rule id, so a node included from several places compiles only
    // once within this instance.
    std::unordered_map<const RawRule *, int> ids;
};

namespace {

// Repository lookup: nested repositories shadow outer ones; "$self" and
// "$base" belong to the grammar instance.
struct Repository
{
    const RawRepository *entries = nullptr;
    const Repository *outer = nullptr;
    GrammarInstance *instance = nullptr;

    // Searches the innermost repository first, then each outer one. "$self" and "$base" resolve to
    // the instance only when no repository defines an entry under that name.
    const RawRule *find(const QString &key) const
    {
        for (const Repository *r = this; r; r = r->outer) {
            if (r->entries) {
                const auto it = r->entries->constFind(key);
                if (it != r->entries->constEnd())
                    return it.value();
            }
        }
        if (key == QLatin1StringView("$self"))
            return &instance->self;
        if (key == QLatin1StringView("$base"))
            return instance->base;
        return nullptr;
    }
};

// `self` and `asInjection` both copy the grammar's top-level pattern list as distinct nodes, so
// they get separate ids. Only `self` carries the scope name. Without a `base`, the instance is its
// own base, which is the case for the grammar being tokenized.
std::unique_ptr<GrammarInstance> makeInstance(std::shared_ptr<const RawGrammar> raw, const RawRule *base)
{
    auto inst = std::make_unique<GrammarInstance>();
    inst->raw = std::move(raw);
    inst->self.patterns = inst->raw->patterns;
    if (!inst->raw->scopeName.isEmpty())
        inst->self.name = inst->raw->scopeName;
    inst->asInjection.patterns = inst->raw->patterns;
    inst->base = base ? base : &inst->self;
    return inst;
}

class Compiler
{
public:
    explicit Compiler(Grammar &g)
        : _g(g)
    {
    }

    // The id is reserved and recorded before the body is compiled, so a rule that includes itself,
    // directly or through "$self", gets its own id back instead of recursing forever. The rule
    // object is stored only at the end, so until then `_g.rule(id)` returns null for it.
    int compile(const RawRule *desc, const Repository &repo)
    {
        // A missing node compiles to 0, which callers treat as "no rule".
        if (!desc)
            return 0;
        auto &ids = repo.instance->ids;
        const auto found = ids.find(desc);
        if (found != ids.end())
            return found->second;
        const int id = _g.reserveRuleId();
        ids.emplace(desc, id);

        auto rule = std::make_unique<Rule>();
        rule->id = id;
        rule->name = desc->name;
        rule->contentName = desc->contentName;
        rule->nameHasCaptures = rule->name && hasCaptureReferences(*rule->name);
        rule->contentNameHasCaptures = rule->contentName && hasCaptureReferences(*rule->contentName);

        // A non-empty `match` wins over `begin`. A match rule has no content between a begin and
        // an end, so its contentName is dropped.
        if (desc->match && !desc->match->isEmpty()) {
            rule->kind = Rule::Kind::Match;
            rule->match = RegexSource(*desc->match, id);
            rule->captures = captures(desc->captures, repo);
            rule->contentName.reset();
        } else if (!desc->begin) {
            rule->kind = Rule::Kind::IncludeOnly;
            Repository inner{desc->repository.get(), &repo, repo.instance};
            const Repository &use = desc->repository ? inner : repo;
            std::optional<std::vector<const RawRule *>> includeOnly;
            const std::optional<std::vector<const RawRule *>> *pats = &desc->patterns;
            if (!desc->patterns && !desc->include.isEmpty()) {
                // A bare include behaves as a one-entry pattern list.
                _synthetic.emplace_back(std::make_unique<RawRule>());
                _synthetic.back()->include = desc->include;
                includeOnly = std::vector<const RawRule *>{_synthetic.back().get()};
                pats = &includeOnly;
            }
            patterns(*pats, use, *rule);
        } else {
            // A non-empty `while` turns the rule into a begin/while rule. Its while pattern is
            // kept in `end` under kWhileRuleId, so scanners can tell it from an end match
            // (kEndRuleId). Capture lists fall back to the plain `captures` when the specific one
            // is absent.
            const bool isWhile = desc->whilePattern && !desc->whilePattern->isEmpty();
            rule->kind = isWhile ? Rule::Kind::BeginWhile : Rule::Kind::BeginEnd;
            rule->begin = RegexSource(*desc->begin, id);
            rule->beginCaptures = captures(desc->beginCaptures ? desc->beginCaptures : desc->captures, repo);
            if (isWhile) {
                rule->end = RegexSource(*desc->whilePattern, kWhileRuleId);
                rule->endCaptures = captures(desc->whileCaptures ? desc->whileCaptures : desc->captures, repo);
            } else {
                // A missing end pattern can never match.
                rule->end = RegexSource(desc->end ? *desc->end : QString(QChar(0xFFFF)) + QChar(0xFFFF), kEndRuleId);
                rule->endCaptures = captures(desc->endCaptures ? desc->endCaptures : desc->captures, repo);
                rule->applyEndPatternLast = desc->applyEndPatternLast;
            }
            patterns(desc->patterns, repo, *rule);
        }
        _g.setRule(id, std::move(rule));
        return id;
    }

private:
    // Builds a table indexed by capture group number; groups with no entry get 0. For example,
    // entries for groups 1 and 3 give {0, id1, 0, id3}. Each capture becomes a fresh Capture rule;
    // when it has patterns, the node itself is also compiled as a rule that re-tokenizes the
    // captured text.
    std::vector<int> captures(const std::optional<RawCaptures> &caps, const Repository &repo)
    {
        std::vector<int> out;
        if (!caps)
            return out;
        int maxId = -1;
        for (const auto &[n, _] : *caps)
            maxId = std::max(maxId, n);
        out.assign(size_t(maxId + 1), 0);
        for (const auto &[n, desc] : *caps) {
            int retokenize = 0;
            if (desc->patterns)
                retokenize = compile(desc, repo);
            auto rule = std::make_unique<Rule>();
            rule->kind = Rule::Kind::Capture;
            rule->name = desc->name;
            rule->contentName = desc->contentName;
            rule->nameHasCaptures = rule->name && hasCaptureReferences(*rule->name);
            rule->contentNameHasCaptures = rule->contentName && hasCaptureReferences(*rule->contentName);
            rule->retokenizeRuleId = retokenize;
            out[size_t(n)] = _g.registerRule(std::move(rule));
        }
        return out;
    }

    // Resolves each entry of a pattern list. Possible forms are "$base" or "$self", "#key" in the
    // repository chain, "scope" for another grammar's root, or "scope#key" in that grammar's
    // top-level repository; any other entry compiles as an inline rule.
    void patterns(const std::optional<std::vector<const RawRule *>> &pats, const Repository &repo, Rule &into)
    {
        if (!pats)
            return;
        for (const RawRule *p : *pats) {
            int id = 0;
            if (!p->include.isEmpty()) {
                const QString &inc = p->include;
                if (inc == QLatin1StringView("$base") || inc == QLatin1StringView("$self")) {
                    id = compile(repo.find(inc), repo);
                } else if (inc.startsWith(u'#')) {
                    id = compile(repo.find(inc.mid(1)), repo);
                } else {
                    const qsizetype sharp = inc.indexOf(u'#');
                    const QString scope = sharp < 0 ? inc : inc.left(sharp);
                    // Another grammar is loaded once per scope name. When the registry lacks it,
                    // the id stays 0 and the entry is skipped below.
                    if (GrammarInstance *ext = _g.externalGrammar(scope, repo.instance)) {
                        const Repository top{&ext->raw->repository, nullptr, ext};
                        if (sharp < 0) {
                            id = compile(&ext->self, top);
                        } else {
                            const QString key = inc.mid(sharp + 1);
                            // Only the grammar's top-level repository is searched.
                            const auto it = ext->raw->repository.constFind(key);
                            if (it != ext->raw->repository.constEnd())
                                id = compile(it.value(), top);
                            else if (key == QLatin1StringView("$self") || key == QLatin1StringView("$base"))
                                id = compile(top.find(key), top);
                        }
                    }
                }
            } else {
                id = compile(p, repo);
            }
            // An unresolved include (id 0) is left out.
            if (id == 0)
                continue;
            // A null rule here is one still being compiled higher up the recursion; it is kept. A
            // container that lost entries to unresolved includes and ended up with no patterns at
            // all is left out instead.
            if (const Rule *r = _g.rule(id)) {
                const bool container = r->kind == Rule::Kind::IncludeOnly || r->kind == Rule::Kind::BeginEnd
                                       || r->kind == Rule::Kind::BeginWhile;
                if (container && r->hasMissingPatterns && r->patterns.empty())
                    continue;
            }
            into.patterns.push_back(id);
        }
        // Records whether any entry was dropped. For example, three entries with one unresolved
        // include leave two ids and set the flag.
        into.hasMissingPatterns = pats->size() != into.patterns.size();
    }

    Grammar &_g;
    // Owns the raw nodes made for bare includes; their addresses are keys in the instances' id
    // maps.
    std::vector<std::unique_ptr<RawRule>> _synthetic;

public:
    // Synthetic include nodes must outlive the compiled rules' id map keys.
    std::vector<std::unique_ptr<RawRule>> takeSynthetic() { return std::move(_synthetic); }
};

// Emitted tokens of one line.
class TokenSink
{
public:
    // Emits a token from the end of the previous one up to `end`. A call whose `end` does not pass
    // the previous end emits nothing, so the tokens are contiguous, ordered, and start at 0.
    void produce(const ScopePtr &scopes, int end)
    {
        if (_lastEnd >= end)
            return;
        tokens.push_back({_lastEnd, end, scopes});
        _lastEnd = end;
    }
    std::vector<Token> tokens;
    int lastEnd() const { return _lastEnd; }

private:
    int _lastEnd = 0;
};

// Creates a new frame on top of `parent`; the parent chain is shared, not copied, and `depth`
// counts frames from the bottom starting at 1.
StatePtr push(const StatePtr &parent, int ruleId, int enterPos, int anchorPos, bool capturedEol,
              std::optional<QString> endRule, ScopePtr nameScopes, ScopePtr contentScopes)
{
    auto s = std::make_shared<StateStack>();
    s->parent = parent;
    s->ruleId = ruleId;
    s->enterPos = enterPos;
    s->anchorPos = anchorPos;
    s->beginRuleCapturedEol = capturedEol;
    s->endRule = std::move(endRule);
    s->nameScopes = std::move(nameScopes);
    s->contentNameScopes = std::move(contentScopes);
    s->depth = parent ? parent->depth + 1 : 1;
    return s;
}

// Replaces the top frame with a copy carrying other content scopes, leaving the original frame
// untouched because earlier lines' end states may point to it. It returns the same state when the
// scopes are already the same pointer.
StatePtr withContentScopes(const StatePtr &s, const ScopePtr &scopes)
{
    if (s->contentNameScopes == scopes)
        return s;
    return push(s->parent, s->ruleId, s->enterPos, s->anchorPos, s->beginRuleCapturedEol, s->endRule, s->nameScopes,
                scopes);
}

// Same as withContentScopes, for the end pattern resolved from back-references.
StatePtr withEndRule(const StatePtr &s, const QString &endRule)
{
    if (s->endRule == endRule)
        return s;
    return push(s->parent, s->ruleId, s->enterPos, s->anchorPos, s->beginRuleCapturedEol, endRule, s->nameScopes,
                s->contentNameScopes);
}

// Positions recorded on earlier lines mean nothing on this one.
StatePtr resetPositions(const StatePtr &s)
{
    // The recursion stops at the first frame whose enter position is already -1 and reuses
    // everything under it. A chain whose frames all have positions is rebuilt frame by frame down
    // to the bottom.
    if (!s || s->enterPos == -1)
        return s;
    return push(resetPositions(s->parent), s->ruleId, -1, -1, s->beginRuleCapturedEol, s->endRule, s->nameScopes,
                s->contentNameScopes);
}

} // namespace

// Runs one line, or one re-tokenized capture inside it, against the grammar's rules. Tokens go
// into the shared sink, and the final rule stack is returned.
class Tokenizer
{
public:
    Tokenizer(Grammar &g, TokenSink &sink, const TokenizeLimits &limits)
        : _g(g)
        , _sink(sink)
        , _limits(limits)
    {
        _search.retryLimitInSearch = limits.retryLimitInSearch;
        _timer.start();
        // Regex compilation triggered while tokenizing is timed by the grammar; the starting value
        // lets overBudget leave that time out.
        _compileAtStart = g.compileNanoseconds();
    }

    struct Result
    {
        StatePtr stack;
        bool stoppedEarly = false;
    };

    // `checkWhile` is set only for the outer call of a line. Nested runs for captures pass false
    // for it and for `timed`, so they never stop early on the budget.
    Result run(const SearchText &text, bool isFirstLine, int linePos, StatePtr stack, bool checkWhile, bool timed)
    {
        const int lineLength = text.length();
        int anchorPosition = -1;
        if (checkWhile)
            checkWhileConditions(text, isFirstLine, linePos, stack, anchorPosition);
        Scanner::Match m;
        std::vector<CaptureIndex> caps;
        for (;;) {
            if (timed && _limits.timeBudgetMs > 0 && overBudget())
                return {stack, true};
            // With no further match, the rest of the line takes the current content scopes.
            if (!matchRuleOrInjections(text, isFirstLine, linePos, stack, anchorPosition, m)) {
                _sink.produce(stack->contentNameScopes, lineLength);
                return {stack, false};
            }
            // Both keep their room from one match to the next.
            caps.swap(m.captures);
            // Group 0 is the whole match.
            const CaptureIndex whole = caps.front();
            const bool hasAdvanced = whole.end > linePos;

            // End match: text before it keeps the content scopes, and the end captures and the
            // match itself take the rule's name scopes. The frame is then popped, and the anchor
            // returns to the one saved when it was pushed.
            if (m.ruleId == kEndRuleId) {
                Rule *popped = _g.rule(stack->ruleId);
                _sink.produce(stack->contentNameScopes, whole.start);
                stack = withContentScopes(stack, stack->nameScopes);
                handleCaptures(text, isFirstLine, stack, popped->endCaptures, caps);
                _sink.produce(stack->contentNameScopes, whole.end);
                const StatePtr before = stack;
                stack = stack->parent;
                anchorPosition = before->anchorPos;
                // `stack` is put back to the unpopped frame, so the next line starts inside that
                // rule again.
                if (!hasAdvanced && before->enterPos == linePos) {
                    // Pushed and popped without consuming anything: stop here.
                    stack = before;
                    _sink.produce(stack->contentNameScopes, lineLength);
                    return {stack, false};
                }
            } else {
                Rule *rule = _g.rule(m.ruleId);
                _sink.produce(stack->contentNameScopes, whole.start);
                const StatePtr beforePush = stack;
                const ScopePtr nameScopes = _g.pushScopes(stack->contentNameScopes, rule->nameFor(text.text(), caps));
                // The frame records where it was entered and whether its begin match reached the
                // end of the text (which includes the appended newline); checkWhileConditions uses
                // that flag to allow \G at the start of the next line.
                stack = push(stack, m.ruleId, linePos, anchorPosition, whole.end == lineLength, std::nullopt,
                             nameScopes, nameScopes);
                if (rule->kind == Rule::Kind::BeginEnd || rule->kind == Rule::Kind::BeginWhile) {
                    handleCaptures(text, isFirstLine, stack, rule->beginCaptures, caps);
                    _sink.produce(stack->contentNameScopes, whole.end);
                    // \G for the end or while pattern, and for this rule's own patterns, refers to
                    // the end of the begin match.
                    anchorPosition = whole.end;
                    stack = withContentScopes(stack, _g.pushScopes(nameScopes, rule->contentNameFor(text.text(), caps)));
                    if (rule->end.hasBackReferences)
                        stack = withEndRule(stack, rule->end.resolveBackReferences(text.text(), caps));
                    // A begin match that consumed nothing and repeats a rule already entered at
                    // this position is undone, and the line ends there.
                    if (!hasAdvanced && sameRuleAs(beforePush, stack)) {
                        stack = stack->parent;
                        _sink.produce(stack->contentNameScopes, lineLength);
                        return {stack, false};
                    }
                } else {
                    // A match rule is pushed only for the time of its captures, so they nest
                    // inside its name scopes, and is popped right after.
                    handleCaptures(text, isFirstLine, stack, rule->captures, caps);
                    _sink.produce(stack->contentNameScopes, whole.end);
                    stack = stack->parent;
                    // An empty match ends the line. It also pops the frame under it unless that
                    // frame is the bottom one.
                    if (!hasAdvanced) {
                        if (stack->parent)
                            stack = stack->parent;
                        _sink.produce(stack->contentNameScopes, lineLength);
                        return {stack, false};
                    }
                }
            }
            // `isFirstLine` is cleared once the position moves, so start-of-text anchors match
            // only at position 0 of the first line.
            if (whole.end > linePos) {
                linePos = whole.end;
                isFirstLine = false;
            }
        }
    }

private:
    // Elapsed time minus the compile time since the start, in whole milliseconds, must exceed the
    // budget. With a budget of 20, 25 ms elapsed including 10 ms of compiling counts as 15 and is
    // not over.
    bool overBudget() const
    {
        const qint64 compiling = _g.compileNanoseconds() - _compileAtStart;
        return (_timer.nsecsElapsed() - compiling) / 1'000'000 > _limits.timeBudgetMs;
    }

    // True when `pushed` repeats a rule already entered at the same position.
    static bool sameRuleAs(const StatePtr &before, const StatePtr &pushed)
    {
        // Only frames entered at the pushed frame's position are checked, so a rule entered at
        // another position never counts as a repeat.
        for (const StateStack *s = before.get(); s && s->enterPos == pushed->enterPos; s = s->parent.get()) {
            if (s->ruleId == pushed->ruleId)
                return true;
        }
        return false;
    }

    // Collects the begin/while frames from the innermost outwards, then checks them from the back,
    // that is outermost first. The first while pattern that fails cuts the stack back to that
    // frame's parent, which also drops every frame inside it, and no further frames are checked.
    void checkWhileConditions(const SearchText &text, bool &isFirstLine, int &linePos, StatePtr &stack,
                              int &anchorPosition)
    {
        // When the top frame's begin match reached the end of its line, \G may match at the start
        // of this one.
        anchorPosition = stack->beginRuleCapturedEol ? 0 : -1;
        std::vector<StatePtr> whileRules;
        for (StatePtr node = stack; node; node = node->parent) {
            if (_g.rule(node->ruleId)->kind == Rule::Kind::BeginWhile)
                whileRules.push_back(node);
        }
        Scanner::Match m;
        while (!whileRules.empty()) {
            const StatePtr node = whileRules.back();
            whileRules.pop_back();
            Rule *rule = _g.rule(node->ruleId);
            const Scanner &scanner = rule->whileScanner(_g, node->endRule, isFirstLine, linePos == anchorPosition);
            // The match must come from the while pattern itself, not from another pattern the
            // scanner holds.
            if (!scanner.findNext(text, linePos, m, _search) || m.ruleId != kWhileRuleId) {
                stack = node->parent;
                break;
            }
            const std::vector<CaptureIndex> caps = m.captures;
            _sink.produce(node->contentNameScopes, caps.front().start);
            handleCaptures(text, isFirstLine, node, rule->endCaptures, caps);
            _sink.produce(node->contentNameScopes, caps.front().end);
            // The next while pattern, and the rules after all of them, may anchor with \G where
            // this one ended.
            anchorPosition = caps.front().end;
            if (caps.front().end > linePos) {
                linePos = caps.front().end;
                isFirstLine = false;
            }
        }
    }

    bool matchRuleOrInjections(const SearchText &text, bool isFirstLine, int linePos, const StatePtr &stack,
                               int anchorPosition, Scanner::Match &out)
    {
        // \G may match only at the current anchor.
        const bool allowG = linePos == anchorPosition;
        Rule *rule = _g.rule(stack->ruleId);
        const bool found = rule->scanner(_g, stack->endRule, isFirstLine, allowG).findNext(text, linePos, out, _search);
        const auto &injections = _g.injections();
        if (injections.empty())
            return found;

        // The best injection match: leftmost, earlier injection on a tie.
        const ScopeStack &path = *stack->contentNameScopes;
        // The injections whose selectors match a scope path are cached on that path's interned
        // node, tagged with this grammar, so selectors are checked once per path rather than once
        // per search.
        if (path.injectionsOf != &_g) {
            const QStringList scopes = path.names();
            path.injectionMatches.clear();
            for (size_t i = 0; i < injections.size(); ++i) {
                if (injections[i].matches(scopes))
                    path.injectionMatches.push_back(int(i));
            }
            path.injectionsOf = &_g;
        }
        int bestStart = INT_MAX;
        int bestPriority = 0;
        Scanner::Match best;
        Scanner::Match m;
        for (const int index : path.injectionMatches) {
            const Grammar::Injection &inj = injections[size_t(index)];
            Rule *injRule = _g.rule(inj.ruleId);
            if (!injRule->scanner(_g, std::nullopt, isFirstLine, allowG).findNext(text, linePos, m, _search))
                continue;
            const int at = m.captures.front().start;
            // Injections are sorted by priority, so on a tie the one already chosen wins. A match
            // at the current position cannot be beaten, so the loop stops there.
            if (at >= bestStart)
                continue;
            bestStart = at;
            best = m;
            bestPriority = inj.priority;
            if (at == linePos)
                break;
        }
        if (bestStart == INT_MAX)
            return found;
        // The injection replaces the rule's match when the rule found nothing or the injection
        // starts earlier. On a tie, only a priority of -1 takes it; for example, both at 5 with
        // priority 0 keep the rule's match.
        if (!found || bestStart < out.captures.front().start
            || (bestPriority == -1 && bestStart == out.captures.front().start)) {
            out = std::move(best);
        }
        return true;
    }

    // Named captures are kept on a local stack of open scopes, so a capture inside another nests
    // under it. For example, group 1 over [0,10) named a and group 2 over [2,5) named b emit plain
    // up to 0, a over [0,2), a b over [2,5), then a over [5,10).
    void handleCaptures(const SearchText &text, bool isFirstLine, const StatePtr &stack,
                        const std::vector<int> &captureRules, const std::vector<CaptureIndex> &caps)
    {
        if (captureRules.empty())
            return;
        const QString &line = text.text();
        // Capture rules past the groups of the match, or groups without a rule, are ignored.
        const size_t n = std::min(captureRules.size(), caps.size());
        struct Local
        {
            ScopePtr scopes;
            int end;
        };
        std::vector<Local> local;
        const int maxEnd = caps.front().end;
        for (size_t i = 0; i < n; ++i) {
            if (captureRules[i] == 0)
                continue;
            const CaptureIndex &c = caps[i];
            if (c.length() == 0)
                continue;
            if (c.start > maxEnd)
                break; // a capture inside a look-ahead, beyond the match
            // Closes the open captures that end before this one starts.
            while (!local.empty() && local.back().end <= c.start) {
                _sink.produce(local.back().scopes, local.back().end);
                local.pop_back();
            }
            if (!local.empty())
                _sink.produce(local.back().scopes, c.start);
            else
                _sink.produce(stack->contentNameScopes, c.start);

            const Rule *capture = _g.rule(captureRules[i]);
            // A capture with patterns is tokenized again by a nested run on a SearchText built
            // from the line and the capture's end. It starts at the capture's start, with a frame
            // for the capture's scopes. It does not join the local stack.
            if (capture->retokenizeRuleId) {
                const ScopePtr nameScopes = _g.pushScopes(stack->contentNameScopes, capture->nameFor(line, caps));
                const ScopePtr contentScopes = _g.pushScopes(nameScopes, capture->contentNameFor(line, caps));
                const StatePtr inner = push(stack, capture->retokenizeRuleId, c.start, -1, false, std::nullopt,
                                            nameScopes, contentScopes);
                const SearchText sub(text, c.end);
                run(sub, isFirstLine && c.start == 0, c.start, inner, false, false);
                continue;
            }
            const std::optional<QString> name = capture->nameFor(line, caps);
            if (name) {
                const ScopePtr &base = local.empty() ? stack->contentNameScopes : local.back().scopes;
                local.push_back({_g.pushScopes(base, name), c.end});
            }
        }
        // Closes the captures still open after the last group.
        while (!local.empty()) {
            _sink.produce(local.back().scopes, local.back().end);
            local.pop_back();
        }
    }

    Grammar &_g;
    TokenSink &_sink;
    TokenizeLimits _limits;
    SearchLimits _search;
    QElapsedTimer _timer;
    qint64 _compileAtStart = 0;
};

// Rule slot 0 stays empty. The root grammar's rules are compiled here; injections are compiled on
// first use by injections().
Grammar::Grammar(GrammarRegistry *registry, std::shared_ptr<const RawGrammar> raw)
    : _registry(registry)
    , _raw(std::move(raw))
{
    _rules.emplace_back(); // id 0 means "no rule"
    _root = makeInstance(_raw, nullptr);
    const Repository repo{&_raw->repository, nullptr, _root.get()};
    Compiler compiler(*this);
    _rootRuleId = compiler.compile(&_root->self, repo);
    _synthetic = compiler.takeSynthetic();
    // A grammar without a scope name gets the root scope "unknown".
    _rootScopes = pushOne(nullptr, _raw->scopeName.isEmpty() ? QStringLiteral("unknown") : _raw->scopeName);
}

Grammar::~Grammar() = default;

const QString &Grammar::scopeName() const
{
    return _raw->scopeName;
}

Rule *Grammar::rule(int id) const
{
    // Null for id 0, for an id out of range, and for a reserved slot whose rule is not stored yet.
    return id > 0 && size_t(id) < _rules.size() ? _rules[size_t(id)].get() : nullptr;
}

// Appends an empty slot; compile fills it with setRule once the rule is complete.
int Grammar::reserveRuleId()
{
    _rules.emplace_back();
    return int(_rules.size() - 1);
}

void Grammar::setRule(int id, std::unique_ptr<Rule> rule)
{
    _rules[size_t(id)] = std::move(rule);
}

// For rules that are not keyed by a raw node, such as captures: they get a new id each time.
int Grammar::registerRule(std::unique_ptr<Rule> rule)
{
    const int id = reserveRuleId();
    rule->id = id;
    setRule(id, std::move(rule));
    return id;
}

// The instance made for the first request of a scope is reused for every later include of it,
// keeping the base chosen then. Without a registry, or for a scope the registry does not know, it
// returns null.
GrammarInstance *Grammar::externalGrammar(const QString &scopeName, GrammarInstance *includer)
{
    if (GrammarInstance *known = _includedByScope.value(scopeName))
        return known;
    if (!_registry)
        return nullptr;
    std::shared_ptr<const RawGrammar> raw = _registry->rawGrammar(scopeName);
    if (!raw)
        return nullptr;
    _included.push_back(makeInstance(std::move(raw), includer ? includer->base : nullptr));
    _includedByScope.insert(scopeName, _included.back().get());
    return _included.back().get();
}

std::shared_ptr<Regex> Grammar::regex(const QString &pattern)
{
    // Patterns are compiled once per pattern text. A pattern that fails is still cached and
    // returned, so its warning is printed only once.
    std::shared_ptr<Regex> &re = _regexes[pattern];
    if (!re) {
        re = std::make_shared<Regex>(pattern);
        if (!re->isValid())
            qWarning("Highlight: a pattern of %s does not compile (%s): %s", qPrintable(_raw->scopeName),
                     qPrintable(re->error()), qPrintable(pattern.left(200)));
    }
    return re;
}

namespace {
// Paths grow with nesting and scope names can come from the text (captures
// in names), so the table is bounded: past this size it starts afresh (the
// paths in use live on in their states and tokens).
constexpr qsizetype maxScopePaths = 50000;
} // namespace

ScopePtr Grammar::pushOne(const ScopePtr &base, const QString &scope)
{
    // The key holds the parent's address; the entry's node holds the parent
    // itself, so the address stays its own as long as the entry exists.
    const QPair<quintptr, QString> key{quintptr(base.get()), scope};
    const auto found = _scopePaths.constFind(key);
    if (found != _scopePaths.constEnd())
        return found.value();
    // Clearing drops only the table's references; the paths held by states and tokens stay valid,
    // but a later push of the same base and scope makes a new node.
    if (_scopePaths.size() >= maxScopePaths)
        _scopePaths.clear();
    auto s = std::make_shared<ScopeStack>();
    s->parent = base;
    s->scope = scope;
    s->depth = base ? base->depth + 1 : 1;
    // The outermost scope with a class decides the class of everything inside it.
    if (base && base->classIndex >= 0)
        s->classIndex = base->classIndex;
    else
        s->classIndex = _registry ? _registry->scopeClass(scope) : -1;
    _scopePaths.insert(key, s);
    return s;
}

// A space-separated name pushes each part in turn. For example, "a b" gives base, then a, then b.
// A missing name leaves the base unchanged.
ScopePtr Grammar::pushScopes(const ScopePtr &base, const std::optional<QString> &scopePath)
{
    if (!scopePath)
        return base;
    if (!scopePath->contains(u' '))
        return pushOne(base, *scopePath);
    ScopePtr out = base;
    for (const QString &part : scopePath->split(u' '))
        out = pushOne(out, part);
    return out;
}

const std::vector<Grammar::Injection> &Grammar::injections()
{
    // Built on first call and kept, so later injections from the registry are not picked up.
    if (_injections)
        return *_injections;
    std::vector<Injection> out;
    Compiler compiler(*this);
    auto add = [&](const QString &selector, const RawRule *rule, GrammarInstance *inst) {
        const Repository repo{&inst->raw->repository, nullptr, inst};
        const int id = compiler.compile(rule, repo);
        for (ScopeSelector &s : parseScopeSelector(selector))
            out.push_back({std::move(s.matches), id, s.priority});
    };
    // First the grammar's own injections, compiled against its root instance, then every registry
    // grammar that declares itself injected into this scope.
    for (const auto &[selector, rule] : _raw->injections)
        add(selector, rule, _root.get());
    if (_registry) {
        for (const QString &scope : _registry->injectionsFor(_raw->scopeName)) {
            GrammarInstance *inst = externalGrammar(scope, nullptr);
            if (inst && !inst->raw->injectionSelector.isEmpty())
                add(inst->raw->injectionSelector, &inst->asInjection, inst);
        }
    }
    for (auto &s : compiler.takeSynthetic())
        _synthetic.push_back(std::move(s));
    // Ascending priority puts a priority of -1 before 0; stable sorting keeps insertion order
    // among equal priorities, and that order decides ties in matchRuleOrInjections.
    std::stable_sort(out.begin(), out.end(), [](const Injection &a, const Injection &b) { return a.priority < b.priority; });
    _injections = std::move(out);
    return *_injections;
}

LineTokens Grammar::tokenizeLine(const QString &line, const StatePtr &previous, const TokenizeLimits &limits)
{
    bool isFirstLine = false;
    StatePtr stack;
    // No previous state means the first line of the text, which starts from the root rule alone.
    if (!previous) {
        isFirstLine = true;
        stack = push(nullptr, _rootRuleId, -1, -1, false, std::nullopt, _rootScopes, _rootScopes);
    } else {
        stack = resetPositions(previous);
    }
    injections(); // compiled before the first line, like the rules

    // Grammars expect each line to end with its newline.
    const SearchText text(line + u'\n');
    TokenSink sink;
    Tokenizer tokenizer(*this, sink, limits);
    const Tokenizer::Result r = tokenizer.run(text, isFirstLine, 0, stack, true, true);

    LineTokens out;
    out.state = r.stack;
    out.stoppedEarly = r.stoppedEarly;
    out.tokens = std::move(sink.tokens);
    const int lineLength = text.length();
    // After an early stop, the rest of the line is covered with the root scopes only.
    if (r.stoppedEarly) {
        // The rest of the line is left plain.
        if (sink.lastEnd() < lineLength)
            out.tokens.push_back({sink.lastEnd(), lineLength, _rootScopes});
    }
    // The newline alone makes no token of its own; an empty line gets one.
    if (!out.tokens.empty() && out.tokens.back().start == lineLength - 1)
        out.tokens.pop_back();
    // For example, an empty line is searched as "\n" of length 1; its token [0,1) starts at 0 and
    // is dropped above, so this adds one token over the whole text with the end state's content
    // scopes.
    if (out.tokens.empty())
        out.tokens.push_back({0, lineLength, r.stack->contentNameScopes});
    return out;
}

} // namespace Highlight
