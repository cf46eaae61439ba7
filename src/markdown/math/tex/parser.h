// TeX math source to a math list: tokens, expansion of the built-in macros
// (physics, braket, mathtools and friends are defined in terms of the core
// commands), and the commands themselves. Unknown commands, definitions,
// unbalanced groups and misplaced alignment characters are errors; the
// parser never guesses.
//
// Bounds: the source is at most kMaxSourceBytes; groups, arguments,
// environments and \left…\right nest at most kMaxDepth deep (the layout
// recurses along the same structure, so this also bounds its stack); at
// most kMaxExpansions macro expansions and kMaxAtoms atoms per formula.
// Within these a formula typesets or fails in under a second and 150 MB
// (the largest case we measured, a 252 KB sum of 63,000 squares: 0.8 s and
// 130 MB in an optimised build); anything larger fails at once.
#pragma once

#include "atoms.h"

#include <string>
#include <string_view>

namespace Math {

struct ParseResult
{
    MathList list;
    std::string error; // empty on success
    std::string tag;   // \tag text, without parentheses; empty when none
    bool tagStarred = false;
};

constexpr size_t kMaxSourceBytes = 256 * 1024;
constexpr int kMaxDepth = 100;
constexpr int kMaxExpansions = 10000;
constexpr size_t kMaxAtoms = 200000;

ParseResult parseFormula(std::string_view utf8);

} // namespace Math
