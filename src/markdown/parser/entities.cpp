/*
 * Decodes an HTML named character reference by binary search with std::lower_bound over kEntries,
 * compared with strcmp, so the table must stay sorted by name. A hit appends its one or two UTF-16
 * units.
 */
#include "markdown/parser/entities.h"

#include <algorithm>
#include <cstring>

namespace Markdown::Entities {

namespace {

struct Entry
{
    const char *name;
    char16_t units[2];
    int count;
};

const Entry kEntries[] = {
#include "entitytable.inc"
};

} // namespace

bool decodeNamed(QStringView name, QString &out)
{
    // Only ASCII names of 1 to 32 characters are looked up, so the 40-byte key always has room for
    // its terminator.
    if (name.isEmpty() || name.size() > 32)
        return false;
    char key[40];
    for (qsizetype i = 0; i < name.size(); ++i) {
        const char16_t u = name[i].unicode();
        if (u > 0x7F)
            return false;
        key[i] = char(u);
    }
    key[name.size()] = 0;
    const auto *end = std::end(kEntries);
    const auto *it = std::lower_bound(std::begin(kEntries), end, key,
                                      [](const Entry &e, const char *k) { return std::strcmp(e.name, k) < 0; });
    if (it == end || std::strcmp(it->name, key) != 0)
        return false;
    out.append(reinterpret_cast<const QChar *>(it->units), it->count);
    return true;
}

} // namespace Markdown::Entities
