// Theme controller and generator: restoring and saving the choices, scheme
// fallback, live application of changes, and the quality of every palette.
#include "controllers/themecontroller.h"
#include "testsupport.h"
#include "utils/appsetting.h"

#include <QGuiApplication>
#include <QSignalSpy>
#include <QTest>

#include <cmath>

namespace {

// Relative luminance of an sRGB colour, from 0 for black to 1 for white: each channel is
// linearised, then weighted towards green. White gives 0.2126 + 0.7152 + 0.0722 = 1; grey #333333
// (channel 0.2) linearises to about 0.033, which the dark-mode check below counts as dark.
double luminance(const QColor &c)
{
    // Below 0.04045 the curve is a straight line, so a channel of 0.02 becomes 0.02 / 12.92, about
    // 0.0015; above it the power curve applies.
    const auto lin = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
}

double contrast(const QColor &a, const QColor &b)
{
    const double la = luminance(a), lb = luminance(b);
    // The lighter luminance goes on top whatever the argument order, and the 0.05 offsets keep the
    // ratio finite. Values run from 1 for equal luminance to 21 for white on black (1.05 / 0.05).
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

} // namespace

class TestThemeController final : public QObject
{
    Q_OBJECT

private slots:
    // initTestCase runs once before all tests and init before each one, so every test starts from
    // what resetPreferences leaves; firstStartIsLightGreen expects no theme keys to be stored at
    // that point.
    void initTestCase() { ParvelloTest::isolate(); }
    void init() { ParvelloTest::resetPreferences(); }

