// The parser. Phases, in one pass over the source:
//  1. The UTF-8 source is decoded and split into tokens (characters and
//     control sequences; comments dropped). Invalid UTF-8 and control
//     characters are errors.
//  2. parseList() reads tokens into a math list until a stop token that the
//     caller allows (a closing brace, \right, \middle, \end, &, \\ or the
//     end of an argument). Stops not allowed where they appear are errors.
//  3. Control sequences are looked up in the command table, then the symbol
//     and operator tables. Package macros (physics, braket, mathtools, …)
//     are commands that build TeX text and push its tokens back for reading,
//     which keeps them short and the core small; every expansion counts
//     towards a fixed limit.
//  4. Arguments are read either as a braced group parsed in place or as a
//     single token parsed behind an end marker, so "\frac12" works as in TeX.
#include "parser.h"

#include "symbols.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <unordered_map>

namespace Math {
namespace {

// One lexical unit of the source. Char carries its code point in ch, Cs carries the
// control-sequence name without the backslash in name, and Param carries the digit 1 to 9 in ch.
// End is never made by tokenize: the parser pushes it as a marker that bounds an argument, and
// next() returns one when all input is used up.
struct Token
{
    enum Type : uint8_t { Char, Cs, Param, End };
    Type type = Char;
    char32_t ch = 0;
    std::string name;

    // Both tests check the type first, so a Cs token named "{" never matches isChar('{'), and an
    // escaped brace is not taken as grouping.
    bool isChar(char32_t c) const { return type == Char && ch == c; }
    bool isCs(std::string_view n) const { return type == Cs && name == n; }
};

// parseFormula catches this one exception type and turns its message into ParseResult::error, so
// every user-facing parse failure must be thrown as a ParseError.
struct ParseError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// Only ASCII letters count. Control words are therefore runs of ASCII letters, and a backslash
// followed by any other character, including a non-ASCII letter, forms a one-character control
// symbol.
bool isLetter(char32_t c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Strict UTF-8 decoding: overlong forms, surrogates and truncated sequences
// are errors.
std::u32string decodeUtf8(std::string_view s)
{
    std::u32string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        // The lead byte fixes how many continuation bytes follow (0 to 3) and which of its own
        // bits start the value. Bytes 0x80 to 0xBF and 0xF8 and above cannot lead a sequence and
        // fall to the error branch.
        const auto b = uint8_t(s[i]);
        char32_t c;
        int extra;
        if (b < 0x80) {
            c = b;
            extra = 0;
        } else if ((b & 0xE0) == 0xC0) {
            c = b & 0x1F;
            extra = 1;
        } else if ((b & 0xF0) == 0xE0) {
            c = b & 0x0F;
            extra = 2;
        } else if ((b & 0xF8) == 0xF0) {
            c = b & 0x07;
            extra = 3;
        } else {
            throw ParseError("Invalid UTF-8 in the formula");
        }
        // Each continuation byte must have the form 10xxxxxx and adds six bits. For example C3 A9
        // gives c = 0x03, then (0x03 << 6) | 0x29 = 0xE9. The bounds check comes before the read,
        // so a sequence cut off by the end of the string is an error rather than an out-of-range
        // read.
        for (int k = 1; k <= extra; ++k) {
            if (i + size_t(k) >= s.size())
                throw ParseError("Invalid UTF-8 in the formula");
            const auto cb = uint8_t(s[i + size_t(k)]);
            if ((cb & 0xC0) != 0x80)
                throw ParseError("Invalid UTF-8 in the formula");
            c = (c << 6) | (cb & 0x3F);
        }
        // This is the smallest value each length may encode, so overlong forms fail here. C0 80
        // decodes to 0, which is below 0x80 for a two-byte form. Values past 0x10FFFF and the
        // surrogate range are rejected as well.
        static const char32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        if (c < minimum[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            throw ParseError("Invalid UTF-8 in the formula");
        out += c;
        i += size_t(extra) + 1;
    }
    return out;
}

// Splits decoded code points into tokens. params is false at both call sites in this file, so '#'
// stays a plain Char and later makes parseChar throw.
std::vector<Token> tokenize(const std::u32string &src, bool params)
{
    std::vector<Token> out;
    out.reserve(src.size());
    size_t i = 0;
    while (i < src.size()) {
        const char32_t c = src[i];
        // A trailing lone backslash is an error. A backslash followed by ASCII letters makes a
        // control word that takes every following letter, so "\alphax" names "alphax". Any other
        // following character makes a one-character control symbol, such as "\," or "\\".
        if (c == '\\') {
            if (i + 1 >= src.size())
                throw ParseError("Missing control sequence after \\");
            Token t;
            t.type = Token::Cs;
            if (isLetter(src[i + 1])) {
                size_t j = i + 1;
                while (j < src.size() && isLetter(src[j]))
                    appendUtf8(t.name, src[j++]);
                i = j;
            } else {
                appendUtf8(t.name, src[i + 1]);
                i += 2;
            }
            out.push_back(std::move(t));
            continue;
        }
        // A comment runs up to the newline but not past it. The newline itself is then read on the
        // next pass and turned into a space token, so "a%x\nb" still separates a from b.
        if (c == '%') {
            while (i < src.size() && src[i] != '\n')
                ++i;
            continue;
        }
        // C0 controls other than tab, newline and carriage return are errors, and so are DEL and
        // the C1 range 0x7F to 0x9F. The three allowed ones are turned into plain spaces below.
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || (c >= 0x7F && c < 0xA0))
            throw ParseError("Control character in the formula");
        // With params on, '#' followed by a digit becomes one Param token holding the digit's
        // value. For example "#2" gives ch = 2 and uses up both characters.
        if (params && c == '#' && i + 1 < src.size() && src[i + 1] >= '1' && src[i + 1] <= '9') {
            Token t;
            t.type = Token::Param;
            t.ch = src[i + 1] - '0';
            out.push_back(t);
            i += 2;
            continue;
        }
        Token t;
        t.ch = (c == '\t' || c == '\n' || c == '\r') ? U' ' : c;
        out.push_back(std::move(t));
        ++i;
    }
    return out;
}

// Turns tokens back into TeX text for arguments that are used as strings (colours, dimensions,
// tags, environment names and macro bodies). Param and End tokens are dropped.
std::string tokensToString(const std::vector<Token> &tokens)
{
    std::string s;
    for (size_t i = 0; i < tokens.size(); ++i) {
        const Token &t = tokens[i];
        if (t.type == Token::Cs) {
            s += '\\';
            s += t.name;
            // A control word gets a trailing space so it cannot merge with a letter that follows.
            // For example "\alpha" then "b" gives "\alpha b", not "\alphab". The name is never
            // empty here because tokenize gives every Cs at least one character.
            if (isLetter(char32_t(uint8_t(t.name[0]))))
                s += ' ';
        } else if (t.type == Token::Char) {
            appendUtf8(s, t.ch);
        }
    }
    return s;
}

// Letters, digits and Greek in the math alphabets.
enum class Variant : uint8_t { Normal, Roman, Bold, Italic, BoldItalic, Sans, Mono, DoubleStruck, Script, Fraktur };

// Maps an ASCII letter to the code point for the chosen math alphabet. Most alphabets are a
// contiguous run of 26 capitals followed by 26 lower-case letters, and the exception tables below
// override the letters that are placed elsewhere.
char32_t mapLatin(char32_t c, Variant v)
{
    const bool upper = c >= 'A' && c <= 'Z';
    const int i = upper ? int(c - 'A') : int(c - 'a');
    // The capital base, plus 26 for lower case, plus the letter's index. For example 'b' in Bold
    // gives 0x1D400 + 26 + 1 = 0x1D41B.
    auto alpha = [&](char32_t capBase) { return capBase + (upper ? 0 : 26) + char32_t(i); };
    switch (v) {
    case Variant::Normal:
    case Variant::Italic:
        // Normal and Italic both produce the italic alphabet, but 'h' is returned as its own code
        // point instead of the result of the block arithmetic.
        if (c == 'h')
            return 0x210E;
        return alpha(0x1D434);
    case Variant::Roman:
        return c;
    case Variant::Bold:
        return alpha(0x1D400);
    case Variant::BoldItalic:
        return alpha(0x1D468);
    case Variant::Sans:
        return alpha(0x1D5A0);
    case Variant::Mono:
        return alpha(0x1D670);
    case Variant::DoubleStruck: {
        // These letters are listed as separate code points, checked before the block arithmetic.
        // Any letter not in the table still uses alpha().
        static const std::pair<char, char32_t> ex[] = {{'C', 0x2102}, {'H', 0x210D}, {'N', 0x2115},
                                                       {'P', 0x2119}, {'Q', 0x211A}, {'R', 0x211D}, {'Z', 0x2124}};
        for (auto [k, v2] : ex)
            if (char32_t(k) == c)
                return v2;
        return alpha(0x1D538);
    }
    case Variant::Script: {
        static const std::pair<char, char32_t> ex[] = {{'B', 0x212C}, {'E', 0x2130}, {'F', 0x2131}, {'H', 0x210B},
                                                       {'I', 0x2110}, {'L', 0x2112}, {'M', 0x2133}, {'R', 0x211B},
                                                       {'e', 0x212F}, {'g', 0x210A}, {'o', 0x2134}};
        for (auto [k, v2] : ex)
            if (char32_t(k) == c)
                return v2;
        return alpha(0x1D49C);
    }
    case Variant::Fraktur: {
        static const std::pair<char, char32_t> ex[] = {{'C', 0x212D}, {'H', 0x210C}, {'I', 0x2111}, {'R', 0x211C}, {'Z', 0x2128}};
        for (auto [k, v2] : ex)
            if (char32_t(k) == c)
                return v2;
        return alpha(0x1D504);
    }
    }
    return c;
}

// Only Bold (and BoldItalic, which shares its digits), DoubleStruck, Sans and Mono have digit
// runs. Every other variant, including Italic, Script and Fraktur, keeps the plain ASCII digit.
char32_t mapDigit(char32_t c, Variant v)
{
    const char32_t i = c - '0';
    switch (v) {
    case Variant::Bold:
    case Variant::BoldItalic:
        return 0x1D7CE + i;
    case Variant::DoubleStruck:
        return 0x1D7D8 + i;
    case Variant::Sans:
        return 0x1D7E2 + i;
    case Variant::Mono:
        return 0x1D7F6 + i;
    default:
        return c;
    }
}

// Greek in the 58-letter layout of the math alphabets: capitals at 0-24,
// lower case at 26-50, then the variant forms.
char32_t mapGreek(char32_t c, Variant v)
{
    // Turns the input into an index in the 58-slot layout: upright capitals give 0 to 24, an
    // italic-block code point keeps its offset, and upright lower case gives 26 onwards. For
    // example 0x3B1 gives 26, and Bold then returns 0x1D6A8 + 26. Anything outside these ranges is
    // returned unchanged.
    int index = -1;
    if (c >= 0x391 && c <= 0x3A9)
        index = int(c - 0x391);
    else if (c >= 0x1D6E2 && c < 0x1D6E2 + 58)
        index = int(c - 0x1D6E2);
    else if (c >= 0x3B1 && c <= 0x3C9)
        index = 26 + int(c - 0x3B1);
    if (index < 0)
        return c;
    switch (v) {
    case Variant::Bold:
        return 0x1D6A8 + char32_t(index);
    case Variant::BoldItalic:
        return 0x1D71C + char32_t(index);
    case Variant::Italic:
        return 0x1D6E2 + char32_t(index);
    case Variant::Sans:
        return 0x1D756 + char32_t(index);
    // Normal, Roman and every variant without a Greek alphabet end here, as in TeX: indices below
    // 25 give upright capitals and the rest go to the italic block.
    default:
        // Capitals upright, lower case italic.
        if (index < 25)
            return 0x391 + char32_t(index);
        return 0x1D6E2 + char32_t(index);
    }
}

// The value must be exactly six hex digits and nothing else. For example "ff8000" gives 0xFF8000
// with *ok true, while "fff" or "ff8000x" sets *ok false. Alpha is added by the caller.
uint32_t parseHex(std::string_view s, bool *ok)
{
    uint32_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v, 16);
    *ok = r.ec == std::errc() && r.ptr == s.data() + s.size() && s.size() == 6;
    return v;
}

// The values are plain 0xRRGGBB without alpha; readColor ORs in 0xFF000000. Lookup is
// case-sensitive, so "Blue" and "blue" are different entries.
const std::unordered_map<std::string, uint32_t> &namedColors()
{
    // xcolor's base names and the dvips names that MathJax's color package
    // knows, plus a handful of common web names.
    static const std::unordered_map<std::string, uint32_t> map = {
        {"black", 0x000000}, {"blue", 0x0000FF}, {"brown", 0xBF8040}, {"cyan", 0x00FFFF}, {"darkgray", 0x404040},
        {"gray", 0x808080}, {"green", 0x00FF00}, {"lightgray", 0xBFBFBF}, {"lime", 0xBFFF00}, {"magenta", 0xFF00FF},
        {"olive", 0x808000}, {"orange", 0xFF8000}, {"pink", 0xFFBFBF}, {"purple", 0xBF0040}, {"red", 0xFF0000},
        {"teal", 0x008080}, {"violet", 0x800080}, {"white", 0xFFFFFF}, {"yellow", 0xFFFF00},
        {"Apricot", 0xFBB982}, {"Aquamarine", 0x00B5BE}, {"Bittersweet", 0xC04F17}, {"Black", 0x221E1F},
        {"Blue", 0x2D2F92}, {"BlueGreen", 0x00B3B8}, {"BlueViolet", 0x473992}, {"BrickRed", 0xB6321C},
        {"Brown", 0x792500}, {"BurntOrange", 0xF7921D}, {"CadetBlue", 0x74729A}, {"CarnationPink", 0xF282B4},
        {"Cerulean", 0x00A2E3}, {"CornflowerBlue", 0x41B0E4}, {"Cyan", 0x00AEEF}, {"Dandelion", 0xFDBC42},
        {"DarkOrchid", 0xA4538A}, {"Emerald", 0x00A99D}, {"ForestGreen", 0x009B55}, {"Fuchsia", 0x8C368C},
        {"Goldenrod", 0xFFDF42}, {"Gray", 0x949698}, {"Green", 0x00A64F}, {"GreenYellow", 0xDFE674},
        {"JungleGreen", 0x00A99A}, {"Lavender", 0xF49EC4}, {"LimeGreen", 0x8DC73E}, {"Magenta", 0xEC008C},
        {"Mahogany", 0xA9341F}, {"Maroon", 0xAF3235}, {"Melon", 0xF89E7B}, {"MidnightBlue", 0x006795},
        {"Mulberry", 0xA93C93}, {"NavyBlue", 0x006EB8}, {"OliveGreen", 0x3C8031}, {"Orange", 0xF58137},
        {"OrangeRed", 0xED135A}, {"Orchid", 0xAF72B0}, {"Peach", 0xF7965A}, {"Periwinkle", 0x7977B8},
        {"PineGreen", 0x008B72}, {"Plum", 0x92268F}, {"ProcessBlue", 0x00B0F0}, {"Purple", 0x99479B},
        {"RawSienna", 0x974006}, {"Red", 0xED1B23}, {"RedOrange", 0xF26035}, {"RedViolet", 0xA1246B},
        {"Rhodamine", 0xEF559F}, {"RoyalBlue", 0x0071BC}, {"RoyalPurple", 0x613F99}, {"RubineRed", 0xED017D},
        {"Salmon", 0xF69289}, {"SeaGreen", 0x3FBC9D}, {"Sepia", 0x671800}, {"SkyBlue", 0x46C5DD},
        {"SpringGreen", 0xC6DC67}, {"Tan", 0xDA9D76}, {"TealBlue", 0x00AEB3}, {"Thistle", 0xD883B7},
        {"Turquoise", 0x00B4CE}, {"Violet", 0x58429B}, {"VioletRed", 0xEF58A0}, {"White", 0xFFFFFF},
        {"WildStrawberry", 0xEE2967}, {"Yellow", 0xFFF200}, {"YellowGreen", 0x98CC70}, {"YellowOrange", 0xFAA21A},
        {"darkgreen", 0x006400}, {"darkblue", 0x00008B}, {"darkred", 0x8B0000}, {"navy", 0x000080},
        {"gold", 0xFFD700}, {"silver", 0xC0C0C0}, {"maroon", 0x800000}, {"indigo", 0x4B0082},
        {"crimson", 0xDC143C}, {"darkorange", 0xFF8C00}, {"skyblue", 0x87CEEB}, {"aqua", 0x00FFFF},
    };
    return map;
}

// Recursive-descent parser over one token vector. Tokens pushed back by macro expansion and end
// markers sit on _stack and are read before the rest of _src. The parser's state (group depth,
// atom and expansion counts, current letter variant, colours from \definecolor, open arrays and
// the tag) lasts for one formula only.
class Parser
{
public:
    explicit Parser(std::vector<Token> tokens) : _src(std::move(tokens)) {}

