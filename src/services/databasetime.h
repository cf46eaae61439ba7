// Time texts of the notebook files: local time in ISO-8601 form without a
// zone designator, "2024-05-01T09:30:12.345", with three more digits of
// microseconds when those are not zero ("...12.345678").
//
// Reading is lenient: besides that form it accepts a space instead of "T",
// any number of fraction digits (or none), a date alone, the compact form
// without separators, and a "Z" or +hh:mm / +hhmm / +hh offset, which is
// converted to local time. Texts without a zone are local time.
#pragma once

#include <QDateTime>
#include <QString>

class DatabaseTime final
{
public:
    DatabaseTime() = delete;

    // The current local time, with microseconds where the clock has them.
    static QString nowText();

    // QDateTime holds milliseconds, so this never writes microseconds.
    static QString toText(const QDateTime &time);

    // An invalid QDateTime when the text is not a date-time.
    static QDateTime parse(const QString &text);
};
