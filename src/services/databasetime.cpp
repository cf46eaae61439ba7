#include "services/databasetime.h"

#include <QRegularExpression>
#include <QTimeZone>

#include <chrono>

namespace {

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
    const qint64 micros = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(micros / 1000, Qt::LocalTime);
    return format(local, static_cast<int>(micros % 1000));
}

QString DatabaseTime::toText(const QDateTime &time)
{
    return format(time.toLocalTime(), 0);
}

QDateTime DatabaseTime::parse(const QString &text)
{
    // Date, then optionally a time (hours, minutes, seconds, fraction) and a
    // zone. Separators inside the date and the time are optional together.
    static const QRegularExpression pattern(QStringLiteral(
        R"(^(\d{4})(-?)(\d\d)\2(\d\d))"
        R"((?:[Tt ](\d\d)(?:(:?)(\d\d)(?:\6(\d\d)(?:[.,](\d+))?)?)?)"
        R"(\s?([zZ]|[+-]\d\d(?::?\d\d)?)?)?$)"));
    const QRegularExpressionMatch m = pattern.match(text.trimmed());
    if (!m.hasMatch())
        return {};

    const QDate date(m.captured(1).toInt(), m.captured(3).toInt(), m.captured(4).toInt());
    if (!date.isValid())
        return {};

    int ms = 0;
    const QString fraction = m.captured(9);
    if (!fraction.isEmpty())
        ms = fraction.left(3).leftJustified(3, QLatin1Char('0')).toInt();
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
        const QString digits = zone.mid(1).remove(QLatin1Char(':'));
        const int hours = digits.left(2).toInt();
        const int minutes = digits.size() > 2 ? digits.mid(2).toInt() : 0;
        if (hours > 23 || minutes > 59)
            return {};
        offsetSeconds = (hours * 60 + minutes) * 60 * (zone.startsWith(QLatin1Char('-')) ? -1 : 1);
    }
    return QDateTime(date, time, Qt::OffsetFromUTC, offsetSeconds).toLocalTime();
}
