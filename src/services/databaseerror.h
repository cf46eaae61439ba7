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
    explicit DatabaseError(const QString &message)
        : std::runtime_error(message.toStdString())
        , _message(message)
    {
    }

    QString message() const { return _message; }

private:
    QString _message;
};