    ParseResult run()
    {
        ParseResult r;
        Stop why;
        r.list = parseList(StopEnd | StopRowTop, &why);
        if (why != StopEnd)
            throw ParseError("Unexpected end of formula");
        r.tag = _tag;
        r.tagStarred = _tagStarred;
        return r;
    }

private:
    // Bit flags: a caller ORs together the stop tokens it accepts, and parseList returns the one
    // it met through *why without consuming it. A stop token that the caller did not allow is an
    // error at that point.
    enum Stop : int {
        StopNone = 0,
        StopEnd = 1,       // end of input or of the argument being parsed
        StopBrace = 2,     // }
        StopRight = 4,     // \right
        StopMiddle = 8,    // \middle
        StopEndEnv = 16,   // \end
        StopAmp = 32,      // &
        StopRow = 64,      // \\ and \cr
        StopRowTop = 128,  // \\ outside an environment is ignored
    };

    // One open array. pendingHline records a \hline or \hdashline that has been seen but not yet
    // given to a row boundary. parseCells consumes it at the start of each row and once more at
    // the end.
    struct ArrayContext
    {
        ArrayData *array = nullptr;
        bool pendingHline = false;
    };

    // --- tokens ---
    bool atEnd() const { return _stack.empty() && _pos >= _src.size(); }
    // Pushed-back tokens come first, top of the stack first, so an expansion or an argument parsed
    // behind a marker is read before the rest of the source. Returns null only when both are
    // exhausted.
    const Token *peek() const
    {
        if (!_stack.empty())
            return &_stack.back();
        if (_pos < _src.size())
            return &_src[_pos];
        return nullptr;
    }
    // Past the end it returns a fresh End token instead of failing, so callers that call next()
    // after peek() reported End stay in bounds.
    Token next()
    {
        if (!_stack.empty()) {
            Token t = std::move(_stack.back());
            _stack.pop_back();
            return t;
        }
        if (_pos < _src.size())
            return _src[_pos++];
        Token t;
        t.type = Token::End;
        return t;
    }
    // Space tokens mark no meaning in math; this drops runs of them before an argument, an
    // optional [...] or a delimiter, so that "\frac 1 2" and "\sqrt [3]{x}" parse as expected.
    void skipSpaces()
    {
        for (const Token *t = peek(); t && t->isChar(' '); t = peek())
            next();
    }
    // Pushes in reverse so the first token ends up on top and is read first. The bound of four
    // times the source limit stops expansions that grow without end, even when the expansion count
    // is still low.
    void pushTokens(const std::vector<Token> &tokens)
    {
        if (_stack.size() + tokens.size() > 4 * kMaxSourceBytes)
            throw ParseError("Macro expansion too large");
        for (auto it = tokens.rbegin(); it != tokens.rend(); ++it)
            _stack.push_back(*it);
    }
    // Marks where an argument's tokens end. A parse that runs with StopEnd stops at this marker
    // instead of reading on into the surrounding source.
    void pushEndMarker()
    {
        Token t;
        t.type = Token::End;
        _stack.push_back(t);
    }
    // Pushes TeX text to be read next (a package macro's expansion).
    void expand(const std::string &tex)
    {
        // Every package macro expansion counts towards kMaxExpansions, so a self-feeding chain
        // throws here instead of running on.
        if (++_expansions > kMaxExpansions)
            throw ParseError("Maximum macro substitution count exceeded; is there a recursive macro call?");
        pushTokens(tokenize(decodeUtf8(tex), false));
    }

    // A braced group's tokens (braces excluded) or a single token.
    std::vector<Token> readTokenArg(const std::string &cmd)
    {
        skipSpaces();
        const Token *t = peek();
        // An argument may not start at the end of input or at a '}' or '&', because those belong
        // to the enclosing group or cell. For example "\frac1}" fails here when the second
        // argument is read.
        if (!t || t->type == Token::End || t->isChar('}') || t->isChar('&'))
            throw ParseError("Missing argument for \\" + cmd);
        Token first = next();
        // Without a brace, the argument is exactly one token, as in TeX, so "\text x" reads just
        // "x" and "\mathrm\alpha" reads "\alpha".
        if (!first.isChar('{'))
            return {first};
        std::vector<Token> out;
        // Depth counts only Char braces, so escaped braces inside the group are copied like any
        // other token. The outer braces are not included in the result.
        int depth = 1;
        for (;;) {
            if (!peek() || peek()->type == Token::End)
                throw ParseError("Missing close brace");
            Token u = next();
            if (u.isChar('{'))
                ++depth;
            else if (u.isChar('}') && --depth == 0)
                break;
            out.push_back(std::move(u));
        }
        return out;
    }
    // A token argument turned into a string with tokensToString, so control words keep their
    // trailing space.
    std::string readStringArg(const std::string &cmd)
    {
        return tokensToString(readTokenArg(cmd));
    }
    // [ … ] when present.
    bool readOptional(std::vector<Token> *out)
    {
        skipSpaces();
        const Token *t = peek();
        if (!t || !t->isChar('['))
            return false;
        next();
        // Braces nest inside the brackets, so a ']' inside braces does not end the argument. For
        // example "[{a]}]" collects "{a]}". The tokens are appended to *out and not cleared first.
        int depth = 0;
        for (;;) {
            if (!peek() || peek()->type == Token::End)
                throw ParseError("Missing ] for an optional argument");
            Token u = next();
            if (u.isChar('{'))
                ++depth;
            else if (u.isChar('}'))
                --depth;
            else if (u.isChar(']') && depth == 0)
                break;
            out->push_back(std::move(u));
        }
        return true;
    }
    // Skips spaces before looking, so "\braket{a} {b}" still sees the second brace.
    bool nextIsChar(char32_t c)
    {
        skipSpaces();
        const Token *t = peek();
        return t && t->isChar(c);
    }
    // Does not skip spaces: "\tag*" sees the star, but "\tag *" does not, and the star is then
    // read as the tag argument.
    bool nextIsStar()
    {
        const Token *t = peek();
        if (t && t->isChar('*')) {
            next();
            return true;
        }
        return false;
    }

    // --- depth and size bounds ---
    struct DepthGuard
    {
        // Counts nesting for the lifetime of one group, argument or environment parse. The
        // destructor decrements even when a ParseError unwinds, so the count stays balanced.
        explicit DepthGuard(Parser &p) : parser(p)
        {
            if (++parser._depth > kMaxDepth)
                throw ParseError("Formula nested too deeply");
        }
        ~DepthGuard() { --parser._depth; }
        Parser &parser;
    };
    // Every structural atom adds to one count for the whole formula; going past kMaxAtoms stops
    // the parse. Space, Style and a few wrapper atoms do not call this.
    void countAtom()
    {
        if (++_atoms > kMaxAtoms)
            throw ParseError("Formula too large");
    }

    // --- lists ---
    MathList parseTokens(const std::vector<Token> &tokens)
    {
        DepthGuard guard(*this);
        // The marker goes under the tokens, so the list parse reads every token first, stops at
        // the marker with StopEnd, and leaves the marker in place; next() then takes it off.
        pushEndMarker();
        pushTokens(tokens);
        Stop why;
        MathList list = parseList(StopEnd, &why);
        // If the list stopped anywhere other than on the marker, the argument was not fully used.
        Token end = next();
        if (end.type != Token::End)
            throw ParseError("Unexpected end of argument");
        return list;
    }

    MathList readMathArg(const std::string &cmd)
    {
        skipSpaces();
        const Token *t = peek();
        if (!t || t->type == Token::End || t->isChar('}') || t->isChar('&'))
            throw ParseError("Missing argument for \\" + cmd);
        // A braced argument is parsed in place; otherwise one token is parsed on its own behind a
        // marker. This is how "\frac12" gets "1" and "2" as separate arguments.
        if (t->isChar('{')) {
            next();
            return parseGroupBody();
        }
        // These control sequences end an enclosing construct, so they cannot stand as a one-token
        // argument. "\frac a\right)" fails here instead of later with a confusing message.
        if (t->type == Token::Cs && (t->name == "right" || t->name == "end" || t->name == "\\"))
            throw ParseError("Missing argument for \\" + cmd);
        std::vector<Token> one{next()};
        return parseTokens(one);
    }

