// Translation controller: manifest and locale loading, flattening, the
// choice of the current locale, run-time switching and key lookup.
#include "controllers/translationcontroller.h"
#include "testsupport.h"
#include "utils/appsetting.h"
#include "utils/apptranslations.h"
#include "utils/dependencycontainer.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonArray>
#include <QRegularExpression>
#include <QFile>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Writes a manifest listing the given files plus the files themselves.
void writeAssets(const QString &root, const QList<QPair<QString, QByteArray>> &files, bool withManifest = true)
{
    // Only assets/locales is created, so every file passed must live under it; each manifest entry
    // maps a file's path to an array that holds that same path.
    QDir().mkpath(root + QStringLiteral("/assets/locales"));
    QJsonObject manifest;
    for (const auto &[name, content] : files) {
        QFile f(root + u'/' + name);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
        manifest.insert(name, QJsonArray{name});
    }
    // A non-locale entry is always added, so the loader has to pick the locale files out of the
    // manifest instead of reading every listed path.
    manifest.insert(QStringLiteral("assets/icons/logo.svg"), QJsonArray{});
    // Without the manifest the locale files still exist on disk, which lets a test show that the
    // files are not used unless the manifest can be read.
    if (withManifest) {
        QFile m(root + QStringLiteral("/AssetManifest.json"));
        QVERIFY(m.open(QIODevice::WriteOnly));
        m.write(QJsonDocument(manifest).toJson());
    }
}

// Four locales with uneven content: only en_US has common.only_en and the numeric count, only
// zh_CN has common.only_zh, and de_DE and zh_TW have just common.hello. These gaps drive the
// fallback tests.
QList<QPair<QString, QByteArray>> standardLocales()
{
    return {
        {QStringLiteral("assets/locales/en_US.json"),
         R"({"common": {"hello": "Hello", "only_en": "English only"}, "count": 3})"},
        {QStringLiteral("assets/locales/de_DE.json"), R"({"common": {"hello": "Hallo"}})"},
        {QStringLiteral("assets/locales/zh_CN.json"), R"({"common": {"hello": "你好", "only_zh": "简体"}})"},
        {QStringLiteral("assets/locales/zh_TW.json"), R"({"common": {"hello": "您好"}})"},
    };
}

} // namespace

class TestTranslationController final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { ParvelloTest::isolate(); }
    void init() { ParvelloTest::resetPreferences(); }
    // lookupFallbackChain registers a local controller by pointer; clearing the container after
    // each test keeps later tests from reaching that controller once it has gone out of scope.
    void cleanup() { DependencyContainer::clear(); }

    void flattening();
    void localeChoice_data();
    void localeChoice();
    void brokenLocaleFileIsSkipped();
    void missingManifestLeavesKeysAsThemselves();
    void changeLocale();
    void otherLocalesAreReadWhenAskedFor();
    void lookupFallbackChain();
    void parameters_data();
    void parameters();
    void shippedLocalesAreComplete();
    void screenTextsAreLookedUp();
};

void TestTranslationController::flattening()
{
    const QJsonObject object = QJsonDocument::fromJson(R"({
        "settings": {"general": {"title": "General"}, "n": 3, "f": 2.5, "on": true, "gone": null},
        "list": [1, "a"], "top": "Top"})").object();
    TranslationTable table;
    // An empty prefix leaves top-level keys bare, and nested keys are joined with dots. Numbers
    // and booleans become their text, an array becomes compact JSON, and null is dropped. That
    // leaves six entries: settings.general.title, settings.n, settings.f, settings.on, list and
    // top.
    TranslationController::flattenMap(QString(), object, table);
    QCOMPARE(table.value(QStringLiteral("settings.general.title")), QStringLiteral("General"));
    QCOMPARE(table.value(QStringLiteral("settings.n")), QStringLiteral("3"));
    QCOMPARE(table.value(QStringLiteral("settings.f")), QStringLiteral("2.5"));
    QCOMPARE(table.value(QStringLiteral("settings.on")), QStringLiteral("true"));
    QVERIFY(!table.contains(QStringLiteral("settings.gone")));
    QCOMPARE(table.value(QStringLiteral("list")), QStringLiteral("[1,\"a\"]"));
    QCOMPARE(table.value(QStringLiteral("top")), QStringLiteral("Top"));
    QCOMPARE(table.size(), 6);
}

