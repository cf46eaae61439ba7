#include "app/startup.h"

#include "app/myapp.h"
#include "components/icons.h"
#include "controllers/themecontroller.h"
#include "controllers/translationcontroller.h"
#include "markdown/view/highlightplugin.h"
#include "markdown/view/mathplugin.h"
#include "utils/dependencycontainer.h"
#include "utils/encryptionutil.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QTextBoundaryFinder>
#include <QThread>

#include <thread>

#ifdef PARVELLO_HAVE_FONTCONFIG
#include <fontconfig/fontconfig.h>
#endif

namespace {

// The font configuration being read before the QApplication exists; joined
// by the start-up's helper thread before it asks Qt for the fonts (two
// threads reading it at once would both do the whole work), or at exit
// when no window was made.
struct EarlyFonts
{
    std::thread thread;
    ~EarlyFonts()
    {
        if (thread.joinable())
            thread.join();
    }
};
EarlyFonts earlyFonts;

} // namespace

void beginStartupBeforeApplication()
{
#ifdef PARVELLO_HAVE_FONTCONFIG
    // fontconfig parses its configuration files and maps its caches the
    // first time it is used (most of what Qt's font list costs); that need
    // not wait for the QApplication to be made.
    if (!earlyFonts.thread.joinable())
        earlyFonts.thread = std::thread([] { FcInit(); });
#endif
}

void AppRuntime::ThreadJoiner::operator()(QThread *thread) const
{
    thread->wait();
    delete thread;
}

AppRuntime::AppRuntime() = default;
AppRuntime::~AppRuntime() = default;
AppRuntime::AppRuntime(AppRuntime &&) noexcept = default;
AppRuntime &AppRuntime::operator=(AppRuntime &&) noexcept = default;

AppRuntime startApplication(StartupAccount *account)
{
    AppRuntime runtime;
    // The window's first text needs the system's font list (fontconfig
    // reads its configuration and caches) and the first frame its icons
    // (those the last start drew): they are loaded on another core while
    // this one reads the start-up data (the home page does that before it
    // makes its panels) and builds the window. The UI thread waits for one
    // only if it gets there first (the font database is shared by every
    // thread); an icon not ready yet is rendered where it is needed, as
    // without the list. OpenSSL's cipher comes after them: the stored model list
    // has loaded it on the UI thread by then, unless there is none. Last,
    // the word dictionary of Thai line breaking: libthai reads it the first
    // time Thai text is laid out (10-30 ms, once per process, for every
    // thread), which would otherwise stop the window at the first reply (or
    // binary data in a code block) holding Thai.
    const QString iconList = Icons::startListFile();
    runtime.warmUp.reset(QThread::create([iconList] {
        if (earlyFonts.thread.joinable())
            earlyFonts.thread.join();
        QFontDatabase::families();
        // Measuring a text in the window's font also finds that family's
        // styles and its fallback fonts for Latin script (fontconfig sorts
        // every installed font for that), which the font database keeps for
        // all threads. The font engine made here stays with this thread.
        QFontMetricsF(QGuiApplication::font()).horizontalAdvance(QStringLiteral("Parvello"));
        Icons::prepareFromList(iconList);
        EncryptionUtil::loadCipher();
        QTextBoundaryFinder thai(QTextBoundaryFinder::Line, QStringLiteral("\u0e20\u0e32\u0e29\u0e32\u0e44\u0e17\u0e22"));
        while (thai.toNextBoundary() >= 0) {
        }
    }));
    runtime.warmUp->setObjectName(QStringLiteral("startup warm-up"));
    runtime.warmUp->start();

    runtime.translations = std::make_unique<TranslationController>();
    runtime.translations->initTranslations();
    DependencyContainer::put(runtime.translations.get());

    runtime.theme = std::make_unique<ThemeController>();
    DependencyContainer::put(runtime.theme.get());

    Markdown::installMathTypesetter();
    Markdown::installCodeHighlighter();

    runtime.window = std::make_unique<MyApp>(runtime.theme.get(), runtime.translations.get(), account);
    runtime.window->setWindowTitle(QStringLiteral("Parvello"));
    runtime.window->setMinimumSize(minimumWindowSize);
    runtime.window->resize(minimumWindowSize);
    QObject::connect(runtime.window.get(), &MyApp::firstFrameDrawn, [iconList] { Icons::rememberForNextStart(iconList); });
    return runtime;
}
