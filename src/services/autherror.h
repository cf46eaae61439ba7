// The failures of the account side.
//
// AuthException is the authentication error: raised by the backend client
// for the authentication server's answers and by AuthService::resetPassword.
// It carries the server's message, the HTTP status (0 when no answer came)
// and the server's error code ("invalid_credentials", ...; may be empty).
// AccountError is every other failure: database-function refusals, the
// account service's own texts ("User not authenticated", ...).
#pragma once

#include <QString>
#include <QStringList>

#include <stdexcept>

class AuthException final : public std::runtime_error
{
public:
    explicit AuthException(const QString &message, int statusCode = 0, const QString &code = QString(),
                           bool networkFailure = false)
        : std::runtime_error(message.toStdString())
        , _message(message)
        , _statusCode(statusCode)
        , _code(code)
        , _networkFailure(networkFailure)
    {
    }

    QString message() const { return _message; }
    int statusCode() const { return _statusCode; }
    QString code() const { return _code; }
    // No answer arrived (unreachable, timed out, cut off): worth a later try.
    bool isNetworkFailure() const { return _networkFailure; }

    // The message together with the status and the error code, for places
    // that show the whole failure.
    QString fullText() const
    {
        QString text = _message;
        QStringList parts;
        if (_statusCode)
            parts << QStringLiteral("status %1").arg(_statusCode);
        if (!_code.isEmpty())
            parts << QStringLiteral("code %1").arg(_code);
        if (!parts.isEmpty())
            text += QStringLiteral(" (") + parts.join(QStringLiteral(", ")) + u')';
        return text;
    }

private:
    QString _message;
    int _statusCode;
    QString _code;
    bool _networkFailure;
};

class AccountError final : public std::runtime_error
{
public:
    explicit AccountError(const QString &message, int statusCode = 0, bool networkFailure = false)
        : std::runtime_error(message.toStdString())
        , _message(message)
        , _statusCode(statusCode)
        , _networkFailure(networkFailure)
    {
    }

    QString message() const { return _message; }
    int statusCode() const { return _statusCode; }
    bool isNetworkFailure() const { return _networkFailure; }

private:
    QString _message;
    int _statusCode;
    bool _networkFailure;
};

// The text of any failure caught as std::exception.
inline QString errorText(const std::exception &e)
{
    if (const auto *auth = dynamic_cast<const AuthException *>(&e))
        return auth->message();
    if (const auto *account = dynamic_cast<const AccountError *>(&e))
        return account->message();
    return QString::fromUtf8(e.what());
}
