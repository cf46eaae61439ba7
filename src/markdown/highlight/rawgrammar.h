// A TextMate grammar as read from its JSON file, before any rule is compiled.
//
// The tree is immutable once read and shared by every compiled grammar that
// uses it. Node identity matters: a rule object referenced from several places
// (a repository entry included many times) compiles to one rule per compiled
// grammar, so compiled grammars key their rule ids by node address.
#pragma once

#include <QHash>
#include <QString>

#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QJsonObject;
class QByteArray;

namespace Highlight {

struct RawRule;
using RawRepository = QHash<QString, const RawRule *>;
// Capture number → rule describing the capture.
using RawCaptures = std::vector<std::pair<int, const RawRule *>>;

struct RawRule
{
    std::optional<QString> name;
    std::optional<QString> contentName;
    std::optional<QString> match; // only a non-empty text makes a match rule
    std::optional<QString> begin;
    std::optional<QString> end;
    std::optional<QString> whilePattern; // only a non-empty text makes a begin/while rule
    QString include;
    std::optional<RawCaptures> captures, beginCaptures, endCaptures, whileCaptures;
    std::optional<std::vector<const RawRule *>> patterns;
    std::unique_ptr<RawRepository> repository;
    bool applyEndPatternLast = false;
};

struct RawGrammar
{
    QString scopeName;
    std::optional<std::vector<const RawRule *>> patterns;
    RawRepository repository;
    // Selector → rule, in the order the file lists them.
    std::vector<std::pair<QString, const RawRule *>> injections;
    QString injectionSelector;
    std::deque<RawRule> nodes; // owns every RawRule above

    // Reads a grammar file's JSON. Returns null on malformed JSON.
    static std::shared_ptr<const RawGrammar> fromJson(const QByteArray &json);
};

} // namespace Highlight
