#include "screens/home/homepage.h"

#include "controllers/themecontroller.h"
#include "controllers/translationcontroller.h"
#include "utils/apptranslations.h"
#include "utils/commonutil.h"
#include "utils/dependencycontainer.h"

#include <QEvent>
#include <QIcon>
#include <QLabel>
#include <QVBoxLayout>

HomePage::HomePage(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("homePage"));
    auto *layout = new QVBoxLayout(this);
    layout->addStretch(1);

    _icon = new QLabel(this);
    _icon->setPixmap(QIcon(QStringLiteral(":/assets/icons/parvello.svg")).pixmap(96, 96));
    _icon->setAlignment(Qt::AlignCenter);
    layout->addWidget(_icon);

    _title = new QLabel(QStringLiteral("Parvello"), this);
    _title->setAlignment(Qt::AlignCenter);
    QFont titleFont = _title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 2.2);
    titleFont.setWeight(QFont::DemiBold);
    _title->setFont(titleFont);
    layout->addWidget(_title);

    _subtitle = new QLabel(QStringLiteral("Your AI Chat Assistant"), this);
    _subtitle->setAlignment(Qt::AlignCenter);
    layout->addWidget(_subtitle);

    _version = new QLabel(this);
    _version->setAlignment(Qt::AlignCenter);
    layout->addSpacing(12);
    layout->addWidget(_version);
    layout->addStretch(1);

    if (auto *translations = DependencyContainer::find<TranslationController>())
        connect(translations, &TranslationController::currentLocaleChanged, this, &HomePage::retranslate);
    retranslate();

    if (auto *theme = DependencyContainer::find<ThemeController>())
        connect(theme, &ThemeController::themeChanged, this, &HomePage::applyColors);
    applyColors();
}

void HomePage::retranslate()
{
    _version->setText(AppTranslations::tr(QStringLiteral("settings.about.version")) + u' '
                      + CommonUtil::getAppVersion());
}

void HomePage::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::PaletteChange)
        applyColors();
    QWidget::changeEvent(event);
}

void HomePage::applyColors()
{
    const auto *theme = DependencyContainer::find<ThemeController>();
    if (!theme)
        return;
    const ColorScheme &c = theme->colors();
    _title->setStyleSheet(QStringLiteral("color: %1;").arg(c.primary.name()));
    _subtitle->setStyleSheet(QStringLiteral("color: %1;").arg(c.onSurfaceVariant.name()));
    _version->setStyleSheet(QStringLiteral("color: %1;").arg(c.outline.name()));
}
