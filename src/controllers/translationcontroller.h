// Loads the locale files that ship with the program, settles the current
// locale (saved choice, else the system's, else "en_US") and switches it at
// run time. Every locale file is a JSON object of texts and nested objects;
// nesting builds dotted keys such as "settings.general.title".
#pragma once

#include <QHash>
#include <QJsonObject>
#include <QLocale>
#include <QMap>
#include <QSet>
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

    // Reads "AssetManifest.json", chooses the current locale among the
    // "assets/locales/*.json" it lists and reads that locale's file (with the
    // files its lookups fall back on); the others are read when first asked
    // for. Never fails outward: problems end in the log and the program goes
    // on with what could be loaded.
    void initTranslations();

    // Switches to a loaded locale and saves the choice; unknown codes are ignored.
    void changeLocale(const QString &code);

    QString currentLocale() const { return _currentLocale; }

    // Locale code -> flat table of every locale that could be loaded (reads
    // the files not read yet).
    const QHash<QString, TranslationTable> &translations() const;
    // The codes of every locale that could be loaded, in the manifest's order.
    QStringList loadedLocales() const;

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
    // Reads the locale's file once; false when it is not listed or failed.
    bool ensureLoaded(const QString &code) const;
    void ensureLanguageLoaded(const QString &code) const;
    void ensureAllLoaded() const;

    QMap<QString, QString> _localePaths;  // code -> asset path, from the manifest
    // Filled on demand by const lookups.
    mutable QHash<QString, TranslationTable> _translations;
    mutable QStringList _loadOrder;
    mutable QSet<QString> _tried;
    QString _currentLocale = QStringLiteral("en_US");
    QString _assetRoot = QStringLiteral(":/");
    std::optional<QLocale> _systemLocale;
};