void TestTranslationController::localeChoice_data()
{
    QTest::addColumn<QString>("saved"); // "<none>" when absent
    QTest::addColumn<QLocale>("system");
    QTest::addColumn<QString>("expected");

    // Locale files are matched by their full name. de_DE exists, but nl_NL and de_AT have no file
    // and fall to en_US, not to another German file. A saved choice beats the system locale only
    // while its file is shipped; fr_FR is not among the four, so the system's de_DE wins.
    QTest::newRow("German system, nothing saved") << QStringLiteral("<none>") << QLocale(QLocale::German, QLocale::Germany)
                                                  << QStringLiteral("de_DE");
    QTest::newRow("Dutch system has no file") << QStringLiteral("<none>") << QLocale(QLocale::Dutch, QLocale::Netherlands)
                                              << QStringLiteral("en_US");
    QTest::newRow("Austrian German has no file") << QStringLiteral("<none>") << QLocale(QLocale::German, QLocale::Austria)
                                                 << QStringLiteral("en_US");
    QTest::newRow("saved choice wins over system") << QStringLiteral("zh_TW") << QLocale(QLocale::German, QLocale::Germany)
                                                   << QStringLiteral("zh_TW");
    QTest::newRow("saved choice no longer shipped") << QStringLiteral("fr_FR") << QLocale(QLocale::German, QLocale::Germany)
                                                    << QStringLiteral("de_DE");
    QTest::newRow("empty saved choice") << QString() << QLocale(QLocale::Chinese, QLocale::China)
                                        << QStringLiteral("zh_CN");
}

void TestTranslationController::localeChoice()
{
    QFETCH(QString, saved);
    QFETCH(QLocale, system);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    writeAssets(dir.path(), standardLocales());
    if (saved != u"<none>")
        AppSetting::setUserStringConfig(QStringLiteral("app_language"), saved);

    // The asset root and the system locale are both set before initTranslations, which is where
    // the manifest is read and the locale is chosen.
    TranslationController controller;
    controller.setAssetRoot(dir.path());
    controller.setSystemLocaleForTesting(system);
    controller.initTranslations();

    QCOMPARE(controller.currentLocale(), expected);
    // The chosen locale is written back to app_language, even when it came from the system locale,
    // and QLocale's default is set to it.
    QCOMPARE(AppSetting::getUserStringConfig(QStringLiteral("app_language"), QString()), expected);
    // All four valid files count as loaded here.
    QCOMPARE(controller.loadedLocales().size(), 4);
    QCOMPARE(QLocale().name(), expected);
}

void TestTranslationController::brokenLocaleFileIsSkipped()
{
    QTemporaryDir dir;
    auto files = standardLocales();
    // There are three broken cases: ja_JP is cut-off JSON, ko_KR parses but is an array rather
    // than an object, and it_IT below is listed in the manifest yet never written.
    files.append({QStringLiteral("assets/locales/ja_JP.json"), QByteArray(R"({"common": {"hello": )")});
    files.append({QStringLiteral("assets/locales/ko_KR.json"), QByteArray(R"(["not", "an", "object"])")});
    writeAssets(dir.path(), files);
    // Listed in the manifest but missing on disk.
    QFile manifest(dir.filePath(QStringLiteral("AssetManifest.json")));
    QVERIFY(manifest.open(QIODevice::ReadOnly));
    QJsonObject m = QJsonDocument::fromJson(manifest.readAll()).object();
    manifest.close();
    m.insert(QStringLiteral("assets/locales/it_IT.json"), QJsonArray{});
    QVERIFY(manifest.open(QIODevice::WriteOnly | QIODevice::Truncate));
    manifest.write(QJsonDocument(m).toJson());
    manifest.close();

    ParvelloTest::LogCapture capture;
    TranslationController controller;
    controller.setAssetRoot(dir.path());
    controller.setSystemLocaleForTesting(QLocale(QLocale::English, QLocale::UnitedStates));
    controller.initTranslations();

    // Each broken file is logged with its path and left out, and the four good locales still load
    // and translate.
    QCOMPARE(controller.loadedLocales().size(), 4);
    for (const char *path : {"assets/locales/ja_JP.json", "assets/locales/ko_KR.json", "assets/locales/it_IT.json"})
        QVERIFY2(capture.contains(QStringLiteral("Error loading locale file ") + QString::fromUtf8(path) + QStringLiteral(": ")),
                 qPrintable(capture.lines().join(u'\n')));
    QCOMPARE(controller.translate(QStringLiteral("common.hello")), QStringLiteral("Hello"));
}

