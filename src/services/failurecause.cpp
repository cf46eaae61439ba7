/*
 * Turns the error text a provider stream reports into one short cause for display. The cause is
 * found in four steps. First, known leading prefixes are peeled off. Next, known transport phrases
 * are mapped to fixed wording. Then an "HTTP nnn" form becomes the provider's message or a status
 * phrase. Finally, secrets are hidden and long text is cut to one line. withoutSecrets is also
 * callable on its own.
 */
#include "services/failurecause.h"

#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

namespace {

// The prefixes the provider streams put in front of the cause, outermost
// first; they are peeled off until none matches.
const QRegularExpression &prefixPattern()
{
    // Built once and anchored with "^", so each match removes just one leading prefix. The lazy
    // ".*?" stops the chat name at the first " chat: ".
    static const QRegularExpression pattern(QStringLiteral(
        "^(?:Error in .*? chat: |Error communicating(?: with [^:]+)?: |Qwen API error: |Error in chat stream: "
        "|Claude API error: |Cloudflare error (?:\\d+: )?|Stream processing error: )"));
    return pattern;
}

// Pairs a fragment, matched ignoring case, with the fixed text shown for it. The first entry in
// table order that matches wins.
struct Known
{
    const char *fragment;
    const char *plain;
};

// Transport failures, as the stream pumps describe them.
constexpr Known transportFailures[] = {
    {"Host not found", "No network connection"},
    {"Network unreachable", "No network connection"},
    {"Network access is disabled", "No network connection"},
    {"Temporary failure in name resolution", "No network connection"},
    {"Connection refused", "The server refused the connection"},
    {"Request timed out", "The request timed out"},
    {"Connection closed before the reply was complete", "The connection closed before the reply was complete"},
    {"Connection closed by the server", "The server closed the connection"},
    {"SSL handshake failed", "A secure connection could not be made"},
    {"No response from the server", "No response from the server"},
};

// Used only when the HTTP form carries no message. For example, 503 gives "The provider's server
// failed" and 418 gives the generic answer.
QString statusWords(int status)
{
    switch (status) {
    case 400: return QStringLiteral("The provider rejected the request");
    case 401: return QStringLiteral("The provider did not accept the API key");
    case 403: return QStringLiteral("The provider refused access");
    case 404: return QStringLiteral("The provider does not know this model or address");
    case 408: return QStringLiteral("The request timed out");
    case 413: return QStringLiteral("The message is too long for the provider");
    case 429: return QStringLiteral("Too many requests or quota used up");
    default: break;
    }
    if (status >= 500)
        return QStringLiteral("The provider's server failed");
    return QStringLiteral("The provider answered with an error");
}

} // namespace

QString withoutSecrets(const QString &text)
{
    QString out = text;
    // Addresses: keep the host only (paths and queries can carry keys).
    static const QRegularExpression url(QStringLiteral("\\b[a-zA-Z][a-zA-Z0-9+.-]*://[^\\s\"'<>]*[^\\s\"'<>.,;:!?)]"));
    // All matches are collected first and replaced from last to first, so the start offsets of
    // earlier matches stay valid while later replacements change the string's length.
    QRegularExpressionMatchIterator urls = url.globalMatch(out);
    QList<QRegularExpressionMatch> matches;
    while (urls.hasNext())
        matches.append(urls.next());
    for (auto it = matches.crbegin(); it != matches.crend(); ++it) {
        const QUrl parsed(it->captured(0));
        const QString host = parsed.host().isEmpty() ? QStringLiteral("(address)") : parsed.host();
        out.replace(it->capturedStart(0), it->capturedLength(0), host);
    }
    // Key-like tokens: provider key prefixes, bearer tokens and long runs of
    // letters and digits.
    static const QRegularExpression keyed(QStringLiteral(
        "\\b(?:(?:sk|pk|rk)[-_]|AIza|ghp_|xox[abp]-)[-_A-Za-z0-9*]{4,}|\\bBearer\\s+\\S+"
        "|\\b[A-Za-z0-9_*\\-]{24,}\\b"));
    // Runs after the addresses are cut to hosts. Any run of 24 or more letters, digits, "_", "-"
    // or "*" is hidden, even an ordinary long word. The "*" lets already masked keys such as
    // "sk-****abcd" match too.
    out.replace(keyed, QStringLiteral("(hidden)"));
    return out;
}

QString plainFailureCause(const QString &errorChain)
{
    QString cause = errorChain.trimmed();
    for (;;) {
        const QRegularExpressionMatch match = prefixPattern().match(cause);
        // Stops when nothing more matches. For example, "Stream processing error: HTTP 401: Bad
        // key" takes one pass and leaves "HTTP 401: Bad key".
        if (!match.hasMatch() || match.capturedLength(0) == 0)
            break;
        cause = cause.mid(match.capturedLength(0));
    }
    // Checked before the HTTP form, so a provider message that contains a fragment such as
    // "Request timed out" still gets the fixed text.
    for (const Known &known : transportFailures) {
        if (cause.contains(QLatin1String(known.fragment), Qt::CaseInsensitive))
            return QString::fromLatin1(known.plain);
    }
    // "HTTP 401: message", "HTTP 401 Unauthorized", "HTTP error 401: message".
    static const QRegularExpression http(QStringLiteral("^HTTP (?:error )?(\\d{3})(?:: (.*)| (.*))?$"),
                                         QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch status = http.match(cause);
    if (status.hasMatch()) {
        // "HTTP 429: Quota exceeded" leaves "Quota exceeded". "HTTP 401 Unauthorized" fills only
        // group 3, so it falls to statusWords(401) and the reason phrase is never shown.
        const QString message = status.captured(2).trimmed();
        if (!message.isEmpty())
            cause = message;
        else
            return statusWords(status.captured(1).toInt());
    }
    // simplified() folds newlines and runs of spaces into single spaces, so the result is one
    // line.
    cause = withoutSecrets(cause).simplified();
    // One short line: the first sentence of a long message.
    if (cause.size() > 200) {
        const qsizetype stop = cause.indexOf(QLatin1String(". "));
        // Cut at the first ". " inside 200 characters, keeping the period; otherwise 197
        // characters plus "..." gives exactly 200. A 300-character text with ". " at 50 becomes 51
        // characters.
        cause = stop > 0 && stop < 200 ? cause.left(stop + 1) : cause.left(197) + QStringLiteral("...");
    }
    return cause;
}