    // After an opening brace: the list up to the matching close brace.
    MathList parseGroupBody()
    {
        DepthGuard guard(*this);
        // The letter variant is restored when the group closes, so "{\bf x} y" makes only x bold;
        // a switch set by cmdFontSwitch lasts to the end of its group.
        const Variant saved = _variant;
        Stop why;
        MathList list = parseList(StopBrace, &why);
        _variant = saved;
        if (why != StopBrace)
            throw ParseError("Missing close brace");
        // Consumes the close brace that parseList stopped at and left in place.
        next();
        return list;
    }

    // Scripts need a base. At the start of a list, or after a space or style switch, an empty List
    // atom is appended to carry them, so "^2" or "\quad_x" gets an invisible nucleus.
    Atom &lastScriptable(MathList &list)
    {
        if (list.empty() || list.back().kind == AtomKind::Space || list.back().kind == AtomKind::Style) {
            Atom empty;
            empty.kind = AtomKind::List;
            list.push_back(std::move(empty));
        }
        return list.back();
    }

    // A symbol atom counts towards the atom limit; the caller may adjust textSymbol, limits or cp
    // afterwards.
    Atom symbolAtom(char32_t cp, AtomClass cls)
    {
        countAtom();
        Atom a;
        a.kind = AtomKind::Symbol;
        a.cp = cp;
        a.cls = cls;
        return a;
    }

    // Wraps a sublist as one atom, by default of class Ord. It does not count towards the atom
    // limit.
    static Atom listAtom(MathList list, AtomClass cls = AtomClass::Ord)
    {
        Atom a;
        a.kind = AtomKind::List;
        a.cls = cls;
        a.nucleus = std::move(list);
        return a;
    }

    MathList parseList(int stops, Stop *why)
    {
        MathList list;
        MathList numerator;
        std::string infix; // \over and friends seen in this list
        std::vector<Token> infixArg;
        // Ends the list. When an infix command such as \over was seen, the result is one Frac atom
        // with the tokens before the command as numerator and the ones after it as denominator;
        // for example "a+b \over c" gives a single fraction of a+b over c.
        auto finish = [&](Stop s) {
            *why = s;
            if (infix.empty())
                return std::move(list);
            return MathList{makeInfix(infix, std::move(numerator), std::move(list), infixArg)};
        };
        for (;;) {
            const Token *t = peek();
            if (!t || t->type == Token::End) {
                // End of input is an error whenever the caller waits for a closing token; the
                // message names the token that is missing, chosen in order brace, \right, \end.
                if (!(stops & StopEnd)) {
                    if (stops & StopBrace)
                        throw ParseError("Missing close brace");
                    if (stops & StopRight)
                        throw ParseError("Extra \\left or missing \\right");
                    if (stops & StopEndEnv)
                        throw ParseError("Missing \\end");
                    throw ParseError("Unexpected end of formula");
                }
                return finish(StopEnd);
            }
            // Param tokens are only made when tokenize gets params true, and no call in this file
            // passes that.
            if (t->type == Token::Param)
                throw ParseError("You can't use 'macro parameter character #' in math mode");
            if (t->type == Token::Char) {
                const char32_t c = t->ch;
                if (c == '}') {
                    if (!(stops & StopBrace))
                        throw ParseError("Extra close brace or missing open brace");
                    return finish(StopBrace);
                }
                if (c == '&') {
                    if (!(stops & StopAmp))
                        throw ParseError("Misplaced &");
                    return finish(StopAmp);
                }
                // The character is consumed here; '}' and '&' above are left for the caller, who
                // consumes them.
                next();
                parseChar(c, list);
                continue;
            }
            // Control sequence.
            const std::string &name = t->name;
            if (name == "right") {
                if (!(stops & StopRight))
                    throw ParseError("Missing \\left or extra \\right");
                return finish(StopRight);
            }
            if (name == "middle") {
                if (!(stops & StopMiddle))
                    throw ParseError("Extra \\middle");
                return finish(StopMiddle);
            }
            if (name == "end") {
                if (!(stops & StopEndEnv))
                    throw ParseError("Extra \\end");
                return finish(StopEndEnv);
            }
            if (name == "\\" || name == "cr") {
                if (stops & StopRow)
                    return finish(StopRow);
                if (stops & StopRowTop) {
                    next();
                    std::vector<Token> dummy;
                    readOptional(&dummy);
                    continue;
                }
                throw ParseError("Misplaced \\\\");
            }
            // The numerator is everything already in this list; the list is cleared and goes on
            // collecting the denominator. \above also reads a rule thickness right after it. A
            // second infix command in the same list throws.
            if (name == "over" || name == "choose" || name == "atop" || name == "brace" || name == "brack"
                || name == "above") {
                next();
                if (!infix.empty())
                    throw ParseError("Ambiguous use of \\" + name);
                infix = name;
                if (name == "above")
                    infixArg = readDimenTokens();
                numerator = std::move(list);
                list.clear();
                continue;
            }
            // \color applies to everything after it up to the same stop as this list, so the rest
            // is parsed into a Color atom. The stop token is left in place, so the next pass of
            // this loop sees it again and ends the list. An infix command after \color belongs to
            // the colour's inner list.
            if (name == "color") {
                next();
                const uint32_t color = readColor("color");
                Stop inner;
                MathList rest = parseList(stops, &inner);
                Atom a;
                a.kind = AtomKind::Color;
                a.color = color;
                a.nucleus = std::move(rest);
                list.push_back(std::move(a));
                continue;
            }
            // The style codes are 0 display, 1 text, 2 script and 3 scriptscript. The same
            // numbering is used for the style field of Frac atoms and for a Style atom.
            if (isStyleSwitch(name)) {
                next();
                Atom a;
                a.kind = AtomKind::Style;
                a.style = int8_t(name == "displaystyle" ? 0 : name == "textstyle" ? 1 : name == "scriptstyle" ? 2 : 3);
                list.push_back(std::move(a));
                continue;
            }
            Token cs = next();
            parseControl(cs.name, list);
        }
    }

    static bool isStyleSwitch(const std::string &n)
    {
        return n == "displaystyle" || n == "textstyle" || n == "scriptstyle" || n == "scriptscriptstyle";
    }

    // Reads a dimension that follows a command without braces, such as "\kern-1.5em". It stops at
    // the first token that is not an ASCII letter, digit, '.' or '-', or as soon as more than
    // three tokens end in two letters. For example "-1.5em" stops after 'm', six tokens.
    std::vector<Token> readDimenTokens()
    {
        std::vector<Token> out;
        skipSpaces();
        while (const Token *t = peek()) {
            if (t->type != Token::Char || !(std::isalnum(int(t->ch < 128 ? t->ch : 0)) || t->ch == '.' || t->ch == '-'))
                break;
            out.push_back(next());
            if (out.size() > 3 && isLetter(out.back().ch) && isLetter(out[out.size() - 2].ch))
                break;
        }
        return out;
    }

    // Builds the fraction for an infix command. size -1 means the font's default rule and 0 means
    // no rule, so \choose, \atop, \brace and \brack are ruleless. cp and cp2 hold the opening and
    // closing delimiters. \above takes its rule thickness in em from its dimension.
    Atom makeInfix(const std::string &kind, MathList num, MathList den, const std::vector<Token> &arg)
    {
        Atom a;
        a.kind = AtomKind::Frac;
        a.cls = AtomClass::Inner;
        a.nucleus = std::move(num);
        a.arg = std::move(den);
        a.size = -1; // default rule
        if (kind == "choose" || kind == "atop" || kind == "brace" || kind == "brack")
            a.size = 0;
        if (kind == "choose") {
            a.cp = '(';
            a.cp2 = ')';
        } else if (kind == "brace") {
            a.cp = '{';
            a.cp2 = '}';
        } else if (kind == "brack") {
            a.cp = '[';
            a.cp2 = ']';
        } else if (kind == "above") {
            a.size = dimenToEm(tokensToString(arg));
        }
        return a;
    }

    void parseChar(char32_t c, MathList &list)
    {
        switch (c) {
        // Spaces have no effect in math; the skipped case for '\\' likewise adds nothing.
        case ' ':
            return;
        case '{':
            list.push_back(listAtom(parseGroupBody()));
            countAtom();
            return;
        // The check is made on the base before the argument is read; the atom is then fetched
        // again as list.back() to attach the script. When primes are already in the superscript,
        // the new argument is appended after them, so "f'^2" gives a superscript of prime then 2.
        case '^':
        case '_': {
            Atom &base = lastScriptable(list);
            const bool sup = c == '^';
            if (sup) {
                // "x^a^b" and "x^a'" are errors, while primes followed by ^ are allowed, because
                // primes set primes = true and are merged with it.
                if (base.hasSup && !base.primes)
                    throw ParseError("Double exponent: use braces to clarify");
                MathList arg = readMathArg(sup ? "^" : "_");
                Atom &b = list.back();
                if (b.primes) {
                    for (auto &x : arg)
                        b.sup.push_back(std::move(x));
                } else {
                    b.sup = std::move(arg);
                }
                b.hasSup = true;
                b.primes = false;
            } else {
                if (base.hasSub)
                    throw ParseError("Double subscripts: use braces to clarify");
                MathList arg = readMathArg("_");
                list.back().sub = std::move(arg);
                list.back().hasSub = true;
            }
            return;
        }
        // Each prime adds one prime symbol to the superscript, so "f''" holds two. It fails after
        // a superscript that did not come from primes.
        case '\'': {
            Atom &base = lastScriptable(list);
            if (base.hasSup && !base.primes)
                throw ParseError("Prime causes double exponent: use braces to clarify");
            base.sup.push_back(symbolAtom(0x2032, AtomClass::Ord));
            base.hasSup = true;
            base.primes = true;
            return;
        }
        case '$':
            throw ParseError("A lone $ inside math");
        case '#':
            throw ParseError("You can't use 'macro parameter character #' in math mode");
        // A tie is a space atom of 0.333 with flag false; in cmdSpace, flag false means the size
        // is in em.
        case '~': {
            Atom a;
            a.kind = AtomKind::Space;
            a.size = 0.333;
            list.push_back(std::move(a));
            return;
        }
        case '\\':
            return;
        default:
            break;
        }
        list.push_back(charAtom(c));
    }

    // The atom for a plain character. Letters and digits go through the current variant, Greek
    // through mapGreek, and a few ASCII characters get their math form or class. Everything else
    // takes its class from classOfChar. textSymbol is set for digits, a few punctuation characters
    // and the default case, and for letters only under Italic.
    Atom charAtom(char32_t c)
    {
        if (isLetter(c)) {
            Atom a = symbolAtom(mapLatin(c, _variant), AtomClass::Ord);
            // \mathit is text italic: no italic correction between letters.
            a.textSymbol = _variant == Variant::Italic;
            return a;
        }
        if (c >= '0' && c <= '9') {
            Atom a = symbolAtom(mapDigit(c, _variant), AtomClass::Ord);
            a.textSymbol = true;
            return a;
        }
        if ((c >= 0x391 && c <= 0x3A9) || (c >= 0x3B1 && c <= 0x3C9))
            return symbolAtom(mapGreek(c, _variant), AtomClass::Ord);
        // '-' becomes a binary minus and '*' a binary asterisk operator, rather than staying as
        // the ASCII characters.
        if (c == '-')
            return symbolAtom(0x2212, AtomClass::Bin);
        if (c == '*')
            return symbolAtom(0x2217, AtomClass::Bin);
        if (c == '.' || c == '/' || c == '@' || c == '"') {
            Atom a = symbolAtom(c, AtomClass::Ord);
            a.textSymbol = true;
            return a;
        }
        // '|' is an Ord symbol here, not a delimiter; it becomes a delimiter only through \left,
        // \big and the like.
        if (c == '|')
            return symbolAtom('|', AtomClass::Ord);
        Atom a = symbolAtom(c, classOfChar(c));
        a.textSymbol = true;
        return a;
    }

    // --- control sequences ---
    using Handler = void (Parser::*)(const std::string &, MathList &);