void TestTranslationController::missingManifestLeavesKeysAsThemselves()
{
    QTemporaryDir dir;
    writeAssets(dir.path(), standardLocales(), false);
    ParvelloTest::LogCapture capture;
    TranslationController controller;
    controller.setAssetRoot(dir.path());
    controller.setSystemLocaleForTesting(QLocale(QLocale::German, QLocale::Germany));
    // Even with a German system locale, a manifest that cannot be read logs an error, leaves the
    // current locale at en_US and loads no tables, so translate hands back each key unchanged.
    controller.initTranslations();
    QVERIFY(capture.contains(QStringLiteral("Error initializing translations: ")));
    QCOMPARE(controller.currentLocale(), QStringLiteral("en_US"));
    QVERIFY(controller.translations().isEmpty());
    QCOMPARE(controller.translate(QStringLiteral("common.hello")), QStringLiteral("common.hello"));
}

void TestTranslationController::changeLocale()
{
    QTemporaryDir dir;
    writeAssets(dir.path(), standardLocales());
    TranslationController controller;
    controller.setAssetRoot(dir.path());
    controller.setSystemLocaleForTesting(QLocale(QLocale::English, QLocale::UnitedStates));
    controller.initTranslations();
    // The spy starts after initTranslations, so the locale set during start-up is not counted.
    QSignalSpy spy(&controller, &TranslationController::currentLocaleChanged);

    // nl_NL has no file, so the call changes nothing and emits nothing; the stored en_US, written
    // by initTranslations, stays.
    controller.changeLocale(QStringLiteral("nl_NL"));
    QCOMPARE(controller.currentLocale(), QStringLiteral("en_US"));
    QCOMPARE(AppSetting::getUserStringConfig(QStringLiteral("app_language"), QString()), QStringLiteral("en_US"));
    QCOMPARE(spy.count(), 0);

    // A shipped locale switches at once: it is saved, currentLocaleChanged fires once, QLocale's
    // default language follows, and lookups use the German table.
    controller.changeLocale(QStringLiteral("de_DE"));
    QCOMPARE(controller.currentLocale(), QStringLiteral("de_DE"));
    QCOMPARE(AppSetting::getUserStringConfig(QStringLiteral("app_language"), QString()), QStringLiteral("de_DE"));
    QCOMPARE(spy.count(), 1);
    QCOMPARE(QLocale().language(), QLocale::German);
    QCOMPARE(controller.translate(QStringLiteral("common.hello")), QStringLiteral("Hallo"));
}

