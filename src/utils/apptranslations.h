// The translation source of the running program: looks keys up through the
// registered TranslationController (see DependencyContainer). Placeholders
// in a text are written "@name" and filled from the parameters by name;
// positional parameters are named "0", "1", ...
#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

class TranslationController;

class AppTranslations final
{
public:
    explicit AppTranslations(const TranslationController *controller);

    // Locale code -> flat table, read anew on every call.
    QHash<QString, QHash<QString, QString>> keys() const;

    // Lookup through the registered controller; the key itself when none is registered.
    static QString tr(const QString &key);
    static QString tr(const QString &key, const QHash<QString, QString> &params);
    static QString tr(const QString &key, const QStringList &positional);

    // Fills "@name" placeholders in one pass; unknown names stay as written.
    static QString fill(const QString &text, const QHash<QString, QString> &params);

private:
    const TranslationController *_controller;
};
