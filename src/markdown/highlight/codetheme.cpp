// Light: the colours of the program's code theme. Dark: the same groups of
// classes in colours that read well on 0xFF1E1E1E (our choice, in the spirit
// of common dark editor themes), with the grey of comments kept apart from
// the frame's 0xFFD4D4D4 body text.
#include "codetheme.h"

#include "scopeclasses.h"

#include <QHash>
#include <QString>

namespace Highlight {

namespace {

struct Group
{
    const char *classes[9];
    quint32 light;
    quint32 dark;
};

const Group kGroups[] = {
    {{"comment", "quote"}, 0xFF696969, 0xFF8B949E},
    {{"variable", "template-variable", "tag", "name", "selector-id", "selector-class", "regexp", "deletion"},
     0xFFD91E18, 0xFFFF7B72},
    {{"number", "built_in", "builtin-name", "literal", "type", "params", "meta", "link", "attribute"},
     0xFFAA5D00, 0xFFFFA657},
    {{"string", "symbol", "bullet", "addition"}, 0xFF008000, 0xFF7EE787},
    {{"title", "section"}, 0xFF007FAA, 0xFF79C0FF},
    {{"keyword", "selector-tag"}, 0xFF7928A1, 0xFFD2A8FF},
};

struct Table
{
    Table()
    {
        for (const Group &g : kGroups) {
            for (const char *c : g.classes) {
                if (!c)
                    break;
                const int index = classIndexForName(QString::fromLatin1(c));
                if (index >= 0) {
                    light[index].color = g.light;
                    dark[index].color = g.dark;
                }
            }
        }
        const int emphasis = classIndexForName(QStringLiteral("emphasis"));
        light[emphasis].italic = dark[emphasis].italic = true;
        const int strong = classIndexForName(QStringLiteral("strong"));
        light[strong].bold = dark[strong].bold = true;
    }
    QHash<int, CodeStyle> light;
    QHash<int, CodeStyle> dark;
};

const Table &table()
{
    static const Table t;
    return t;
}

} // namespace

CodeStyle codeStyle(int classIndex, bool dark)
{
    if (classIndex < 0)
        return {};
    const Table &t = table();
    return (dark ? t.dark : t.light).value(classIndex);
}

CodeStyle codeRootStyle(bool dark)
{
    CodeStyle s;
    s.color = dark ? 0xFFD4D4D4 : 0xFF545454;
    s.background = dark ? 0xFF1E1E1E : 0xFFFEFEFE;
    return s;
}

} // namespace Highlight