    // Lookup order matters: command handlers first, then single symbols, then named operators, so
    // a name in the handler table hides a symbol of the same name. An unknown name throws.
    void parseControl(const std::string &name, MathList &list)
    {
        // The table is built once on the first call and shared by every parse after that.
        static const std::unordered_map<std::string, Handler> handlers = handlerTable();
        auto it = handlers.find(name);
        if (it != handlers.end()) {
            (this->*(it->second))(name, list);
            return;
        }
        if (const SymbolInfo *s = findSymbol(name)) {
            char32_t cp = s->cp;
            // Greek symbols from the table that fall in the italic block or are upright capitals
            // follow the current variant, so "\mathbf{\alpha}" becomes bold Greek.
            if ((cp >= 0x1D6E2 && cp < 0x1D71C) || (cp >= 0x391 && cp <= 0x3A9))
                cp = mapGreek(cp, _variant);
            Atom a = symbolAtom(cp, s->cls);
            // limits -1 means the default placement of limits, as opposed to 1 for \limits and 0
            // for \nolimits (see cmdLimits).
            if (s->cls == AtomClass::Op)
                a.limits = -1;
            if (name == "smallint")
                a.textSymbol = true; // stays small in display style
            list.push_back(std::move(a));
            return;
        }
        std::string_view opText;
        bool limits = false;
        if (findOperatorName(name, &opText, &limits)) {
            list.push_back(operatorAtom(std::string(opText), limits));
            return;
        }
        throw ParseError("Undefined control sequence \\" + name);
    }

    // Spells out a named operator such as lim as upright text letters inside an Op list. A space
    // in the name becomes a 3 mu space (flag marks mu), and '-' gets the same minus code point as
    // charAtom uses. limits is -1 for operators that take limits by default and 0 otherwise.
    Atom operatorAtom(const std::string &text, bool limits)
    {
        MathList letters;
        for (char ch : text) {
            if (ch == ' ') {
                Atom sp;
                sp.kind = AtomKind::Space;
                sp.size = 3;
                sp.flag = true; // mu
                letters.push_back(std::move(sp));
                continue;
            }
            Atom a = symbolAtom(char32_t(uint8_t(ch)), AtomClass::Ord);
            a.textSymbol = true;
            if (ch == '-')
                a.cp = 0x2212;
            letters.push_back(std::move(a));
        }
        Atom op = listAtom(std::move(letters), AtomClass::Op);
        op.limits = int8_t(limits ? -1 : 0);
        op.flag = true; // a named operator: limits only in display style when default
        return op;
    }

    // Maps each command name to its member handler. Several names share one handler, which tells
    // them apart by the name it is given.
    static std::unordered_map<std::string, Handler> handlerTable()
    {
        std::unordered_map<std::string, Handler> h;
        for (const char *n : {"frac", "dfrac", "tfrac", "cfrac", "binom", "dbinom", "tbinom", "genfrac"})
            h[n] = &Parser::cmdFrac;
        h["sqrt"] = &Parser::cmdSqrt;
        for (const char *n : {"left"})
            h[n] = &Parser::cmdLeft;
        for (const char *n : {"big", "Big", "bigg", "Bigg", "bigl", "Bigl", "biggl", "Biggl", "bigr", "Bigr", "biggr",
                              "Biggr", "bigm", "Bigm", "biggm", "Biggm"})
            h[n] = &Parser::cmdBig;
        for (const char *n : {"hat", "check", "tilde", "acute", "grave", "dot", "ddot", "dddot", "ddddot", "breve",
                              "bar", "vec", "mathring", "widehat", "widetilde", "widecheck", "overrightarrow",
                              "overleftarrow", "overleftrightarrow", "underrightarrow", "underleftarrow",
                              "underleftrightarrow", "overbrace", "underbrace", "overline", "underline",
                              "overparen", "underparen", "overbracket", "underbracket"})
            h[n] = &Parser::cmdAccent;
        for (const char *n : {"mathrm", "mathbf", "mathit", "mathsf", "mathtt", "mathbb", "mathcal", "mathfrak",
                              "mathscr", "boldsymbol", "mathnormal", "mathbfit", "bm_unused"})
            h[n] = &Parser::cmdFont;
        for (const char *n : {"rm", "bf", "it", "sf", "tt", "cal", "mit"})
            h[n] = &Parser::cmdFontSwitch;
        for (const char *n : {"text", "textrm", "textbf", "textit", "textsf", "texttt", "textnormal", "textup",
                              "mbox", "hbox", "textmd", "emph"})
            h[n] = &Parser::cmdText;
        for (const char *n : {",", ":", ">", ";", "!", " ", "quad", "qquad", "enspace", "thinspace", "negthinspace", "negmedspace", "negthickspace", "hspace", "mkern",
                              "kern", "mskip", "hskip", "enskip", "nobreakspace", "space"})
            h[n] = &Parser::cmdSpace;
        for (const char *n : {"mathop", "mathbin", "mathrel", "mathord", "mathopen", "mathclose", "mathpunct",
                              "mathinner"})
            h[n] = &Parser::cmdClass;
        h["limits"] = &Parser::cmdLimits;
        h["nolimits"] = &Parser::cmdLimits;
        h["displaylimits"] = &Parser::cmdLimits;
        h["operatorname"] = &Parser::cmdOperatorName;
        h["begin"] = &Parser::cmdBegin;
        for (const char *n : {"textcolor", "colorbox", "fcolorbox", "definecolor"})
            h[n] = &Parser::cmdColor;
        h["boxed"] = &Parser::cmdBoxed;
        h["fbox"] = &Parser::cmdBoxed;
        for (const char *n : {"phantom", "hphantom", "vphantom", "smash"})
            h[n] = &Parser::cmdPhantom;
        for (const char *n : {"mathllap", "mathrlap", "mathclap", "llap", "rlap", "clap"})
            h[n] = &Parser::cmdLap;
        for (const char *n : {"overset", "underset", "stackrel", "xrightarrow", "xleftarrow", "xleftrightarrow",
                              "xRightarrow", "xLeftarrow", "xLeftrightarrow", "xmapsto", "xhookrightarrow",
                              "xhookleftarrow", "xtwoheadrightarrow", "xtwoheadleftarrow", "xrightharpoonup",
                              "xrightharpoondown", "xleftharpoonup", "xleftharpoondown", "xrightleftharpoons",
                              "xleftrightharpoons"})
            h[n] = &Parser::cmdStack;
        h["not"] = &Parser::cmdNot;
        for (const char *n : {"cancel", "bcancel", "xcancel", "cancelto"})
            h[n] = &Parser::cmdCancel;
        for (const char *n : {"tag", "label", "notag", "nonumber"})
            h[n] = &Parser::cmdTag;
        for (const char *n : {"bmod", "pmod", "mod", "pod"})
            h[n] = &Parser::cmdMod;
        h["substack"] = &Parser::cmdSubstack;
        h["hline"] = &Parser::cmdHline;
        h["hdashline"] = &Parser::cmdHline;
        for (const char *n : {"def", "newcommand", "renewcommand", "DeclareMathOperator", "let", "gdef", "edef",
                              "newenvironment", "renewenvironment", "providecommand", "DeclarePairedDelimiter"})
            h[n] = &Parser::cmdDefinition;
        // Package macros defined through expansion.
        for (const char *n : {"abs", "norm", "bra", "ket", "braket", "ketbra", "expval", "ev", "mel", "matrixel",
                              "qty", "pqty", "bqty", "Bqty", "vqty", "dv", "pdv", "odv", "derivative",
                              "partialderivative", "dd", "differential", "grad", "curl", "laplacian", "vb", "va",
                              "vu", "vdot", "cross", "crossproduct", "dotproduct", "vectorbold", "vectorarrow",
                              "vectorunit", "tr", "Tr", "rank", "erf", "Res", "order", "comm", "commutator",
                              "acomm", "anticommutator", "pb", "poissonbracket", "eval", "evaluated", "mqty",
                              "pmqty", "bmqty", "vmqty", "Bra", "Ket", "Braket", "set", "Set", "innerproduct",
                              "outerproduct", "dyad", "expectationvalue", "absolutevalue", "Pr_unused", "gradient",
                              "divergence", "sgn_unused", "exval", "Bqty_unused", "div", "iff_unused", "quantity",
                              "imat_unused", "xmat_unused", "Order", "diagonalmatrix_unused", "dmat", "smqty",
                              "trace", "Trace", "var", "functionalderivative", "fdv", "flatfrac", "pderivative",
                              "paren_unused"})
            h[n] = &Parser::cmdMacro;
        h["mathstrut"] = &Parser::cmdMacro;
        h["implies"] = &Parser::cmdMacro;
        h["impliedby"] = &Parser::cmdMacro;
        h["iff"] = &Parser::cmdMacro;
        h["strut"] = &Parser::cmdMacro;
        h["sideset"] = &Parser::cmdMacro;
        h["dotsm_unused"] = &Parser::cmdMacro;
        return h;
    }

    // Macro and environment definitions are rejected with an error that names the command.
    void cmdDefinition(const std::string &name, MathList &)
    {
        throw ParseError("Definitions are not supported: \\" + name);
    }

    void cmdFrac(const std::string &name, MathList &list)
    {
        Atom a;
        a.kind = AtomKind::Frac;
        a.cls = AtomClass::Inner;
        // size -1 is the default rule thickness; the binomial forms set it to 0 below, which means
        // no rule.
        a.size = -1;
        if (name == "genfrac")
            throw ParseError("Undefined control sequence \\genfrac");
        // The optional alignment of \cfrac is read only to consume it; it has no effect on the
        // atom.
        if (name == "cfrac") {
            std::vector<Token> align;
            readOptional(&align);
        }
        a.nucleus = readMathArg(name);
        a.arg = readMathArg(name);
        // style forces the style of the fraction's parts: 0 display for \dfrac, \dbinom and
        // \cfrac, 1 text for \tfrac and \tbinom. The other forms leave it unset.
        if (name == "dfrac" || name == "dbinom" || name == "cfrac")
            a.style = 0;
        else if (name == "tfrac" || name == "tbinom")
            a.style = 1;
        if (name == "cfrac")
            a.flag = true; // continued fraction: numerator struts
        // Matches binom, dbinom and tbinom: no rule, with parentheses as the delimiters.
        if (name.find("binom") != std::string::npos) {
            a.size = 0;
            a.cp = '(';
            a.cp2 = ')';
        }
        countAtom();
        list.push_back(std::move(a));
    }

    // An optional [degree] is parsed as its own math list into arg before the radicand; without
    // one, arg stays empty.
    void cmdSqrt(const std::string &name, MathList &list)
    {
        Atom a;
        a.kind = AtomKind::Radical;
        std::vector<Token> degree;
        if (readOptional(&degree))
            a.arg = parseTokens(degree);
        a.nucleus = readMathArg(name);
        countAtom();
        list.push_back(std::move(a));
    }

    // Reads one delimiter token. delimiterForChar and delimiterForName return 0 for anything they
    // do not accept, and that is an error.
    char32_t readDelimiter(const std::string &cmd)
    {
        skipSpaces();
        const Token *t = peek();
        if (!t || t->type == Token::End)
            throw ParseError("Missing or unrecognized delimiter for \\" + cmd);
        Token d = next();
        char32_t c = 0;
        if (d.type == Token::Char)
            c = delimiterForChar(d.ch);
        else if (d.type == Token::Cs)
            c = delimiterForName(d.name);
        if (!c)
            throw ParseError("Missing or unrecognized delimiter for \\" + cmd);
        return c;
    }

    // Reads the opening delimiter, then segments up to each \middle or \right, merging them all
    // into one nucleus with a Middle atom between segments. Each segment is its own list, so an
    // infix \over only reaches back to the nearest \middle. The loop ends only with \right and its
    // delimiter.
    void cmdLeft(const std::string &, MathList &list)
    {
        DepthGuard guard(*this);
        Atom a;
        a.kind = AtomKind::LeftRight;
        a.cls = AtomClass::Inner;
        a.cp = readDelimiter("left");
        for (;;) {
            Stop why;
            MathList part = parseList(StopRight | StopMiddle, &why);
            for (auto &x : part)
                a.nucleus.push_back(std::move(x));
            // parseList left the \right or \middle token in place; it is consumed here before its
            // delimiter is read.
            next(); // \right or \middle
            if (why == StopRight) {
                a.cp2 = readDelimiter("right");
                break;
            }
            Atom m;
            m.kind = AtomKind::Middle;
            m.cls = AtomClass::Ord;
            m.cp = readDelimiter("middle");
            a.nucleus.push_back(std::move(m));
        }
        countAtom();
        list.push_back(std::move(a));
    }

    // The suffix l, r or m sets the class (Open, Close or Rel) and is removed to find the size.
    // Without a suffix the delimiter is Ord.
    void cmdBig(const std::string &name, MathList &list)
    {
        Atom a;
        a.kind = AtomKind::BigDelim;
        a.cp = readDelimiter(name);
        std::string base = name;
        AtomClass cls = AtomClass::Ord;
        const char last = base.back();
        if (last == 'l' || last == 'r' || last == 'm') {
            base.pop_back();
            cls = last == 'l' ? AtomClass::Open : last == 'r' ? AtomClass::Close : AtomClass::Rel;
        }
        a.cls = cls;
        // TeX's sizes (1.2, 1.8, 2.4 and 3 em) less a hair: Latin Modern's
        // variants of those sizes measure a thousandth short.
        a.size = base == "big" ? 1.19 : base == "Big" ? 1.79 : base == "bigg" ? 2.39 : 2.99;
        countAtom();
        list.push_back(std::move(a));
    }