    void schemeListInDisplayOrder();
    void firstStartIsLightGreen();
    void storedChoicesAreRestored_data();
    void storedChoicesAreRestored();
    void toggleTwiceReturnsToLight();
    void schemeChangeInDarkModeAppliesAtOnce();
    void everySchemeIsReadableAndDistinct();
    void rolesByName();
};

void TestThemeController::schemeListInDisplayOrder()
{
    // The names are split on single spaces, so the literal must keep exactly one space between
    // names, or empty entries would appear in the list.
    const QStringList expected = QStringLiteral(
        "material materialHc blue indigo hippieBlue aquaBlue brandBlue deepBlue sakura mandyRed red redWine "
        "purpleBrown green money jungle greyLaw wasabi gold mango amber vesuviusBurn deepPurple ebonyClay barossa "
        "shark bigStone damask bahamaBlue mallardGreen espresso outerSpace blueWhale sanJuanBlue rosewood "
        "blumineBlue quillDash materialBaseline verdunHemlock dellGenoa redM3 pinkM3 purpleM3 indigoM3 blueM3 "
        "cyanM3 tealM3 greenM3 limeM3 yellowM3 orangeM3 deepOrangeM3 blackWhite greys sepia custom")
                                     .split(u' ');
    // Checking the count of the literal list first catches a name lost to a typo in the string
    // itself, before it is compared with the generator's order.
    QCOMPARE(expected.size(), 56);
    QCOMPARE(ThemeGenerator::schemeNames(), expected);
}

void TestThemeController::firstStartIsLightGreen()
{
    // With nothing stored, construction alone picks light mode and greenM3, and already applies
    // the light surface as the application palette's window colour.
    ThemeController controller;
    QCOMPARE(controller.isDarkMode(), false);
    QCOMPARE(controller.themeMode(), ThemeController::ThemeMode::Light);
    QCOMPARE(controller.currentScheme(), QStringLiteral("greenM3"));
    QCOMPARE(QGuiApplication::palette().color(QPalette::Window), controller.lightTheme().surface);
    // Nothing is written until the user changes something.
    QVERIFY(!AppSetting::isConfigExist(QStringLiteral("theme_scheme")));
    QVERIFY(!AppSetting::isConfigExist(QStringLiteral("dark_mode")));
}

void TestThemeController::storedChoicesAreRestored_data()
{
    // storedDark is a string column so the rows can store spellings such as "TRUE" and "no"; the
    // last two columns are what the controller must end up with.
    QTest::addColumn<QString>("storedScheme");
    QTest::addColumn<QString>("storedDark"); // as the remote configuration would write it
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<bool>("dark");

    QTest::newRow("known scheme, dark") << QStringLiteral("sakura") << QStringLiteral("true")
                                        << QStringLiteral("sakura") << true;
    QTest::newRow("unknown scheme falls back") << QStringLiteral("flutterDash") << QStringLiteral("false")
                                               << QStringLiteral("greenM3") << false;
    QTest::newRow("empty scheme falls back") << QString() << QStringLiteral("TRUE") << QStringLiteral("greenM3") << true;
    QTest::newRow("custom is a scheme") << QStringLiteral("custom") << QStringLiteral("no")
                                        << QStringLiteral("custom") << false;
}

void TestThemeController::storedChoicesAreRestored()
{
    QFETCH(QString, storedScheme);
    QFETCH(QString, storedDark);
    QFETCH(QString, scheme);
    QFETCH(bool, dark);
    // Both values are written as strings before the controller exists, so the constructor alone
    // must read and interpret them.
    AppSetting::setUserStringConfig(QStringLiteral("theme_scheme"), storedScheme);
    AppSetting::setUserStringConfig(QStringLiteral("dark_mode"), storedDark);

    ThemeController controller;
    QCOMPARE(controller.currentScheme(), scheme);
    QCOMPARE(controller.isDarkMode(), dark);
    QCOMPARE(controller.themeMode(), dark ? ThemeController::ThemeMode::Dark : ThemeController::ThemeMode::Light);
    // The generated colours must agree with the mode, not only the mode flag.
    QCOMPARE(controller.colors().dark, dark);
    // A scheme name we don't know is left alone until the user picks one.
    QCOMPARE(AppSetting::getUserStringConfig(QStringLiteral("theme_scheme"), QStringLiteral("<none>")), storedScheme);
}

void TestThemeController::toggleTwiceReturnsToLight()
{
    ThemeController controller;
    // The spy starts before the first toggle, so it counts both toggles, one themeChanged each.
    QSignalSpy spy(&controller, &ThemeController::themeChanged);
    controller.toggleTheme();
    QCOMPARE(controller.themeMode(), ThemeController::ThemeMode::Dark);
    // The default passed is the opposite of the expected value, so a missing key fails the check
    // instead of passing by default; the check below uses true for the same reason.
    QCOMPARE(AppSetting::getUserBoolConfig(QStringLiteral("dark_mode"), false), true);
    QCOMPARE(QGuiApplication::palette().color(QPalette::Window), controller.darkTheme().surface);
    controller.toggleTheme();
    QCOMPARE(controller.isDarkMode(), false);
    QCOMPARE(controller.themeMode(), ThemeController::ThemeMode::Light);
    QCOMPARE(AppSetting::getUserBoolConfig(QStringLiteral("dark_mode"), true), false);
    QCOMPARE(spy.count(), 2);
    // A new controller restores what was saved.
    ThemeController again;
    QCOMPARE(again.isDarkMode(), false);
}

void TestThemeController::schemeChangeInDarkModeAppliesAtOnce()
{
    ThemeController controller;
    controller.toggleTheme();
    // The spy is made after toggleTheme, so only the scheme change is counted.
    QSignalSpy spy(&controller, &ThemeController::themeChanged);
    controller.setScheme(QStringLiteral("red"));
    QCOMPARE(spy.count(), 1);
    QCOMPARE(controller.currentScheme(), QStringLiteral("red"));
    QCOMPARE(AppSetting::getUserStringConfig(QStringLiteral("theme_scheme"), QString()), QStringLiteral("red"));
    // The expected colours are generated separately for red in dark mode; the controller must have
    // applied the dark variant, not the light one, both to its own colours and to the application
    // palette.
    const ColorScheme redDark = ThemeGenerator::generate(QStringLiteral("red"), true);
    QCOMPARE(controller.colors().primary, redDark.primary);
    QCOMPARE(QGuiApplication::palette().color(QPalette::Highlight), redDark.primary);
    QCOMPARE(QGuiApplication::palette().color(QPalette::Window), redDark.surface);

    // An unknown name is ignored: no signal is emitted and the current scheme stays red.
    controller.setScheme(QStringLiteral("notAScheme"));
    QCOMPARE(spy.count(), 1);
    QCOMPARE(controller.currentScheme(), QStringLiteral("red"));
}

void TestThemeController::everySchemeIsReadableAndDistinct()
{
    QList<QColor> lightPrimaries;
    // Every scheme is checked in both modes: all named roles must be valid colours, and each text
    // and background pair must reach its ratio. That is 7 for body text on the surface, 4.5 for
    // text on filled roles and 3 for the primary colour against the surface.
    for (const QString &name : ThemeGenerator::schemeNames()) {
        for (bool dark : {false, true}) {
            const ColorScheme s = ThemeGenerator::generate(name, dark);
            const QString where = name + (dark ? QStringLiteral(" dark") : QStringLiteral(" light"));
            for (const QString &role : ColorScheme::roleNames())
                QVERIFY2(s.role(role).isValid(), qPrintable(where + u' ' + role));
            QVERIFY2(contrast(s.onSurface, s.surface) >= 7.0, qPrintable(where));
            QVERIFY2(contrast(s.onPrimary, s.primary) >= 4.5, qPrintable(where));
            QVERIFY2(contrast(s.onPrimaryContainer, s.primaryContainer) >= 4.5, qPrintable(where));
            QVERIFY2(contrast(s.onErrorContainer, s.errorContainer) >= 4.5, qPrintable(where));
            QVERIFY2(contrast(s.onSurfaceVariant, s.surfaceVariant) >= 4.5, qPrintable(where));
            QVERIFY2(contrast(s.primary, s.surface) >= 3.0, qPrintable(where));
            // Mode and surface brightness must agree: dark schemes need a surface luminance below
            // 0.1, and light ones at least 0.1.
            QVERIFY2(dark == (luminance(s.surface) < 0.1), qPrintable(where));
        }
        // Only light primaries are collected, one per scheme and in schemeNames order, which lets
        // the failure message below name each clashing pair by index.
        lightPrimaries.append(ThemeGenerator::generate(name, false).primary);
    }
    // No two schemes share a primary colour.
    for (int i = 0; i < lightPrimaries.size(); ++i)
        for (int j = i + 1; j < lightPrimaries.size(); ++j)
            QVERIFY2(lightPrimaries[i] != lightPrimaries[j],
                     qPrintable(ThemeGenerator::schemeNames()[i] + u'/' + ThemeGenerator::schemeNames()[j]));
}

void TestThemeController::rolesByName()
{
    const ColorScheme s = ThemeGenerator::generate(QStringLiteral("blue"), false);
    QCOMPARE(s.role(u"primaryContainer"), s.primaryContainer);
    QCOMPARE(s.role(u"onSurfaceVariant"), s.onSurfaceVariant);
    QCOMPARE(s.role(u"errorContainer"), s.errorContainer);
    QVERIFY(!s.role(u"nonsense").isValid());
    // An unknown scheme name generates the same primary as greenM3, which is also the scheme the
    // controller falls back to.
    QCOMPARE(ThemeGenerator::generate(QStringLiteral("unknown"), false).primary,
             ThemeGenerator::generate(QStringLiteral("greenM3"), false).primary);
}

// QTEST_MAIN creates a GUI application, which the palette checks on QGuiApplication need.
QTEST_MAIN(TestThemeController)
#include "tst_themecontroller.moc"
