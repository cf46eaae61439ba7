/*
 * Writes and reads the notebook files' time texts. nowText reads the system clock in microseconds,
 * gives QDateTime the whole milliseconds and appends the leftover microseconds; toText writes a
 * QDateTime with no extra digits. parse tries a fixed-shape reader for the files' own form first
 * and falls back to a regular expression for the lenient forms, converting any zone offset to
 * local time.
 */
#include "services/databasetime.h"

#include <QRegularExpression>
#include <QTimeZone>

#include <chrono>
#include <optional>

namespace {

// extraMicroseconds is expected to be 0 to 999; it is padded to three digits only when nonzero, so
// 12.345 with 678 gives "12.345678", with 5 gives "12.345005", and with 0 stays "12.345".
QString format(const QDateTime &local, int extraMicroseconds)
{
    QString text = local.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    if (extraMicroseconds != 0)
        text += QStringLiteral("%1").arg(extraMicroseconds, 3, 10, QLatin1Char('0'));
    return text;
}

} // namespace

QString DatabaseTime::nowText()
{
    using namespace std::chrono;
    // For a clock reading of ...12345678 µs, micros / 1000 gives the milliseconds QDateTime keeps
    // and micros % 1000 = 678 becomes the extra digits.
    const qint64 micros = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(micros / 1000, Qt::LocalTime);
    return format(local, static_cast<int>(micros % 1000));
}

QString DatabaseTime::toText(const QDateTime &time)
{
    // Converted to local time so that a UTC or offset input is written in the files' zoneless
    // local form.
    return format(time.toLocalTime(), 0);
}

namespace {

// The files' own form, "2024-05-01T09:30:12.345" with or without three more
// digits, read without the pattern below: a notebook's tree reads two of
// these per chat. Nothing (not a valid date-time) for any other text,
// which then goes through the full reading.
std::optional<QDateTime> parseOwnForm(QStringView text)
{
    // Only 23 characters (milliseconds) or 26 (microseconds) can fit the shape.
    if (text.size() != 23 && text.size() != 26)
        return std::nullopt;
    // Each 'd' position must hold a digit and every other character must match exactly; a
    // 23-character text is checked against the first 23 positions only.
    static constexpr char shape[] = "dddd-dd-ddTdd:dd:dd.dddddd";
    int digits[26] = {};
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (shape[i] == 'd') {
            if (c < u'0' || c > u'9')
                return std::nullopt;
            digits[i] = c - u'0';
        } else if (c != char16_t(shape[i])) {
            return std::nullopt;
        }
    }
    const auto number = [&digits](int from, int count) {
        int n = 0;
        for (int i = from; i < from + count; ++i)
            n = n * 10 + digits[i];
        return n;
    };
    // Fields are read by position: year at 0–3, month at 5–6, day at 8–9, then hour, minute and
    // second at 11, 14 and 17, and milliseconds at 20–22; any microsecond digits at 23–25 are
    // dropped.
    const QDate date(number(0, 4), number(5, 2), number(8, 2));
    const QTime time(number(11, 2), number(14, 2), number(17, 2), number(20, 3));
    // A well-shaped but impossible text such as month 13 yields an engaged optional holding an
    // invalid QDateTime, so parse returns it without trying the pattern.
    if (!date.isValid() || !time.isValid())
        return QDateTime();
    return QDateTime(date, time, Qt::LocalTime);
}

} // namespace

QDateTime DatabaseTime::parse(const QString &text)
{
    if (const std::optional<QDateTime> own = parseOwnForm(text))
        return *own;
    // Date, then optionally a time (hours, minutes, seconds, fraction) and a
    // zone. Separators inside the date and the time are optional together.
    static const QRegularExpression pattern(QStringLiteral(
        R"(^(\d{4})(-?)(\d\d)\2(\d\d))"
        R"((?:[Tt ](\d\d)(?:(:?)(\d\d)(?:\6(\d\d)(?:[.,](\d+))?)?)?)"
        R"(\s?([zZ]|[+-]\d\d(?::?\d\d)?)?)?$)"));
    const QRegularExpressionMatch m = pattern.match(text.trimmed());
    if (!m.hasMatch())
        return {};

    // Group 2 is the date separator, which the pattern makes the second separator repeat, so
    // captures 1, 3 and 4 are year, month and day.
    const QDate date(m.captured(1).toInt(), m.captured(3).toInt(), m.captured(4).toInt());
    if (!date.isValid())
        return {};

    int ms = 0;
    const QString fraction = m.captured(9);
    if (!fraction.isEmpty())
        ms = fraction.left(3).leftJustified(3, QLatin1Char('0')).toInt();
    // Missing time parts count as zero, so a date alone is midnight local time.
    const QTime time(m.captured(5).isEmpty() ? 0 : m.captured(5).toInt(),
                     m.captured(7).isEmpty() ? 0 : m.captured(7).toInt(),
                     m.captured(8).isEmpty() ? 0 : m.captured(8).toInt(), ms);
    if (!time.isValid())
        return {};

    const QString zone = m.captured(10);
    if (zone.isEmpty())
        return QDateTime(date, time, Qt::LocalTime);

    int offsetSeconds = 0;
    if (zone.compare(QLatin1String("z"), Qt::CaseInsensitive) != 0) {
        // "+05:30" becomes "0530", which is 5 h 30 min or 19800 s; "-08" becomes -28800 s; "Z"
        // keeps 0.
        const QString digits = zone.mid(1).remove(QLatin1Char(':'));
        const int hours = digits.left(2).toInt();
        const int minutes = digits.size() > 2 ? digits.mid(2).toInt() : 0;
        if (hours > 23 || minutes > 59)
            return {};
        offsetSeconds = (hours * 60 + minutes) * 60 * (zone.startsWith(QLatin1Char('-')) ? -1 : 1);
    }
    return QDateTime(date, time, Qt::OffsetFromUTC, offsetSeconds).toLocalTime();
}