    // Accents with a combining mark become Accent atoms, with flag marking the wide forms.
    // Overline and underline get their own kinds, and the rest are stretchy symbols drawn over or
    // under the base.
    void cmdAccent(const std::string &name, MathList &list)
    {
        static const std::unordered_map<std::string, std::pair<char32_t, bool>> accents = {
            {"hat", {0x302, false}}, {"check", {0x30C, false}}, {"tilde", {0x303, false}},
            {"acute", {0x301, false}}, {"grave", {0x300, false}}, {"dot", {0x307, false}},
            {"ddot", {0x308, false}}, {"dddot", {0x20DB, false}}, {"ddddot", {0x20DC, false}},
            {"breve", {0x306, false}}, {"bar", {0x304, false}}, {"vec", {0x20D7, false}},
            {"mathring", {0x30A, false}}, {"widehat", {0x302, true}}, {"widetilde", {0x303, true}},
            {"widecheck", {0x30C, true}},
        };
        Atom a;
        auto it = accents.find(name);
        if (it != accents.end()) {
            a.kind = AtomKind::Accent;
            a.cp = it->second.first;
            a.flag = it->second.second;
            a.nucleus = readMathArg(name);
        } else if (name == "overline" || name == "underline") {
            a.kind = name == "overline" ? AtomKind::Overline : AtomKind::Underline;
            a.nucleus = readMathArg(name);
        } else {
            // Stretchy symbols over or under the base.
            static const std::unordered_map<std::string, std::pair<char32_t, bool>> stretch = {
                {"overrightarrow", {0x2192, true}}, {"overleftarrow", {0x2190, true}},
                {"overleftrightarrow", {0x2194, true}}, {"underrightarrow", {0x2192, false}},
                {"underleftarrow", {0x2190, false}}, {"underleftrightarrow", {0x2194, false}},
                {"overbrace", {0x23DE, true}}, {"underbrace", {0x23DF, false}},
                {"overparen", {0x23DC, true}}, {"underparen", {0x23DD, false}},
                {"overbracket", {0x23B4, true}}, {"underbracket", {0x23B5, false}},
            };
            // The bool tells over from under: the symbol goes into cp when drawn above and into
            // cp2 when drawn below. Names outside this table never reach here, since the handler
            // table lists only the ones handled in this function.
            const auto &[cp, over] = stretch.at(name);
            a.kind = AtomKind::OverUnder;
            a.nucleus = readMathArg(name);
            if (over)
                a.cp = cp;
            else
                a.cp2 = cp;
            // Braces take their label as a script that becomes a limit.
            if (name == "overbrace" || name == "underbrace" || name == "overparen" || name == "underparen"
                || name == "overbracket" || name == "underbracket") {
                // With class Op and limits 1, a following ^ or _ is set as a label above or below
                // the brace.
                a.cls = AtomClass::Op;
                a.limits = 1;
                a.flag = true;
            }
        }
        countAtom();
        list.push_back(std::move(a));
    }

    static Variant variantFor(const std::string &name)
    {
        if (name == "mathrm" || name == "rm")
            return Variant::Roman;
        if (name == "mathbf" || name == "bf")
            return Variant::Bold;
        if (name == "mathit" || name == "it" || name == "mathnormal" || name == "mit")
            return Variant::Italic;
        if (name == "mathsf" || name == "sf")
            return Variant::Sans;
        if (name == "mathtt" || name == "tt")
            return Variant::Mono;
        if (name == "mathbb")
            return Variant::DoubleStruck;
        if (name == "mathcal" || name == "mathscr" || name == "cal")
            return Variant::Script;
        if (name == "mathfrak")
            return Variant::Fraktur;
        if (name == "boldsymbol" || name == "mathbfit")
            return Variant::BoldItalic;
        return Variant::Normal;
    }

    // The variant is set only while the argument is parsed and restored afterwards. flag keeps the
    // atoms' own classes for spacing, so "\mathrm{a+b}" still spaces the '+' as binary.
    void cmdFont(const std::string &name, MathList &list)
    {
        const Variant saved = _variant;
        _variant = variantFor(name);
        MathList body = readMathArg(name);
        _variant = saved;
        Atom a = listAtom(std::move(body));
        a.flag = true; // a font group: keeps the classes of its atoms for spacing
        list.push_back(std::move(a));
    }

    // Changes the variant for the rest of the current group. parseGroupBody restores it at the
    // close brace, so "{\rm d}x" leaves x in the normal alphabet.
    void cmdFontSwitch(const std::string &name, MathList &)
    {
        _variant = variantFor(name);
    }

    // Text mode: characters as they stand, a few escapes, and $…$ math.
    void cmdText(const std::string &name, MathList &list)
    {
        const std::vector<Token> tokens = readTokenArg(name);
        MathList out = textList(tokens, name);
        Atom a = listAtom(std::move(out));
        a.flag = true;
        list.push_back(std::move(a));
    }

    // Collects characters into runs of Text atoms whose style matches drawText's codes (0 regular,
    // 1 bold, 2 italic, 3 monospace, 4 sans serif). A nested text command starts its own run with
    // its own style: "\text{a \textbf{b} c}" gives three Text atoms with styles 0, 1 and 0.
    MathList textList(const std::vector<Token> &tokens, const std::string &name)
    {
        MathList out;
        std::string run;
        auto flush = [&] {
            if (run.empty())
                return;
            countAtom();
            Atom t;
            t.kind = AtomKind::Text;
            t.text = std::move(run);
            t.style = int8_t(name == "textbf" ? 1 : name == "textit" || name == "emph" ? 2 : name == "texttt" ? 3
                                                                                        : name == "textsf" ? 4 : 0);
            out.push_back(std::move(t));
            run.clear();
        };
        for (size_t i = 0; i < tokens.size(); ++i) {
            const Token &t = tokens[i];
            if (t.type == Token::Char) {
                // $...$ inside text is parsed as math behind an end marker and becomes a List atom
                // between text runs. A missing closing $ is an error.
                if (t.ch == '$') {
                    size_t j = i + 1;
                    while (j < tokens.size() && !tokens[j].isChar('$'))
                        ++j;
                    if (j >= tokens.size())
                        throw ParseError("Missing $ in text mode");
                    flush();
                    std::vector<Token> inner(tokens.begin() + long(i) + 1, tokens.begin() + long(j));
                    out.push_back(listAtom(parseTokens(inner)));
                    i = j;
                    continue;
                }
                // Grouping braces are dropped in text and '~' becomes U+00A0.
                if (t.ch == '{' || t.ch == '}')
                    continue;
                appendUtf8(run, t.ch == '~' ? char32_t(0xA0) : t.ch);
                continue;
            }
            if (t.type == Token::Cs) {
                static const std::string escapes = " {}$%&#_,;:!";
                // The thin, medium and thick spaces \, \: \; become one space and \! becomes
                // nothing; the other listed escapes give the character itself, so "\$" gives "$".
                if (t.name.size() == 1 && escapes.find(t.name[0]) != std::string::npos) {
                    if (t.name == "," || t.name == ";" || t.name == ":" || t.name == "!")
                        run += t.name == "!" ? "" : " ";
                    else
                        run += t.name;
                    continue;
                }
                if (t.name == "\\")
                    continue;
                if (t.name == "quad") {
                    run += "\u2003";
                    continue;
                }
                if (t.name == "qquad") {
                    run += "\u2003\u2003";
                    continue;
                }
                if (t.name == "textbackslash") {
                    run += "\\";
                    continue;
                }
                if (t.name == "text" || t.name == "textbf" || t.name == "textit" || t.name == "textrm"
                    || t.name == "emph" || t.name == "texttt" || t.name == "textsf" || t.name == "mbox") {
                    // Nested text command: read its group from the list.
                    if (i + 1 < tokens.size() && tokens[i + 1].isChar('{')) {
                        int depth = 0;
                        size_t j = i + 1;
                        std::vector<Token> inner;
                        for (; j < tokens.size(); ++j) {
                            if (tokens[j].isChar('{') && depth++ == 0)
                                continue;
                            if (tokens[j].isChar('}') && --depth == 0)
                                break;
                            inner.push_back(tokens[j]);
                        }
                        flush();
                        for (auto &x : textList(inner, t.name))
                            out.push_back(std::move(x));
                        i = j;
                        continue;
                    }
                }
                throw ParseError("Undefined control sequence \\" + t.name + " in text mode");
            }
        }
        flush();
        return out;
    }

    // How long one unit is in em: pt is a tenth of an em, so 10pt is 1em, and mu is 1/18 em. *ok
    // is false for any unit not listed, including an empty one.
    static double unitInEm(std::string_view unit, bool *ok)
    {
        *ok = true;
        if (unit == "em")
            return 1;
        if (unit == "ex")
            return 0.431;
        if (unit == "pt")
            return 0.1;
        if (unit == "pc")
            return 1.2;
        if (unit == "px")
            return 0.0625;
        if (unit == "in")
            return 7.227;
        if (unit == "cm")
            return 2.845;
        if (unit == "mm")
            return 0.2845;
        if (unit == "bp")
            return 0.10037;
        if (unit == "mu")
            return 1.0 / 18;
        *ok = false;
        return 0;
    }

    // Spaces are removed first, then a run of signs (each '-' flips the sign), a number of digits
    // and dots, and a unit that must match one of unitInEm's names exactly. For example "-1.5 em"
    // gives -1.5 and "10pt" gives 1.0. The result is clamped to plus or minus 1000 em.
    static double dimenToEm(const std::string &text)
    {
        std::string s;
        for (char c : text)
            if (c != ' ')
                s += c;
        size_t i = 0;
        double sign = 1;
        while (i < s.size() && (s[i] == '-' || s[i] == '+')) {
            if (s[i] == '-')
                sign = -sign;
            ++i;
        }
        const size_t start = i;
        while (i < s.size() && (std::isdigit(uint8_t(s[i])) || s[i] == '.'))
            ++i;
        if (i == start)
            throw ParseError("Missing dimension: " + text);
        double value = 0;
        try {
            // A run such as "1.2.3" passes the digit scan; stod takes only "1.2" from it, and only
            // the text after the whole run is checked as the unit.
            value = std::stod(s.substr(start, i - start));
        } catch (...) {
            throw ParseError("Bad dimension: " + text);
        }
        bool ok;
        const double unit = unitInEm(std::string_view(s).substr(i), &ok);
        if (!ok)
            throw ParseError("Bad dimension: " + text);
        return std::clamp(sign * value * unit, -1000.0, 1000.0);
    }

    // Sizes with flag true are in mu (3 thin, 4 medium, 5 thick, negative for the negated forms);
    // the rest are in em. \hspace takes a braced argument and ignores a star; \kern, \hskip and
    // the like read an unbraced dimension.
    void cmdSpace(const std::string &name, MathList &list)
    {
        Atom a;
        a.kind = AtomKind::Space;
        if (name == "," || name == "thinspace") {
            a.size = 3;
            a.flag = true;
        } else if (name == ":" || name == ">") {
            a.size = 4;
            a.flag = true;
        } else if (name == ";") {
            a.size = 5;
            a.flag = true;
        } else if (name == "!" || name == "negthinspace") {
            a.size = -3;
            a.flag = true;
        } else if (name == "negmedspace") {
            a.size = -4;
            a.flag = true;
        } else if (name == "negthickspace") {
            a.size = -5;
            a.flag = true;
        } else if (name == " " || name == "space" || name == "nobreakspace") {
            a.size = 0.25;
        } else if (name == "enspace" || name == "enskip") {
            a.size = 0.5;
        } else if (name == "quad") {
            a.size = 1;
        } else if (name == "qquad") {
            a.size = 2;
        } else if (name == "hspace") {
            nextIsStar();
            a.size = dimenToEm(readStringArg(name));
        } else if (name == "mkern" || name == "mskip") {
            const std::string d = tokensToString(readDimenTokens());
            a.size = dimenToEm(d) * 18;
            a.flag = true;
        } else {
            a.size = dimenToEm(tokensToString(readDimenTokens()));
        }
        list.push_back(std::move(a));
    }