void TestTranslationController::otherLocalesAreReadWhenAskedFor()
{
    // A start reads the locale in use and what it falls back on; a damaged
    // file of another language is found only when that file is wanted.
    QTemporaryDir dir;
    auto files = standardLocales();
    files.append({QStringLiteral("assets/locales/ja_JP.json"), QByteArray(R"({"common": )")});
    writeAssets(dir.path(), files);
    // zh_TW is chosen here by the saved setting alone, since no system locale is injected.
    AppSetting::setUserStringConfig(QStringLiteral("app_language"), QStringLiteral("zh_TW"));
    ParvelloTest::LogCapture capture;
    TranslationController controller;
    controller.setAssetRoot(dir.path());
    controller.initTranslations();
    QCOMPARE(controller.currentLocale(), QStringLiteral("zh_TW"));
    QCOMPARE(controller.translate(QStringLiteral("common.only_zh")), QStringLiteral("简体"));
    QCOMPARE(controller.translate(QStringLiteral("common.only_en")), QStringLiteral("English only"));
    // An empty log at this point shows that start-up did not open ja_JP, even though the two
    // lookups above were answered from zh_CN and en_US.
    QVERIFY2(capture.lines().isEmpty(), qPrintable(capture.lines().join(u'\n')));

    controller.changeLocale(QStringLiteral("de_DE"));
    QCOMPARE(controller.translate(QStringLiteral("common.hello")), QStringLiteral("Hallo"));
    // Switching to the damaged locale fails and logs its path, leaving de_DE current. The loaded
    // list then holds the four readable locales in the order de_DE, en_US, zh_CN, zh_TW, without
    // ja_JP.
    controller.changeLocale(QStringLiteral("ja_JP"));
    QCOMPARE(controller.currentLocale(), QStringLiteral("de_DE"));
    QVERIFY(capture.contains(QStringLiteral("Error loading locale file assets/locales/ja_JP.json: ")));
    QCOMPARE(controller.loadedLocales(),
             (QStringList{QStringLiteral("de_DE"), QStringLiteral("en_US"), QStringLiteral("zh_CN"),
                          QStringLiteral("zh_TW")}));
    // Reported once, however often the list is asked for.
    QCOMPARE(capture.lines().size(), 1);
}

void TestTranslationController::lookupFallbackChain()
{
    QTemporaryDir dir;
    writeAssets(dir.path(), standardLocales());
    AppSetting::setUserStringConfig(QStringLiteral("app_language"), QStringLiteral("zh_TW"));
    TranslationController controller;
    controller.setAssetRoot(dir.path());
    controller.initTranslations();
    // AppTranslations::tr is static and works through the controller put here; cleanup removes it
    // afterwards.
    DependencyContainer::put(&controller);

    // Lookup runs from zh_TW to zh_CN, then to en_US, then to the key itself. So only_zh comes
    // from zh_CN, only_en and count come from en_US, and an unknown key comes back unchanged.
    QCOMPARE(AppTranslations::tr(QStringLiteral("common.hello")), QStringLiteral("您好"));
    QCOMPARE(AppTranslations::tr(QStringLiteral("common.only_zh")), QStringLiteral("简体")); // same language
    QCOMPARE(AppTranslations::tr(QStringLiteral("common.only_en")), QStringLiteral("English only")); // en_US
    QCOMPARE(AppTranslations::tr(QStringLiteral("count")), QStringLiteral("3"));
    QCOMPARE(AppTranslations::tr(QStringLiteral("no.such.key")), QStringLiteral("no.such.key"));
    AppTranslations source(&controller);
    // Four is the number of distinct keys across the four files: common.hello, common.only_en,
    // common.only_zh and count.
    QCOMPARE(source.keys().size(), 4);
}

void TestTranslationController::parameters_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QString>("expected");

    // A placeholder is @ followed by a name. Inserted values are not scanned again, so the "@b"
    // that replaces @a survives while @b itself becomes x. A name must match whole, so @10 is left
    // alone instead of becoming "one0". Names not in the map, such as who, stay as written.
    QTest::newRow("named") << QStringLiteral("Failed: @error.") << QStringList{QStringLiteral("error")}
                           << QStringList{QStringLiteral("disk full")} << QStringLiteral("Failed: disk full.");
    QTest::newRow("positional") << QStringLiteral("Delete \"@0\"?") << QStringList{QStringLiteral("0")}
                                << QStringList{QStringLiteral("Notes")} << QStringLiteral("Delete \"Notes\"?");
    QTest::newRow("no recursion") << QStringLiteral("@a/@b") << QStringList{QStringLiteral("a"), QStringLiteral("b")}
                                  << QStringList{QStringLiteral("@b"), QStringLiteral("x")} << QStringLiteral("@b/x");
    QTest::newRow("longer name not cut") << QStringLiteral("@10 @1") << QStringList{QStringLiteral("1")}
                                         << QStringList{QStringLiteral("one")} << QStringLiteral("@10 one");
    QTest::newRow("unknown kept, e-mail kept") << QStringLiteral("mail a@b.c @who")
                                               << QStringList{QStringLiteral("x")} << QStringList{QStringLiteral("y")}
                                               << QStringLiteral("mail a@b.c @who");
}

