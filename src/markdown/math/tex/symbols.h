// The tables of named symbols: control words that stand for one character
// of the math font with its atom class, the character classes of plain
// characters, and the operator names typeset in roman.
#pragma once

#include "atoms.h"

#include <string>
#include <string_view>

namespace Math {

struct SymbolInfo
{
    char32_t cp;
    AtomClass cls;
};

// A control word (without the backslash) that stands for one symbol; null
// when the name is not one.
const SymbolInfo *findSymbol(std::string_view name);
// The class of a plain character typed in math (letters and digits are Ord).
AtomClass classOfChar(char32_t c);
// Named operators (\sin, \lim, …): their text, and whether they take limits
// in display style. False when the name is not one.
bool findOperatorName(std::string_view name, std::string_view *text, bool *limits);
// Delimiter names usable after \left, \big, …; 0 when not a delimiter.
char32_t delimiterForName(std::string_view name);
char32_t delimiterForChar(char32_t c);
// Appends c to out encoded in UTF-8.
void appendUtf8(std::string &out, char32_t c);

} // namespace Math
