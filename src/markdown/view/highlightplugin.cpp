// See highlightplugin.h.
#include "markdown/view/highlightplugin.h"

#include "markdown/highlight/codehighlighter.h"
#include "markdown/highlight/codetheme.h"
#include "markdown/highlight/grammarregistry.h"

#include <QFont>
#include <QHash>

namespace Markdown {

namespace {

// The rule stack a line ends in, and the grammar it belongs to.
class GrammarState final : public CodeHighlighter::LineState
{
public:
    GrammarState(const Highlight::Grammar *grammar, Highlight::StatePtr stack)
        : grammar(grammar), stack(std::move(stack))
    {
    }

    bool equals(const LineState &other) const override
    {
        const auto *o = dynamic_cast<const GrammarState *>(&other);
        return o && o->grammar == grammar && Highlight::StateStack::equal(stack.get(), o->stack.get());
    }

    const Highlight::Grammar *grammar;
    Highlight::StatePtr stack;
};

QTextCharFormat formatFor(const Highlight::CodeStyle &style)
{
    QTextCharFormat format;
    if (style.color)
        format.setForeground(QColor::fromRgba(*style.color));
    if (style.italic)
        format.setFontItalic(true);
    if (style.bold)
        format.setFontWeight(QFont::Bold);
    return format;
}

} // namespace

struct GrammarHighlighter::Private
{
    // The shared registry reads its index of grammars when first used: at
    // the first code block, not at start-up.
    Highlight::GrammarRegistry *registry = nullptr;
    // The last language asked for: a block asks once per line.
    QString language;
    Highlight::Grammar *grammar = nullptr;
    // Formats per class index, light and dark (made once).
    QHash<int, QTextCharFormat> formats[2];
    Highlight::TokenizeLimits limits;
    bool background = false;

    Highlight::GrammarRegistry *theRegistry()
    {
        if (!registry)
            registry = &Highlight::GrammarRegistry::shared();
        return registry;
    }

    const QTextCharFormat *format(int classIndex, bool dark)
    {
        QHash<int, QTextCharFormat> &table = formats[dark ? 1 : 0];
        auto it = table.find(classIndex);
        if (it == table.end())
            it = table.insert(classIndex, formatFor(Highlight::codeStyle(classIndex, dark)));
        return it->isEmpty() ? nullptr : &*it;
    }
};

GrammarHighlighter::GrammarHighlighter(Highlight::GrammarRegistry *registry, int lineBudgetMs, bool loadInBackground)
    : d(std::make_unique<Private>())
{
    d->registry = registry;
    d->background = loadInBackground;
    // A catastrophic pattern costs at most this much of a frame per line;
    // the rest of that line stays plain. Lines are coloured a few
    // milliseconds at a time (see CodeLines), so one line must fit a frame.
    d->limits.timeBudgetMs = lineBudgetMs;
}

GrammarHighlighter::~GrammarHighlighter() = default;

CodeHighlighter::Line GrammarHighlighter::highlightLine(const QString &language, QStringView line, const State &state,
                                                        bool dark)
{
    if (language != d->language) {
        d->language = language;
        d->grammar = language.trimmed().isEmpty() ? nullptr : d->theRegistry()->grammarForLanguage(language);
    }
    Line out;
    // Unknown languages are plain text; so is a line too long to be worth
    // it (it passes the state on unchanged, as editors do).
    if (!d->grammar || line.size() > Highlight::CodeHighlighter::kMaxLineLength) {
        out.endState = state;
        return out;
    }
    Highlight::StatePtr previous;
    if (const auto *s = dynamic_cast<const GrammarState *>(state.get()); s && s->grammar == d->grammar)
        previous = s->stack;
    const Highlight::LineTokens tokens = d->grammar->tokenizeLine(line.toString(), previous, d->limits);
    const int length = int(line.size());
    int lastClass = -1;
    for (const Highlight::Token &t : tokens.tokens) {
        const int cls = t.scopes ? t.scopes->classIndex : -1;
        const int start = t.start;
        const int end = std::min(t.end, length);
        if (cls < 0 || end <= start)
            continue;
        const QTextCharFormat *format = d->format(cls, dark);
        if (!format)
            continue;
        if (!out.spans.isEmpty() && lastClass == cls && out.spans.back().start + out.spans.back().length == start) {
            out.spans.back().length += end - start;
            continue;
        }
        out.spans.append({start, end - start, *format});
        lastClass = cls;
    }
    out.endState = std::make_shared<GrammarState>(d->grammar, tokens.state);
    return out;
}

bool GrammarHighlighter::isReady(const QString &language)
{
    if (!d->background || (language == d->language && d->grammar) || language.trimmed().isEmpty())
        return true;
    Highlight::GrammarRegistry *registry = d->theRegistry();
    if (registry->isLoaded(language))
        return true;
    // Asked again for every waiting line: the registry starts one load.
    registry->loadInBackground(language, [] { codeHighlighterReady(); });
    return false;
}

void installCodeHighlighter()
{
    setCodeHighlighter(std::make_shared<GrammarHighlighter>(nullptr, 10, true));
}

} // namespace Markdown