    // Wraps the argument as a list of the given class. For \mathop, limits are the default, and a
    // lone symbol without scripts is unwrapped and made Op itself, so "\mathop{\star}" behaves
    // like a built-in large operator.
    void cmdClass(const std::string &name, MathList &list)
    {
        static const std::unordered_map<std::string, AtomClass> classes = {
            {"mathop", AtomClass::Op}, {"mathbin", AtomClass::Bin}, {"mathrel", AtomClass::Rel},
            {"mathord", AtomClass::Ord}, {"mathopen", AtomClass::Open}, {"mathclose", AtomClass::Close},
            {"mathpunct", AtomClass::Punct}, {"mathinner", AtomClass::Inner},
        };
        Atom a = listAtom(readMathArg(name), classes.at(name));
        if (a.cls == AtomClass::Op) {
            a.limits = -1;
            // A single symbol keeps the large-operator treatment.
            if (a.nucleus.size() == 1 && a.nucleus[0].kind == AtomKind::Symbol && !a.nucleus[0].hasSup
                && !a.nucleus[0].hasSub) {
                Atom s = std::move(a.nucleus[0]);
                s.cls = AtomClass::Op;
                s.limits = -1;
                list.push_back(std::move(s));
                return;
            }
        }
        list.push_back(std::move(a));
    }

    // Applies only to an Op atom just before it, such as "\sum\limits"; after anything else it
    // throws. 1 forces limits above and below, 0 forces them to the side, and -1 restores the
    // default.
    void cmdLimits(const std::string &name, MathList &list)
    {
        if (list.empty() || list.back().cls != AtomClass::Op)
            throw ParseError("\\" + name + " is allowed only on operators");
        list.back().limits = int8_t(name == "limits" ? 1 : name == "nolimits" ? 0 : -1);
    }

    // The name is read in the Roman variant as text letters. Without a star, limits are 0 (scripts
    // to the side); "\operatorname*" sets the default, so limits go above and below in display
    // style.
    void cmdOperatorName(const std::string &name, MathList &list)
    {
        const bool star = nextIsStar();
        const Variant saved = _variant;
        _variant = Variant::Roman;
        MathList body = readMathArg(name);
        _variant = saved;
        for (Atom &a : body)
            if (a.kind == AtomKind::Symbol)
                a.textSymbol = true;
        Atom op = listAtom(std::move(body), AtomClass::Op);
        op.limits = int8_t(star ? -1 : 0);
        op.flag = true;
        list.push_back(std::move(op));
    }

    // Turns a comma-separated spec into an opaque ARGB colour. rgb takes three values in 0..1, RGB
    // three in 0..255 and gray one in 0..1. For example rgb "1, 0.5, 0" gives channels 255,
    // lround(127.5) = 128 and 0, so 0xFFFF8000. Any other model is an error.
    uint32_t colorFromSpec(const std::string &model, const std::string &spec)
    {
        // Each part, with spaces removed, must be a whole number for stod, with nothing left over,
        // and the count must match the model. "1,0.5" for rgb fails the count, and "1,0.5x,0"
        // fails the leftover check.
        auto numbers = [&](size_t count) {
            std::vector<double> v;
            size_t start = 0;
            for (;;) {
                size_t comma = spec.find(',', start);
                std::string part = spec.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
                part.erase(std::remove(part.begin(), part.end(), ' '), part.end());
                try {
                    size_t used = 0;
                    v.push_back(std::stod(part, &used));
                    if (used != part.size())
                        throw ParseError("");
                } catch (...) {
                    throw ParseError("Invalid color value '" + spec + "'");
                }
                if (comma == std::string::npos)
                    break;
                start = comma + 1;
            }
            if (v.size() != count)
                throw ParseError("Invalid color value '" + spec + "'");
            return v;
        };
        // Values outside 0..max are errors, not clamped, and the result is rounded to 0..255.
        auto channel = [](double x, double max) {
            if (x < 0 || x > max)
                throw ParseError("Color value out of range");
            return uint32_t(std::lround(x / max * 255));
        };
        if (model == "rgb") {
            auto v = numbers(3);
            return 0xFF000000u | channel(v[0], 1) << 16 | channel(v[1], 1) << 8 | channel(v[2], 1);
        }
        if (model == "RGB") {
            auto v = numbers(3);
            return 0xFF000000u | channel(v[0], 255) << 16 | channel(v[1], 255) << 8 | channel(v[2], 255);
        }
        if (model == "gray") {
            auto v = numbers(1);
            const uint32_t g = channel(v[0], 1);
            return 0xFF000000u | g << 16 | g << 8 | g;
        }
        throw ParseError("Color model '" + model + "' not defined");
    }

    // With an optional [model] the spec is read through colorFromSpec. Otherwise, after spaces are
    // removed, the order is: colours from \definecolor in this formula, then the built-in names,
    // then '#' followed by exactly six hex digits. Anything else throws.
    uint32_t readColor(const std::string &cmd)
    {
        std::vector<Token> modelTokens;
        const bool hasModel = readOptional(&modelTokens);
        std::string spec = readStringArg(cmd);
        if (hasModel)
            return colorFromSpec(tokensToString(modelTokens), spec);
        spec.erase(std::remove(spec.begin(), spec.end(), ' '), spec.end());
        auto own = _colors.find(spec);
        if (own != _colors.end())
            return own->second;
        const auto &named = namedColors();
        auto it = named.find(spec);
        if (it != named.end())
            return 0xFF000000u | it->second;
        if (!spec.empty() && spec[0] == '#') {
            bool ok;
            const uint32_t c = parseHex(std::string_view(spec).substr(1), &ok);
            if (ok)
                return 0xFF000000u | c;
        }
        throw ParseError("Unknown color '" + spec + "'");
    }

    // \definecolor stores the colour for later readColor calls in this formula only, and adds no
    // atom. \textcolor colours a math argument. For \colorbox and \fcolorbox the content is read
    // in text mode, color2 is the background and color is the frame, which only \fcolorbox sets,
    // read before the background.
    void cmdColor(const std::string &name, MathList &list)
    {
        if (name == "definecolor") {
            const std::string colorName = readStringArg(name);
            const std::string model = readStringArg(name);
            const std::string spec = readStringArg(name);
            _colors[colorName] = colorFromSpec(model, spec);
            return;
        }
        Atom a;
        if (name == "textcolor") {
            a.kind = AtomKind::Color;
            a.color = readColor(name);
            a.nucleus = readMathArg(name);
        } else {
            a.kind = AtomKind::ColorBox;
            if (name == "fcolorbox")
                a.color = readColor(name);
            a.color2 = readColor(name);
            a.nucleus = textList(readTokenArg(name), "text");
        }
        countAtom();
        list.push_back(std::move(a));
    }

    // \fbox reads its content in text mode, while \boxed reads a math argument.
    void cmdBoxed(const std::string &name, MathList &list)
    {
        Atom a;
        a.kind = AtomKind::Boxed;
        a.nucleus = name == "fbox" ? textList(readTokenArg(name), "text") : readMathArg(name);
        countAtom();
        list.push_back(std::move(a));
    }

    // For \smash, the optional [t] or [b] sets style 1 or 2, and anything else gives 0. For the
    // phantoms, style 1, 2 or 3 stands for \phantom, \hphantom and \vphantom.
    void cmdPhantom(const std::string &name, MathList &list)
    {
        Atom a;
        if (name == "smash") {
            std::vector<Token> which;
            readOptional(&which);
            a.kind = AtomKind::Smash;
            const std::string w = tokensToString(which);
            a.style = int8_t(w == "t" ? 1 : w == "b" ? 2 : 0);
        } else {
            a.kind = AtomKind::Phantom;
            a.style = int8_t(name == "phantom" ? 1 : name == "hphantom" ? 2 : 3);
        }
        a.nucleus = readMathArg(name);
        list.push_back(std::move(a));
    }

    void cmdLap(const std::string &name, MathList &list)
    {
        Atom a;
        a.kind = AtomKind::Lap;
        // The letter before "lap" picks the side: in "mathllap" (8 characters) index 4 is 'l', and
        // in "rlap" index 0 is 'r'. Names starting with 'm' read math and the rest read text.
        const char which = name[name.size() - 4];
        a.style = int8_t(which == 'l' ? 0 : which == 'r' ? 1 : 2);
        if (name[0] == 'm')
            a.nucleus = readMathArg(name);
        else
            a.nucleus = textList(readTokenArg(name), "text");
        list.push_back(std::move(a));
    }

    void cmdStack(const std::string &name, MathList &list)
    {
        Atom a;
        a.kind = AtomKind::OverUnder;
        if (name == "overset" || name == "stackrel") {
            a.arg = readMathArg(name);
            a.nucleus = readMathArg(name);
            a.cls = AtomClass::Ord;
            if (name == "stackrel")
                a.cls = AtomClass::Rel;
            a.style = 1; // script-size label
        } else if (name == "underset") {
            a.arg2 = readMathArg(name);
            a.nucleus = readMathArg(name);
            a.style = 1;
        } else {
            static const std::unordered_map<std::string, char32_t> arrows = {
                {"xrightarrow", 0x2192}, {"xleftarrow", 0x2190}, {"xleftrightarrow", 0x2194},
                {"xRightarrow", 0x21D2}, {"xLeftarrow", 0x21D0}, {"xLeftrightarrow", 0x21D4},
                {"xmapsto", 0x21A6}, {"xhookrightarrow", 0x21AA}, {"xhookleftarrow", 0x21A9},
                {"xtwoheadrightarrow", 0x21A0}, {"xtwoheadleftarrow", 0x219E}, {"xrightharpoonup", 0x21C0},
                {"xrightharpoondown", 0x21C1}, {"xleftharpoonup", 0x21BC}, {"xleftharpoondown", 0x21BD},
                {"xrightleftharpoons", 0x21CC}, {"xleftrightharpoons", 0x21CB},
            };
            std::vector<Token> below;
            if (readOptional(&below))
                a.arg2 = parseTokens(below);
            a.arg = readMathArg(name);
            a.cp = arrows.at(name);
            a.flag = true; // the nucleus is the stretched arrow
            a.cls = AtomClass::Rel;
            a.style = 1;
        }
        // A single-atom base passes its class on, except that Op becomes Ord, so "\overset{!}{=}"
        // spaces as a relation. \stackrel is Rel whatever its base.
        if (a.cls == AtomClass::Ord && name != "stackrel") {
            // \overset and \underset take the class of a single-symbol base.
            if (a.nucleus.size() == 1)
                a.cls = a.nucleus[0].cls == AtomClass::Op ? AtomClass::Ord : a.nucleus[0].cls;
        }
        countAtom();
        list.push_back(std::move(a));
    }

    // A following character or symbol with a precomposed negated form is replaced by that form as
    // a Rel, so "\not=" and "\not\in" give single symbols. Anything else gets the overlay atom
    // below and stays in the list as the next atom.
    void cmdNot(const std::string &, MathList &list)
    {
        skipSpaces();
        const Token *t = peek();
        static const std::unordered_map<char32_t, char32_t> negated = {
            {'=', 0x2260}, {'<', 0x226E}, {'>', 0x226F}, {0x2208, 0x2209}, {0x2261, 0x2262}, {0x2282, 0x2284},
            {0x2283, 0x2285}, {0x2286, 0x2288}, {0x2287, 0x2289}, {0x2264, 0x2270}, {0x2265, 0x2271},
            {0x223C, 0x2241}, {0x2248, 0x2249}, {0x2245, 0x2247}, {0x220B, 0x220C}, {0x2223, 0x2224},
            {0x2225, 0x2226}, {0x2243, 0x2244}, {0x227A, 0x2280}, {0x227B, 0x2281}, {0x2203, 0x2204},
            {0x22A2, 0x22AC}, {0x22A8, 0x22AD}, {0x224D, 0x226D}, {0x2192, 0x219B}, {0x2190, 0x219A},
        };
        if (t && (t->type == Token::Char || t->type == Token::Cs)) {
            char32_t base = 0;
            if (t->type == Token::Char)
                base = t->ch;
            else if (const SymbolInfo *s = findSymbol(t->name))
                base = s->cp;
            auto it = negated.find(base);
            if (it != negated.end()) {
                next();
                list.push_back(symbolAtom(it->second, AtomClass::Rel));
                return;
            }
        }
        // Otherwise a slash laid over whatever follows.
        Atom a;
        a.kind = AtomKind::Lap;
        a.style = 3; // overlay on the next atom
        a.cls = AtomClass::Rel;
        a.nucleus.push_back(symbolAtom(0x338, AtomClass::Ord));
        list.push_back(std::move(a));
    }

    // style 0 to 3 picks \cancel, \bcancel, \xcancel or \cancelto; only \cancelto reads a value
    // into arg, before the cancelled content.
    void cmdCancel(const std::string &name, MathList &list)
    {
        Atom a;
        a.kind = AtomKind::Cancel;
        a.style = int8_t(name == "cancel" ? 0 : name == "bcancel" ? 1 : name == "xcancel" ? 2 : 3);
        if (name == "cancelto")
            a.arg = readMathArg(name);
        a.nucleus = readMathArg(name);
        countAtom();
        list.push_back(std::move(a));
    }

