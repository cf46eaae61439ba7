// Where the account side keeps its secrets (the session's refresh token).
//
// KeychainStore keeps them in the system keychain through QtKeychain. Where
// no keychain service runs (a bare Linux session, a CI machine) it says so
// in the log once and keeps them in the preferences store instead. The
// keychain itself is reached through a replaceable function so that tests
// can run the available and the unavailable case deterministically.
//
// Values are never logged. UI thread only.
#pragma once

#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class SecretStore
{
public:
    virtual ~SecretStore() = default;

    // nullopt when nothing is stored under key.
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    // false when the value could not be kept anywhere.
    virtual QCoro::Task<bool> write(QString key, QString value) = 0;
    virtual QCoro::Task<> remove(QString key) = 0;
};

class KeychainStore final : public SecretStore
{
public:
    enum class Operation { Read, Write, Remove };

    struct Result
    {
        enum class Status { Ok, NotFound, Unavailable, Failed };
        Status status = Status::Ok;
        QString value;  // read only
        QString error;  // never holds the value
    };

    using Keychain = std::function<QCoro::Task<Result>(Operation operation, QString service, QString key,
                                                        QString value)>;

    // service names the program's entries in the keychain. keychain empty:
    // the process-wide default (the system keychain unless a test replaced it).
    explicit KeychainStore(QString service, Keychain keychain = {});

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<bool> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;

    // True once the keychain reported that no service runs.
    bool usesFallback() const { return _fallback; }

    // The preferences key that holds key's value where no keychain runs.
    static QString fallbackKey(const QString &key);

    // The system keychain through QtKeychain.
    static Keychain systemKeychain();
    // Replaces the keychain of stores made afterwards with an empty function
    // argument (tests); an empty function restores the system keychain.
    static void setDefaultKeychainForTesting(Keychain keychain);
    // Whether the system has a keychain service at all (always true off
    // Linux, where the keychain is part of the system).
    static bool keychainServiceRuns();
    // A keychain that reports that no keychain service runs (tests).
    static Keychain unavailableKeychain();

private:
    void switchToFallback(const QString &why);

    QString _service;
    Keychain _keychain;
    bool _fallback = false;
};
