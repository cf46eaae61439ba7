// The exception every notebook-store operation throws on failure. It carries
// the message text unchanged: either one of the store's own texts
// ("Note not found", "Database path not initialized", ...) or the error
// SQLite reported.
#pragma once

#include <QString>

#include <stdexcept>

class DatabaseError final : public std::runtime_error
{
public:
    explicit DatabaseError(const QString &message, bool busy = false)
        : std::runtime_error(message.toStdString())
        , _message(message)
        , _busy(busy)
    {
    }

    QString message() const { return _message; }
    // The file was locked by another connection (SQLite's "database is
    // locked"); trying again later may succeed.
    bool isBusy() const { return _busy; }

private:
    QString _message;
    bool _busy = false;
};
