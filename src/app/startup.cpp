#include "app/startup.h"

#include "app/myapp.h"
#include "controllers/themecontroller.h"
#include "controllers/translationcontroller.h"
#include "markdown/view/highlightplugin.h"
#include "markdown/view/mathplugin.h"
#include "utils/dependencycontainer.h"

AppRuntime::AppRuntime() = default;
AppRuntime::~AppRuntime() = default;
AppRuntime::AppRuntime(AppRuntime &&) noexcept = default;
AppRuntime &AppRuntime::operator=(AppRuntime &&) noexcept = default;

AppRuntime startApplication(StartupAccount *account)
{
    AppRuntime runtime;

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