void TestTranslationController::parameters()
{
    QFETCH(QString, text);
    QFETCH(QStringList, names);
    QFETCH(QStringList, values);
    QFETCH(QString, expected);
    QHash<QString, QString> params;
    // Names and values are paired by index, so each row gives both lists the same length.
    for (int i = 0; i < names.size(); ++i)
        params.insert(names.at(i), values.at(i));
    QCOMPARE(AppTranslations::fill(text, params), expected);
}

void TestTranslationController::shippedLocalesAreComplete()
{
    // The locale files compiled into the program.
    TranslationController controller;
    // No asset root is set, so the locale files compiled into the program are read; any logged
    // line fails the test.
    controller.setSystemLocaleForTesting(QLocale(QLocale::English, QLocale::UnitedStates));
    ParvelloTest::LogCapture capture;
    controller.initTranslations();
    QVERIFY2(capture.lines().isEmpty(), qPrintable(capture.lines().join(u'\n')));

    const QStringList expected{QStringLiteral("en_US"), QStringLiteral("zh_CN"), QStringLiteral("zh_TW"),
                               QStringLiteral("de_DE"), QStringLiteral("ja_JP"), QStringLiteral("es_ES"),
                               QStringLiteral("fr_FR"), QStringLiteral("pt_BR"), QStringLiteral("it_IT"),
                               QStringLiteral("ko_KR")};
    for (const QString &code : expected)
        QVERIFY2(controller.translations().contains(code), qPrintable(code));
    // The count must be exactly ten, so an extra shipped file fails as well as a missing one.
    QCOMPARE(controller.translations().size(), expected.size());

    const TranslationTable english = controller.translations().value(QStringLiteral("en_US"));
    // A floor on the English size keeps the comparisons below from passing against a near-empty
    // table.
    QVERIFY(english.size() > 50);
    // A placeholder is @ plus letters, digits or underscores; each one in an English text must
    // appear somewhere in the same key's translation.
    static const QRegularExpression placeholder(QStringLiteral("@[A-Za-z0-9_]+"));
    for (const QString &code : expected) {
        // A locale missing from translations yields an empty table here, so every English key
        // would then be reported as missing.
        const TranslationTable table = controller.translations().value(code);
        QStringList missing, extra, badParams;
        for (auto it = english.cbegin(); it != english.cend(); ++it) {
            if (!table.contains(it.key())) {
                missing.append(it.key());
                continue;
            }
            auto matches = placeholder.globalMatch(it.value());
            while (matches.hasNext()) {
                const QString p = matches.next().captured();
                if (!table.value(it.key()).contains(p))
                    badParams.append(it.key() + u' ' + p);
            }
            // A key that is present but blank counts as missing.
            if (table.value(it.key()).trimmed().isEmpty())
                missing.append(it.key() + QStringLiteral(" (empty)"));
        }
        // Keys that no English text has are reported as extras.
        for (auto it = table.cbegin(); it != table.cend(); ++it)
            if (!english.contains(it.key()))
                extra.append(it.key());
        QVERIFY2(missing.isEmpty(), qPrintable(code + QStringLiteral(" lacks ") + missing.join(u", ")));
        QVERIFY2(extra.isEmpty(), qPrintable(code + QStringLiteral(" has extra ") + extra.join(u", ")));
        QVERIFY2(badParams.isEmpty(), qPrintable(code + QStringLiteral(" loses ") + badParams.join(u", ")));
    }

    // Every key the program's code looks up must exist in English.
    QStringList unknown;
    // Matches AppTranslations::tr( with an optional QStringLiteral( and an optional u prefix
    // before a literal key. The key must hold at least one dot, so single-part keys such as count
    // are not collected.
    static const QRegularExpression lookup(
        QStringLiteral(R"re(AppTranslations::tr\(\s*(?:QStringLiteral\(\s*)?u?"([A-Za-z0-9_]+(?:\.[A-Za-z0-9_]+)+)")re"));
    // The source path is the PARVELLO_SOURCE_DIR string literal joined to "/src", and every .cpp
    // and .h file below it is scanned.
    QDirIterator it(QStringLiteral(PARVELLO_SOURCE_DIR "/src"), {QStringLiteral("*.cpp"), QStringLiteral("*.h")},
                    QDir::Files, QDirIterator::Subdirectories);
    int found = 0;
    while (it.hasNext()) {
        QFile file(it.next());
        QVERIFY(file.open(QIODevice::ReadOnly));
        auto matches = lookup.globalMatch(QString::fromUtf8(file.readAll()));
        while (matches.hasNext()) {
            const QString key = matches.next().captured(1);
            ++found;
            if (!english.contains(key))
                unknown.append(key + QStringLiteral(" (") + QFileInfo(file.fileName()).fileName() + u')');
        }
    }
    QVERIFY2(unknown.isEmpty(), qPrintable(QStringLiteral("unknown keys: ") + unknown.join(u", ")));
    // A count of zero means the pattern matched nothing at all, which would let the check above
    // pass without testing anything.
    QVERIFY2(found > 0, "the source scan found no lookups at all");
}