    // \notag and \nonumber are accepted and ignored; \label reads its argument and discards it. A
    // \tag is kept as text, with a star recorded separately.
    void cmdTag(const std::string &name, MathList &)
    {
        if (name == "notag" || name == "nonumber")
            return;
        if (name == "label") {
            readStringArg(name);
            return;
        }
        const bool star = nextIsStar();
        // _tagSeen catches a second tag even when the first was empty, as in "\tag{}\tag{2}".
        if (!_tag.empty() || _tagSeen)
            throw ParseError("Multiple \\tag");
        _tagSeen = true;
        _tag = tokensToString(readTokenArg(name));
        _tagStarred = star;
    }

    // \bmod is an upright "mod" as one Bin atom. The other three expand to TeX, with the argument
    // braced: "\pmod{n}" becomes "\quad(\mathrm{mod}\,\,{n})".
    void cmdMod(const std::string &name, MathList &list)
    {
        if (name == "bmod") {
            Atom op = listAtom({}, AtomClass::Bin);
            for (char c : std::string("mod")) {
                Atom l = symbolAtom(char32_t(c), AtomClass::Ord);
                l.textSymbol = true;
                op.nucleus.push_back(std::move(l));
            }
            list.push_back(std::move(op));
            return;
        }
        const std::string arg = tokensToString(readTokenArg(name));
        if (name == "pmod")
            expand("\\quad(\\mathrm{mod}\\,\\,{" + arg + "})");
        else if (name == "mod")
            expand("\\quad\\mathrm{mod}\\,\\,{" + arg + "}");
        else
            expand("\\quad({" + arg + "})");
    }

    // The body's rows are parsed as cells up to an end marker instead of \end. The array is one
    // centred column of script-size cells with no gaps and no struts.
    void cmdSubstack(const std::string &name, MathList &list)
    {
        const std::vector<Token> body = readTokenArg(name);
        // The marker goes under the body, so parseCells stops at it through StopEnd and consumes
        // it.
        pushEndMarker();
        pushTokens(body);
        auto array = std::make_shared<ArrayData>();
        array->aligns = {ColumnAlign::Center};
        array->gaps = {0};
        array->rowGap = 0;
        array->strutHeight = 0;
        array->strutDepth = 0;
        array->scriptCells = true;
        parseCells(*array, "", true);
        Atom a;
        a.kind = AtomKind::Array;
        a.array = std::move(array);
        list.push_back(std::move(a));
    }

    // Only marks the innermost open array; parseCells turns the mark into a rule at the next row
    // start or at the end.
    void cmdHline(const std::string &, MathList &)
    {
        if (_arrays.empty())
            throw ParseError("Misplaced \\hline");
        _arrays.back().pendingHline = true;
    }

    // Package macros: each builds TeX text from its arguments.
    void cmdMacro(const std::string &name, MathList &)
    {
        // Braces each argument, so "\abs{a+b}" expands to "\left\vert {a+b}\right\vert " and the
        // argument stays one group inside the expansion.
        auto arg = [&] {
            std::string braced(1, '{');
            braced += readStringArg(name);
            braced += '}';
            return braced;
        };
        // A second or third argument counts only when the next token after spaces is '{';
        // otherwise it is missing and nothing is consumed.
        auto optionalBrace = [&](std::string *out) {
            if (!nextIsChar('{'))
                return false;
            *out = arg();
            return true;
        };
        // The star is read before every argument; only \abs, \norm and \vb change their output
        // with it.
        const bool star = nextIsStar();
        std::string s;
        if (name == "abs" || name == "absolutevalue")
            s = star ? "\\vert " + arg() + "\\vert " : "\\left\\vert " + arg() + "\\right\\vert ";
        else if (name == "norm")
            s = star ? "\\Vert " + arg() + "\\Vert " : "\\left\\Vert " + arg() + "\\right\\Vert ";
        else if (name == "bra")
            s = "\\left\\langle " + arg() + "\\right\\vert ";
        else if (name == "ket")
            s = "\\left\\vert " + arg() + "\\right\\rangle ";
        else if (name == "braket" || name == "innerproduct") {
            // With a second braced argument it is used on the right; otherwise the first is
            // repeated, so "\braket{a}" shows a on both sides of the bar.
            const std::string a = arg();
            std::string b;
            if (!optionalBrace(&b))
                b = a;
            s = "\\left\\langle " + a + "\\middle\\vert " + b + "\\right\\rangle ";
        } else if (name == "ketbra" || name == "outerproduct" || name == "dyad") {
            const std::string a = arg();
            std::string b;
            if (!optionalBrace(&b))
                b = a;
            s = "\\left\\vert " + a + "\\middle\\rangle\\!\\middle\\langle " + b + "\\right\\vert ";
        } else if (name == "expval" || name == "ev" || name == "expectationvalue") {
            const std::string a = arg();
            std::string b;
            if (optionalBrace(&b))
                s = "\\left\\langle " + b + "\\middle\\vert " + a + "\\middle\\vert " + b + "\\right\\rangle ";
            else
                s = "\\left\\langle " + a + "\\right\\rangle ";
        } else if (name == "mel" || name == "matrixel") {
            const std::string a = arg(), b = arg(), c = arg();
            s = "\\left\\langle " + a + "\\middle\\vert " + b + "\\middle\\vert " + c + "\\right\\rangle ";
        } else if (name == "qty" || name == "quantity") {
            // The first token picks the shape: ( or [ reads up to the matching bracket, { a braced
            // argument, and anything else one argument in parentheses. A leading '|' is an error.
            skipSpaces();
            const Token *t = peek();
            if (t && t->isChar('(')) {
                s = "\\left(" + readBalanced('(', ')') + "\\right)";
            } else if (t && t->isChar('[')) {
                s = "\\left[" + readBalanced('[', ']') + "\\right]";
            } else if (t && t->isChar('|')) {
                throw ParseError("Extra open or missing close delimiter");
            } else if (t && t->isChar('{')) {
                s = "\\left\\{" + readStringArg(name) + "\\right\\}";
            } else {
                // Anything else is one argument in parentheses.
                s = "\\left(" + readStringArg(name) + "\\right)";
            }
        } else if (name == "pqty")
            s = "\\left(" + arg() + "\\right)";
        else if (name == "bqty")
            s = "\\left[" + arg() + "\\right]";
        else if (name == "Bqty")
            s = "\\left\\{" + arg() + "\\right\\}";
        else if (name == "vqty")
            s = "\\left\\vert " + arg() + "\\right\\vert ";
        else if (name == "dv" || name == "derivative" || name == "odv" || name == "pdv" || name == "partialderivative"
                 || name == "pderivative" || name == "fdv" || name == "functionalderivative") {
            // The operator is \partial for pdv, \delta for fdv, and upright d otherwise. "\dv{x}"
            // gives \frac{\mathrm{d}}{\mathrm{d}{x}}, "\dv[2]{f}{x}" gives
            // \frac{\mathrm{d}^{{2}}{f}}{\mathrm{d}{x}^{{2}}}, and "\pdv{f}{x}{y}" gives a mixed
            // second derivative over \partial {x}\partial {y}.
            const bool partial = name == "pdv" || name == "partialderivative" || name == "pderivative";
            const bool functional = name == "fdv" || name == "functionalderivative";
            const std::string d = partial ? "\\partial " : functional ? "\\delta " : "\\mathrm{d}";
            std::vector<Token> order;
            const bool hasOrder = readOptional(&order);
            const std::string n = hasOrder ? "{" + tokensToString(order) + "}" : "";
            const std::string f = arg();
            std::string x, y;
            const bool two = optionalBrace(&x);
            const bool three = two && partial && optionalBrace(&y);
            if (!two) {
                s = "\\frac{" + d + (hasOrder ? "^" + n : "") + "}{" + d + f + (hasOrder ? "^" + n : "") + "}";
                // \dv{t}(…): the parentheses that follow grow with their content.
                if (nextIsChar('('))
                    s += "\\left(" + readBalanced('(', ')') + "\\right)";
            }
            else if (three)
                s = "\\frac{" + d + "^{2}" + f + "}{" + d + x + d + y + "}";
            else
                s = "\\frac{" + d + (hasOrder ? "^" + n : "") + f + "}{" + d + x + (hasOrder ? "^" + n : "") + "}";
        } else if (name == "dd" || name == "differential") {
            // An optional order becomes a superscript on the d and an optional braced argument
            // follows it, so "\dd[3]{x}" gives "\mathrm{d}^{3}{x}".
            std::vector<Token> order;
            const bool hasOrder = readOptional(&order);
            std::string x;
            s = "\\mathrm{d}" + (hasOrder ? "^{" + tokensToString(order) + "}" : "");
            if (optionalBrace(&x))
                s += x;
        } else if (name == "var") {
            s = "\\delta " + arg();
        } else if (name == "grad" || name == "gradient")
            s = "\\nabla ";
        else if (name == "div" || name == "divergence")
            s = "\\nabla\\cdot ";
        else if (name == "curl")
            s = "\\nabla\\times ";
        else if (name == "laplacian")
            s = "\\nabla^{2}";
        else if (name == "vb" || name == "vectorbold")
            s = star ? "\\boldsymbol" + arg() : "\\mathbf" + arg();
        else if (name == "va" || name == "vectorarrow")
            s = "\\vec{\\mathbf" + arg() + "}";
        else if (name == "vu" || name == "vectorunit")
            s = "\\hat{\\mathbf" + arg() + "}";
        else if (name == "vdot" || name == "dotproduct")
            s = "\\cdot ";
        else if (name == "cross" || name == "crossproduct")
            s = "\\times ";
        else if (name == "tr" || name == "trace")
            s = "\\operatorname{tr}";
        else if (name == "Tr" || name == "Trace")
            s = "\\operatorname{Tr}";
        else if (name == "rank")
            s = "\\operatorname{rank}";
        else if (name == "erf")
            s = "\\operatorname{erf}";
        else if (name == "Res")
            s = "\\operatorname{Res}\\left[" + readStringArg(name) + "\\right]";
        else if (name == "order" || name == "Order")
            s = "\\mathcal{O}\\left(" + readStringArg(name) + "\\right)";
        else if (name == "comm" || name == "commutator") {
            const std::string a = arg(), b = arg();
            s = "\\left[" + a + "," + b + "\\right]";
        } else if (name == "acomm" || name == "anticommutator") {
            const std::string a = arg(), b = arg();
            s = "\\left\\{" + a + "," + b + "\\right\\}";
        } else if (name == "pb" || name == "poissonbracket") {
            const std::string a = arg(), b = arg();
            s = "\\left\\{" + a + "," + b + "\\right\\}";
        } else if (name == "eval" || name == "evaluated") {
            // The body is read up to a '|' and closed with a stretchy bar; without a bracket, a
            // braced argument is put after a blank \left.
            skipSpaces();
            const Token *t = peek();
            if (t && t->isChar('('))
                s = "\\left(" + readBalanced('(', '|') + "\\right\\vert ";
            else if (t && t->isChar('['))
                s = "\\left[" + readBalanced('[', '|') + "\\right\\vert ";
            else
                s = "\\left." + arg() + "\\right\\vert ";
        } else if (name == "mqty" || name == "pmqty" || name == "bmqty" || name == "vmqty" || name == "smqty"
                   || name == "dmat") {
            // The environment comes from the name. Only \mqty looks at a following (, [ or | and
            // then reads up to the matching closer instead of a braced argument.
            skipSpaces();
            const Token *t = peek();
            std::string env = name == "pmqty" ? "pmatrix" : name == "bmqty" ? "bmatrix" : name == "vmqty" ? "vmatrix"
                             : name == "smqty" ? "smallmatrix" : "matrix";
            std::string body;
            if (name == "mqty" && t && t->isChar('(')) {
                env = "pmatrix";
                body = readBalanced('(', ')');
            } else if (name == "mqty" && t && t->isChar('[')) {
                env = "bmatrix";
                body = readBalanced('[', ']');
            } else if (name == "mqty" && t && t->isChar('|')) {
                env = "vmatrix";
                body = readBalanced('|', '|');
            } else {
                body = readStringArg(name);
            }
            s = "\\begin{" + env + "}" + body + "\\end{" + env + "}";
        } else if (name == "Bra")
            s = "\\left\\langle " + arg() + "\\right\\vert ";
        else if (name == "Ket")
            s = "\\left\\vert " + arg() + "\\right\\rangle ";
        else if (name == "Braket") {
            // Every '|' in the argument's text becomes a stretchy middle bar, so "\Braket{a|b|c}"
            // gets two.
            std::string body = readStringArg(name);
            std::string out;
            for (char c : body) {
                if (c == '|')
                    out += "\\middle\\vert ";
                else
                    out += c;
            }
            s = "\\left\\langle " + out + "\\right\\rangle ";
        } else if (name == "set")
            s = "\\{" + arg() + "\\}";
        else if (name == "Set")
            s = "\\left\\{" + arg() + "\\right\\}";
        else if (name == "implies")
            s = "\\;\\Longrightarrow\\;";
        else if (name == "impliedby")
            s = "\\;\\Longleftarrow\\;";
        else if (name == "iff")
            s = "\\;\\Longleftrightarrow\\;";
        else if (name == "mathstrut")
            s = "\\vphantom{(}";
        else if (name == "strut")
            s = "\\vphantom{(}";
        else if (name == "flatfrac") {
            const std::string a = arg(), b = arg();
            s = a + "/" + b;
        } else
            throw ParseError("Undefined control sequence \\" + name);
        // The expansion is read next, in place of the macro and its arguments.
        expand(s);
    }

