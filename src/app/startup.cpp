#include "app/startup.h"

#include "app/myapp.h"
#include "controllers/themecontroller.h"
#include "controllers/translationcontroller.h"
#include "markdown/view/highlightplugin.h"
#include "markdown/view/mathplugin.h"
#include "utils/dependencycontainer.h"
#include "utils/encryptionutil.h"

#include <QFontDatabase>
#include <QThread>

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
    // The first frame needs the system's font list (fontconfig reads its
    // configuration and caches) and the stored model list needs OpenSSL's
    // cipher: both are loaded on another core while this one builds the
    // window. The UI thread waits for them only if it gets there first
    // (both are thread-safe and shared by every thread).
    runtime.warmUp.reset(QThread::create([] {
        QFontDatabase::families();
        EncryptionUtil::loadCipher();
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
    return runtime;
}