void TestTranslationController::screenTextsAreLookedUp()
{
    // A text literal handed to anything that shows it (a label, a button, a
    // tooltip, a title, a snack bar...) would stay in one language: every
    // such text must come from the locale files. The product name is the
    // one text that is the same in every language.
    static const QRegularExpression shown(QStringLiteral(
        "\\b(setText|setToolTip|setPlaceholderText|setWindowTitle|setStatusTip|showSnackBar|showErrorSnackBar"
        "|showError|addAction|addItem|addTab|dialogTitle|QLabel|QPushButton|QCheckBox|QRadioButton|QAction)"
        "\\s*\\(\\s*(?:QStringLiteral\\(|QString::fromUtf8\\(|QLatin1String\\(|tr\\()?\\s*u?\"((?:[^\"\\\\]|\\\\.)*)\""));
    // Group 2 of the pattern above is the literal's text, with escaped quotes included; a text
    // counts only if it holds at least one letter, in any script.
    static const QRegularExpression letters(QStringLiteral("\\p{L}"));
    const QSet<QString> allowed{QStringLiteral("Parvello")};
    QStringList literals;
    int scanned = 0;
    QDirIterator it(QStringLiteral(PARVELLO_SOURCE_DIR "/src"), {QStringLiteral("*.cpp"), QStringLiteral("*.h")},
                    QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        QVERIFY(file.open(QIODevice::ReadOnly));
        ++scanned;
        // Each file is scanned line by line so that each hit can be reported as file:line, using n
        // + 1 because lines are counted from one.
        const QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
        for (int n = 0; n < lines.size(); ++n) {
            auto matches = shown.globalMatch(lines.at(n));
            while (matches.hasNext()) {
                const QString text = matches.next().captured(2);
                // Style sheets and resource paths are not texts.
                if (!text.contains(letters) || allowed.contains(text) || text.startsWith(u':')
                    || text.contains(u'{') || text.contains(QLatin1String("color:")))
                    continue;
                literals.append(QFileInfo(file.fileName()).fileName() + u':' + QString::number(n + 1) + u' ' + text);
            }
        }
    }
    // More than fifty scanned files shows that the source directory was really found before an
    // empty result is trusted.
    QVERIFY(scanned > 50);
    QVERIFY2(literals.isEmpty(), qPrintable(QStringLiteral("texts not looked up: ") + literals.join(u", ")));
}

// QTEST_GUILESS_MAIN runs without a GUI application; these tests read only files, settings and
// QLocale.
QTEST_GUILESS_MAIN(TestTranslationController)
#include "tst_translationcontroller.moc"