    // Text up to the matching close character (for \qty(…) and friends).
    std::string readBalanced(char32_t open, char32_t close)
    {
        // Consumes the opening character that the caller has already seen. Text inside braces is
        // copied without checks, so a closer inside braces does not end the run. For example
        // "\qty(f(x))" returns "f(x)", because the inner pair raises and lowers depth.
        next(); // the opening character
        std::vector<Token> out;
        int depth = 0;
        int brace = 0;
        for (;;) {
            if (!peek() || peek()->type == Token::End)
                throw ParseError("Missing closing delimiter");
            Token t = next();
            if (t.isChar('{'))
                ++brace;
            else if (t.isChar('}'))
                --brace;
            else if (brace == 0 && t.isChar(close) && depth == 0)
                break;
            else if (brace == 0 && open != close && t.isChar(open))
                ++depth;
            else if (brace == 0 && open != close && t.isChar(close))
                --depth;
            out.push_back(std::move(t));
        }
        return tokensToString(out);
    }

    // --- environments ---
    std::string readEnvName()
    {
        // Spaces are removed from the name, so "{ pmatrix }" names pmatrix.
        std::string name = readStringArg("begin");
        name.erase(std::remove(name.begin(), name.end(), ' '), name.end());
        return name;
    }

    // Sets layout defaults (one centred column with gap 1.0, struts 0.75/0.25, row gap 0.2),
    // adjusts them for the named environment, and parses the cells. Delimited forms are wrapped in
    // a LeftRight atom. Unknown environment names are errors.
    void cmdBegin(const std::string &, MathList &list)
    {
        DepthGuard guard(*this);
        const std::string env = readEnvName();
        auto array = std::make_shared<ArrayData>();
        ArrayData &a = *array;
        char32_t left = 0, right = 0;
        MathList prefix;
        a.gaps = {1.0};
        a.aligns = {ColumnAlign::Center};
        a.strutHeight = 0.75;
        a.strutDepth = 0.25;
        a.rowGap = 0.2;
        if (env == "matrix" || env == "pmatrix" || env == "bmatrix" || env == "Bmatrix" || env == "vmatrix"
            || env == "Vmatrix" || env == "matrix*" || env == "pmatrix*" || env == "bmatrix*" || env == "vmatrix*"
            || env == "Bmatrix*" || env == "Vmatrix*") {
            // The starred matrices accept [l], [r] or [c] for their one alignment; anything else
            // is centred. The first letter of the base name picks the delimiters, and plain
            // "matrix" gets none.
            const std::string base = env.back() == '*' ? env.substr(0, env.size() - 1) : env;
            if (env.back() == '*') {
                std::vector<Token> align;
                if (readOptional(&align)) {
                    const std::string s = tokensToString(align);
                    a.aligns = {s == "l" ? ColumnAlign::Left : s == "r" ? ColumnAlign::Right : ColumnAlign::Center};
                }
            }
            const char k = base[0];
            if (k == 'p') {
                left = '(';
                right = ')';
            } else if (k == 'b') {
                left = '[';
                right = ']';
            } else if (k == 'B') {
                left = '{';
                right = '}';
            } else if (k == 'v') {
                left = right = '|';
            } else if (k == 'V') {
                left = right = 0x2016;
            }
        } else if (env == "smallmatrix") {
            a.scriptCells = true;
            a.gaps = {0.333};
            a.strutHeight = 0;
            a.strutDepth = 0;
            a.rowGap = 0.2;
        } else if (env == "cases" || env == "dcases" || env == "rcases" || env == "drcases" || env == "numcases"
                   || env == "subnumcases" || env == "cases*" || env == "dcases*") {
            // \numcases and \subnumcases read a math argument that goes into the list before the
            // delimited array.
            if (env == "numcases" || env == "subnumcases")
                prefix = readMathArg(env);
            a.aligns = {ColumnAlign::Left};
            // The d forms set their cells in display style, and the r forms put the brace on the
            // right.
            a.displayCells = env[0] == 'd';
            if (env[0] == 'r' || env == "drcases")
                right = '}';
            else
                left = '{';
            if (env == "numcases" || env == "subnumcases")
                a.gaps = {1.0};
        } else if (env == "aligned" || env == "align" || env == "align*" || env == "split" || env == "alignat"
                   || env == "alignat*" || env == "alignedat" || env == "flalign" || env == "flalign*"
                   || env == "eqnarray" || env == "eqnarray*") {
            // The alignat forms read their column count argument only to consume it.
            if (env.rfind("alignat", 0) == 0 || env == "alignedat")
                readStringArg(env);
            // Columns alternate right and left with alignPairs set, so each & pair forms
            // relation-aligned pairs. The eqnarray forms use three columns (right, centre, left)
            // instead.
            a.aligns = {ColumnAlign::Right, ColumnAlign::Left};
            a.gaps = {0, 2.0};
            a.displayCells = true;
            a.alignPairs = true;
            a.rowGap = 0.3;
            a.strutHeight = 0.75;
            a.strutDepth = 0.25;
            if (env.rfind("eqnarray", 0) == 0) {
                a.aligns = {ColumnAlign::Right, ColumnAlign::Center, ColumnAlign::Left};
                a.gaps = {0.25, 0.25};
            }
        } else if (env == "gathered" || env == "gather" || env == "gather*" || env == "equation"
                   || env == "equation*" || env == "multline" || env == "multline*") {
            a.displayCells = true;
            a.rowGap = 0.3;
        } else if (env == "array" || env == "subarray") {
            // Each column letter takes the vertical rule seen just before it; the rule after the
            // last column is pushed at the end. For example "|c|l" gives aligns centre and left
            // and vrules true, true, false: one more rule than columns.
            const std::string spec = readStringArg(env);
            a.aligns.clear();
            a.vrules.clear();
            bool pendingRule = false;
            for (char c : spec) {
                if (c == ' ')
                    continue;
                if (c == '|') {
                    pendingRule = true;
                    continue;
                }
                // Column types we do not know are centred, as MathJax does.
                a.vrules.push_back(pendingRule);
                pendingRule = false;
                a.aligns.push_back(c == 'l' ? ColumnAlign::Left : c == 'r' ? ColumnAlign::Right : ColumnAlign::Center);
            }
            a.vrules.push_back(pendingRule);
            if (a.aligns.empty())
                throw ParseError("Missing array column specification");
            if (env == "subarray") {
                a.scriptCells = true;
                a.gaps = {0};
                a.rowGap = 0;
                a.strutHeight = a.strutDepth = 0;
            }
        } else {
            throw ParseError("Unknown environment '" + env + "'");
        }
        // Only array and subarray keep vertical rules.
        if (env.rfind("array", 0) != 0 && env != "subarray")
            a.vrules.clear();
        parseCells(a, env, false);
        Atom at;
        at.kind = AtomKind::Array;
        at.array = std::move(array);
        // A missing side becomes '.', which marks an empty delimiter for that side.
        if (left || right) {
            Atom lr;
            lr.kind = AtomKind::LeftRight;
            lr.cls = AtomClass::Inner;
            lr.cp = left ? left : '.';
            lr.cp2 = right ? right : '.';
            lr.nucleus.push_back(std::move(at));
            at = std::move(lr);
        }
        countAtom();
        for (auto &p : prefix)
            list.push_back(std::move(p));
        list.push_back(std::move(at));
    }

    // Cells separated by & and \\ up to \end{env} (or the end marker for
    // \substack).
    void parseCells(ArrayData &a, const std::string &env, bool untilMarker)
    {
        // The array is pushed so that \hline handlers can reach it, and it is popped on the way
        // out.
        _arrays.push_back({&a, false});
        std::vector<MathList> row;
        std::vector<bool> hrules;
        bool rowStart = true;
        for (;;) {
            // Rules at the start of a row are read before the first cell. hrules gets one entry
            // per row start (the rule above that row), with a final entry for the rule below the
            // last row.
            if (rowStart) {
                skipSpaces();
                while (peek() && (peek()->isCs("hline") || peek()->isCs("hdashline"))) {
                    next();
                    skipSpaces();
                    _arrays.back().pendingHline = true;
                }
                hrules.push_back(_arrays.back().pendingHline);
                _arrays.back().pendingHline = false;
                rowStart = false;
            }
            Stop why;
            // A cell ends at & or \\, or at \end, or, for \substack, at the end marker. Each stop
            // is left in place for the branch below to consume.
            MathList cell = parseList((untilMarker ? StopEnd : StopEndEnv) | StopAmp | StopRow, &why);
            // In an aligned environment each second cell starts with an empty Ord, so "a &= b"
            // gives the '=' relation spacing on both sides.
            if (a.alignPairs && row.size() % 2 == 1) {
                // As amsmath does: "&=" spaces the relation as after an ord.
                Atom empty;
                empty.kind = AtomKind::List;
                cell.insert(cell.begin(), std::move(empty));
            }
            row.push_back(std::move(cell));
            if (row.size() > 10000)
                throw ParseError("Too many columns");
            if (why == StopAmp) {
                next();
                continue;
            }
            if (why == StopRow) {
                next();
                std::vector<Token> skip;
                readOptional(&skip);
                a.rows.push_back(std::move(row));
                row.clear();
                rowStart = true;
                continue;
            }
            // End of the environment.
            if (untilMarker) {
                next();
            } else {
                next(); // \end
                const std::string name = readStringArg("end");
                if (name != env)
                    throw ParseError("\\begin{" + env + "} ended with \\end{" + name + "}");
            }
            break;
        }
        // A trailing \\ leaves an empty last row: drop it.
        if (!(row.size() == 1 && row[0].empty() && !a.rows.empty()))
            a.rows.push_back(std::move(row));
        hrules.resize(a.rows.size() + 1, false);
        // A rule marked by cmdHline inside the last cell, such as "a \hline \end{array}", becomes
        // the bottom rule.
        if (_arrays.back().pendingHline)
            hrules[a.rows.size()] = true;
        a.hrules = std::move(hrules);
        _arrays.pop_back();
    }

    std::vector<Token> _src;
    size_t _pos = 0;
    // Tokens pushed back for reading, top of the stack first; peek and next use it before _src.
    std::vector<Token> _stack;
    // The current group depth, checked against kMaxDepth by DepthGuard.
    int _depth = 0;
    int _expansions = 0;
    size_t _atoms = 0;
    // The letter variant in effect now, changed by font switches and restored by groups and font
    // commands.
    Variant _variant = Variant::Normal;
    // Colours from \definecolor; they last only for this parse.
    std::unordered_map<std::string, uint32_t> _colors;
    // Arrays being parsed, innermost last.
    std::vector<ArrayContext> _arrays;
    // The text of a \tag; _tagStarred records \tag*.
    std::string _tag;
    bool _tagSeen = false;
    bool _tagStarred = false;
};

} // namespace

// Public entry point: never throws a ParseError, and reports failure in ParseResult::error
// instead.
ParseResult parseFormula(std::string_view utf8)
{
    ParseResult result;
    // Size is checked on the raw bytes before decoding, so an oversized input is rejected without
    // being decoded.
    if (utf8.size() > kMaxSourceBytes) {
        result.error = "Formula too long";
        return result;
    }
    try {
        Parser parser(tokenize(decodeUtf8(utf8), false));
        result = parser.run();
    } catch (const ParseError &e) {
        // The result is reset on error, so a failed parse returns only the error, never a partial
        // list or tag.
        result = ParseResult();
        result.error = e.what();
    }
    return result;
}

} // namespace Math
