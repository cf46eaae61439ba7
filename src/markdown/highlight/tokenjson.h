// One tokenized line as the JSON array tmtokens prints:
// [[start, end, "scope", …], …] with scopes outermost first.
#pragma once

#include "grammar.h"

#include <QByteArray>

namespace Highlight {

QByteArray tokensToJson(const std::vector<Token> &tokens);

} // namespace Highlight
