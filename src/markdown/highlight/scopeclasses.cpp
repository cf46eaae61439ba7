// The scope-prefix table. Broad containers (meta.*, source.*, the embedded
// languages) are deliberately absent: giving them a class would colour whole
// functions or embedded blocks in one colour.
#include "scopeclasses.h"

#include <QHash>
#include <QStringList>

#include <algorithm>
#include <vector>

namespace Highlight {

namespace {

// The position of each name here is its class index, which classIndexForScope returns and
// className reads back, so inserting or reordering entries changes every index already handed out.
const char *const kClasses[] = {
    "comment", "quote", "variable", "template-variable", "tag", "name", "selector-id", "selector-class",
    "regexp", "deletion", "number", "built_in", "builtin-name", "literal", "type", "params", "meta", "link",
    "attribute", "string", "symbol", "bullet", "addition", "title", "section", "keyword", "selector-tag",
    "emphasis", "strong",
};

// One table row: a scope prefix, matched on whole dot-separated parts, and the name of the class
// it maps to.
struct Prefix
{
    const char *prefix;
    const char *cls; // "" keeps a more general prefix from applying
};

// Row order does not matter, because lookup tries the longest prefix first, so
// "keyword.operator.new" beats "keyword.operator", which beats "keyword". A cls absent from
// kClasses, such as "", is stored as -1, and a found -1 is returned at once. So
// "keyword.operator.assignment" stops at "keyword.operator" with no class instead of falling back
// to "keyword". If a prefix appeared twice, QHash::insert would keep the later row.
const Prefix kPrefixes[] = {
    {"comment", "comment"},
    {"punctuation.definition.comment", "comment"},
    {"markup.quote", "quote"},

    {"string", "string"},
    {"string.regexp", "regexp"},
    {"string.other.link", "string"},
    {"markup.underline.link", "link"},
    {"markup.inline.raw", "string"},
    {"constant.other.symbol", "symbol"},
    {"constant.character.entity", "symbol"},
    {"punctuation.definition.list.begin.markdown", "bullet"},
    {"markup.list.numbered.bullet", "bullet"},

    {"constant.numeric", "number"},
    {"keyword.other.unit", "number"},
    {"constant.other.color", "number"},
    {"constant.language", "literal"},
    {"support.constant", "built_in"},
    {"support.constant.property-value", "literal"},

    {"keyword", "keyword"},
    {"keyword.operator", ""},
    {"keyword.operator.new", "keyword"},
    {"keyword.operator.delete", "keyword"},
    {"keyword.operator.expression", "keyword"},
    {"keyword.operator.logical.python", "keyword"},
    {"keyword.operator.sizeof", "keyword"},
    {"keyword.operator.alignof", "keyword"},
    {"keyword.operator.typeid", "keyword"},
    {"keyword.operator.cast", "keyword"},
    {"keyword.operator.wordlike", "keyword"},
    {"keyword.operator.word", "keyword"},
    {"keyword.control.directive", "meta"},
    {"storage", "keyword"},
    {"storage.type", "keyword"},
    {"storage.type.built-in", "type"},
    {"storage.type.primitive", "type"},
    {"storage.type.numeric", "type"},
    {"storage.type.string", "type"},
    {"storage.type.boolean", "type"},
    {"storage.type.annotation", "meta"},
    {"storage.modifier", "keyword"},
    {"variable.language", "built_in"},

    {"entity.name.function", "title"},
    {"entity.name.class", "title"},
    {"entity.name.type", "type"},
    {"entity.name.type.class", "title"},
    {"entity.name.type.struct", "title"},
    {"entity.name.type.enum", "title"},
    {"entity.name.type.interface", "title"},
    {"entity.name.type.trait", "title"},
    {"entity.name.namespace", "title"},
    {"entity.name.section", "section"},
    {"entity.name.tag", "tag"},
    {"entity.name.tag.css", "selector-tag"},
    {"entity.name.tag.yaml", "attribute"},
    {"entity.name.function.decorator", "meta"},
    {"entity.name.function.preprocessor", "meta"},
    {"entity.other.inherited-class", "title"},
    {"entity.other.attribute-name", "attribute"},
    {"entity.other.attribute-name.class.css", "selector-class"},
    {"entity.other.attribute-name.id.css", "selector-id"},
    {"entity.other.attribute-name.pseudo-class", ""},
    {"entity.other.attribute-name.pseudo-element", ""},

    {"support.function", "built_in"},
    {"support.class", "built_in"},
    {"support.type", "type"},
    {"support.type.property-name", "attribute"},
    {"support.variable", "built_in"},

    {"variable.parameter", "params"},
    {"variable.other.normal.shell", "variable"},
    {"variable.other.positional", "variable"},
    {"variable.other.special", "variable"},
    {"variable.other.bracket.shell", "variable"},
    {"variable.other.php", "variable"},
    {"variable.other.readwrite.instance", "variable"},
    {"variable.other.readwrite.class", "variable"},
    {"variable.other.readwrite.global", "variable"},
    {"variable.other.env", "variable"},
    {"variable.other.makefile", "variable"},
    {"variable.other.template", "template-variable"},

    {"meta.preprocessor", "meta"},
    {"meta.decorator", "meta"},
    {"meta.annotation", "meta"},
    {"meta.attribute.rust", "meta"},
    {"meta.diff.header", "meta"},
    {"meta.diff.range", "meta"},
    {"meta.directive.doctype", "meta"},

    {"markup.heading", "section"},
    {"markup.bold", "strong"},
    {"markup.italic", "emphasis"},
    {"markup.inserted", "addition"},
    {"markup.deleted", "deletion"},
    {"markup.changed", "meta"},
};

// Two lookup hashes built from the arrays: class name to its index in kClasses, and prefix to
// class index, with -1 for a class name that kClasses lacks.
struct Table
{
    Table()
    {
        for (int i = 0; i < int(std::size(kClasses)); ++i)
            byName.insert(QString::fromLatin1(kClasses[i]), i);
        for (const Prefix &p : kPrefixes)
            byPrefix.insert(QString::fromLatin1(p.prefix), byName.value(QString::fromLatin1(p.cls), -1));
    }
    QHash<QString, int> byName;
    QHash<QString, int> byPrefix;
};

const Table &table()
{
    // A function-local static, so it is built on first use with initialization the language makes
    // thread-safe, and is only read afterwards.
    static const Table t;
    return t;
}

} // namespace

// Worked example: "storage.type.int.cpp" misses, then "storage.type.int" misses, then
// "storage.type" hits and gives the index of "keyword". For "keyword.operator.arithmetic.cpp" the
// walk reaches "keyword.operator" and returns its -1.
int classIndexForScope(const QString &scope)
{
    const Table &t = table();
    // Longest prefix first: try the whole name, then drop one part at a time.
    QStringView s(scope);
    for (;;) {
        // byPrefix is keyed by QString, so each attempt copies the shortened view into a new
        // string.
        const auto it = t.byPrefix.constFind(s.toString());
        if (it != t.byPrefix.constEnd())
            return it.value();
        const qsizetype dot = s.lastIndexOf(u'.');
        // With no dot left (-1), or only a leading dot (0), nothing shorter remains to try and the
        // scope has no class; an empty scope ends here at once.
        if (dot <= 0)
            return -1;
        s = s.left(dot);
    }
}

QString className(int classIndex)
{
    // This range check also turns the -1 returned by both lookups into an empty string.
    if (classIndex < 0 || classIndex >= int(std::size(kClasses)))
        return {};
    return QString::fromLatin1(kClasses[classIndex]);
}

int classIndexForName(const QString &name)
{
    // Uses the same -1 sentinel as classIndexForScope for names outside the vocabulary.
    return table().byName.value(name, -1);
}

} // namespace Highlight
