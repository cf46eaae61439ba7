// Strings are escaped the way JSON.stringify escapes them, so the output
// compares byte for byte with the reference engine's.
#include "tokenjson.h"

namespace Highlight {

namespace {

// Writes s as a quoted JSON string in UTF-8, walking one UTF-16 unit at a time.
void appendString(QByteArray &out, const QString &s)
{
    out += '"';
    for (QChar c : s) {
        const char16_t u = c.unicode();
        switch (u) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (u < 0x20 || c.isSurrogate()) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(u));
                out += buf;
            } else {
                // Any other unit is converted to UTF-8 on its own.
                out += QString(c).toUtf8();
            }
        }
    }
    out += '"';
}

} // namespace

QByteArray tokensToJson(const std::vector<Token> &tokens)
{
    QByteArray out = "[";
    // Tokens are joined with commas and no spaces, and an empty token list gives "[]".
    for (size_t i = 0; i < tokens.size(); ++i) {
        const Token &t = tokens[i];
        if (i)
            out += ',';
        out += '[' + QByteArray::number(t.start) + ',' + QByteArray::number(t.end);
        for (const QString &scope : t.scopes->names()) {
            out += ',';
            appendString(out, scope);
        }
        out += ']';
    }
    out += ']';
    return out;
}

} // namespace Highlight
