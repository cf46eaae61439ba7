// Compiled grammar rules (internal to the engine).
#pragma once

#include "onigregex.h"

#include <QHash>
#include <QString>

#include <array>
#include <memory>
#include <optional>
#include <vector>

namespace Highlight {

class Grammar;

// Rule ids reported by a scanner for the end and while patterns of the rule
// on top of the stack.
constexpr int kEndRuleId = -1;
constexpr int kWhileRuleId = -2;

// A pattern as a grammar wrote it, with \z rewritten and the facts the
// tokenizer needs: whether it has \A or \G anchors and back-references.
struct RegexSource
{
    RegexSource() = default;
    RegexSource(const QString &pattern, int ruleId);

    QString source;
    int ruleId = 0;
    bool hasAnchor = false;
    bool hasBackReferences = false;

    // The pattern with \A and/or \G made unmatchable where not allowed.
    QString resolveAnchors(const QString &pattern, bool allowA, bool allowG) const;
    // The pattern with \1… replaced by the (escaped) text of those groups.
    QString resolveBackReferences(const QString &line, const std::vector<CaptureIndex> &captures) const;
};

// $1 and ${1:/downcase} in a scope name replaced by captured text.
QString replaceCaptures(const QString &name, const QString &line, const std::vector<CaptureIndex> &captures);
bool hasCaptureReferences(const QString &name);

class Rule final
{
public:
    enum class Kind { Match, IncludeOnly, BeginEnd, BeginWhile, Capture };

    Kind kind = Kind::IncludeOnly;
    int id = 0;
    std::optional<QString> name;
    std::optional<QString> contentName;
    bool nameHasCaptures = false;
    bool contentNameHasCaptures = false;

    RegexSource match; // match rules
    RegexSource begin; // begin/end and begin/while rules
    RegexSource end;   // the end or the while pattern
    bool applyEndPatternLast = false;

    // Capture number → capture rule id, 0 where the grammar names none.
    std::vector<int> captures, beginCaptures, endCaptures; // endCaptures doubles as whileCaptures
    std::vector<int> patterns;
    bool hasMissingPatterns = false;
    int retokenizeRuleId = 0; // capture rules with their own patterns

    std::optional<QString> nameFor(const QString &line, const std::vector<CaptureIndex> &captures) const;
    std::optional<QString> contentNameFor(const QString &line, const std::vector<CaptureIndex> &captures) const;

    // The scanner used while this rule is on top of the stack; `endSource` is
    // the stack entry's end (or while) pattern with back-references resolved.
    const Scanner &scanner(Grammar &g, const std::optional<QString> &endSource, bool allowA, bool allowG);
    // Only for begin/while rules: the scanner for the while pattern.
    const Scanner &whileScanner(Grammar &g, const std::optional<QString> &whileSource, bool allowA, bool allowG);

    // This rule's contribution to the pattern list of a rule that includes it.
    void collectPatterns(const Grammar &g, std::vector<const RegexSource *> &out, int depth) const;

private:
    struct ScannerSet
    {
        std::array<std::unique_ptr<Scanner>, 4> byAnchors;
    };
    const Scanner &fromSet(Grammar &g, ScannerSet &set, const std::vector<const RegexSource *> &items,
                           const RegexSource *replaced, const QString *replacement, bool allowA, bool allowG);

    std::optional<std::vector<const RegexSource *>> _list;
    ScannerSet _scanners;
    QHash<QString, std::shared_ptr<ScannerSet>> _scannersByEnd; // ends with back-references
    ScannerSet _whileScanners;
    QHash<QString, std::shared_ptr<ScannerSet>> _whileScannersByEnd;
};

} // namespace Highlight
