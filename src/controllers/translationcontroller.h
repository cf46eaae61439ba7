// Loads the locale files that ship with the program, settles the current
// locale (saved choice, else the system's, else "en_US") and switches it at
// run time. Every locale file is a JSON object of texts and nested objects;
// nesting builds dotted keys such as "settings.general.title".
#pragma once

#include <QHash>
#include <QJsonObject>
#include <QLocale>
#include <QObject>
#include <QStringList>

#include <optional>

using TranslationTable = QHash<QString, QString>;

class TranslationController final : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString currentLocale READ currentLocale NOTIFY currentLocaleChanged)

public:
    explicit TranslationController(QObject *parent = nullptr);

    // Reads "AssetManifest.json" and every "assets/locales/*.json" it lists,
    // then chooses the current locale. Never fails outward: problems end in
    // the log and the program goes on with what could be loaded.
    void initTranslations();

    // Switches to a loaded locale and saves the choice; unknown codes are ignored.
    void changeLocale(const QString &code);

    QString currentLocale() const { return _currentLocale; }

    // Locale code -> flat table, as loaded.
    const QHash<QString, TranslationTable> &translations() const { return _translations; }
    // Locale codes in the order their files were loaded.
    QStringList loadedLocales() const { return _loadOrder; }

    // The text of key in the current locale, falling back to another loaded
    // locale of the same language, then to "en_US", then to the key itself.
    QString translate(const QString &key) const;

    // Folder that holds "AssetManifest.json" and the asset paths it lists.
    // Defaults to the program's own resources (":/").
    void setAssetRoot(const QString &root) { _assetRoot = root; }
    // Replaces the system locale used when no language is saved (tests).
    void setSystemLocaleForTesting(const QLocale &locale) { _systemLocale = locale; }

    static void flattenMap(const QString &prefix, const QJsonObject &object, TranslationTable &table);

signals:
    void currentLocaleChanged(const QString &code);

private:
    QString assetPath(const QString &name) const;
    QByteArray loadAsset(const QString &name) const;
    void applyFrameworkLocale();

    QHash<QString, TranslationTable> _translations;
    QStringList _loadOrder;
    QString _currentLocale = QStringLiteral("en_US");
    QString _assetRoot = QStringLiteral(":/");
    std::optional<QLocale> _systemLocale;
};
