// HTML5 named character references (the table is generated at build time).
#pragma once

#include <QString>

namespace Markdown::Entities {

// Appends the characters of the named reference `name` (without '&' and ';')
// to `out`; false when the name is unknown.
bool decodeNamed(QStringView name, QString &out);

} // namespace Markdown::Entities
