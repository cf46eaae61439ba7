/*
 * Builds the start-up screen as one vertical column: icon, title, subtitle and spinner above, then
 * the offline hint and continue button (both hidden until setOfferContinue shows them), then the
 * status line at the bottom. Colours and texts come from the theme and translation controllers
 * when the dependency container has them, and are set again on theme, palette or locale changes.
 * The continue button and an unmodified Return or Enter both emit continueRequested.
 */
#include "screens/home/loadingscreen.h"

#include "components/spinner.h"
#include "controllers/themecontroller.h"
#include "controllers/translationcontroller.h"
#include "utils/apptranslations.h"
#include "utils/dependencycontainer.h"

#include <QEvent>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

LoadingScreen::LoadingScreen(QWidget *parent)
    : QWidget(parent)
    , _icon(new QLabel(this))
    , _title(new QLabel(QStringLiteral("Parvello"), this))
    , _subtitle(new QLabel(this))
    , _spinner(new Spinner(36, 3.5, 6, this))
    , _status(new QLabel(this))
    , _offlineHint(new QLabel(this))
    , _continue(new QPushButton(this))
{
    setObjectName(QStringLiteral("loadingScreen"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    // Spare height is split 3:4 by this stretch and the one below the button, so the block sits
    // above the middle: with 140 spare pixels, 60 go above and 80 below.
    layout->addStretch(3);
    _icon->setPixmap(QIcon(QStringLiteral(":/assets/icons/parvello.svg")).pixmap(96, 96));
    _icon->setAlignment(Qt::AlignCenter);
    layout->addWidget(_icon);
    layout->addSpacing(16);

    QFont titleFont = _title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 2.4);
    titleFont.setBold(true);
    _title->setFont(titleFont);
    _title->setAlignment(Qt::AlignCenter);
    layout->addWidget(_title);
    _subtitle->setAlignment(Qt::AlignCenter);
    layout->addWidget(_subtitle);
    layout->addSpacing(28);
    layout->addWidget(_spinner, 0, Qt::AlignHCenter);
    layout->addSpacing(20);

    _offlineHint->setAlignment(Qt::AlignCenter);
    _offlineHint->setWordWrap(true);
    _offlineHint->hide();
    layout->addWidget(_offlineHint);
    layout->addSpacing(10);
    // offersContinue reads this button's hidden flag, so hiding it here makes offersContinue false
    // until setOfferContinue(true).
    _continue->hide();
    _continue->setCursor(Qt::PointingHandCursor);
    connect(_continue, &QPushButton::clicked, this, &LoadingScreen::continueRequested);
    layout->addWidget(_continue, 0, Qt::AlignHCenter);
    layout->addStretch(4);

    _status->setAlignment(Qt::AlignCenter);
    _status->setWordWrap(true);
    _status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(_status);

    // Without a theme controller nothing is connected and applyColors returns early, leaving the
    // default palette colours.
    if (auto *theme = DependencyContainer::find<ThemeController>())
        connect(theme, &ThemeController::themeChanged, this, &LoadingScreen::applyColors);
    if (auto *translations = DependencyContainer::find<TranslationController>())
        connect(translations, &TranslationController::currentLocaleChanged, this, &LoadingScreen::retranslate);
    // Run once here so colours and texts exist before any signal arrives.
    applyColors();
    retranslate();
}

void LoadingScreen::setStatusText(const QString &text)
{
    _status->setText(text);
}

QString LoadingScreen::statusText() const
{
    return _status->text();
}

void LoadingScreen::setOfferContinue(bool offer)
{
    // Read before the visibility changes, so focus moves only when the offer goes from hidden to
    // shown; repeated calls with true leave the focus where the user put it.
    const bool wasOffered = offersContinue();
    _offlineHint->setVisible(offer);
    _continue->setVisible(offer);
    // The button is the only thing to do on this screen, so it takes the
    // keyboard as soon as it appears.
    if (offer && !wasOffered)
        _continue->setFocus(Qt::OtherFocusReason);
}

bool LoadingScreen::offersContinue() const
{
    // isHidden looks only at the button's own flag, unlike isVisible, which is false while the
    // screen itself is not shown; the answer is therefore right before the screen appears.
    return !_continue->isHidden();
}

void LoadingScreen::retranslate()
{
    _subtitle->setText(AppTranslations::tr(QStringLiteral("homepage.loading.subtitle")));
    _offlineHint->setText(AppTranslations::tr(QStringLiteral("homepage.loading.offline_hint")));
    _continue->setText(AppTranslations::tr(QStringLiteral("homepage.loading.continue_offline")));
}

void LoadingScreen::keyPressEvent(QKeyEvent *event)
{
    // A button outside a dialog only answers Space; Return and Enter are
    // what people press on a screen with a single action.
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // With any modifier held, the key goes on to QWidget's handler.
    if (enter && offersContinue() && event->modifiers() == Qt::NoModifier) {
        emit continueRequested();
        return;
    }
    QWidget::keyPressEvent(event);
}

void LoadingScreen::changeEvent(QEvent *event)
{
    // The style sheets fix their colours when set, so a palette change must rebuild them.
    if (event->type() == QEvent::PaletteChange)
        applyColors();
    QWidget::changeEvent(event);
}

void LoadingScreen::applyColors()
{
    const auto *theme = DependencyContainer::find<ThemeController>();
    if (!theme)
        return;
    const ColorScheme &c = theme->colors();
    _title->setStyleSheet(QStringLiteral("color: %1;").arg(c.onSurface.name()));
    _subtitle->setStyleSheet(QStringLiteral("color: %1;").arg(c.onSurfaceVariant.name()));
    _status->setStyleSheet(QStringLiteral("color: %1;").arg(c.outline.name()));
    _offlineHint->setStyleSheet(QStringLiteral("color: %1;").arg(c.onSurfaceVariant.name()));
    // On focus the 2px border takes 2px from the padding (8px 22px becomes 6px 20px), so the
    // button keeps its size; hover uses the primary colour 12% lighter.
    _continue->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 16px;"
                                            " padding: 8px 22px; font-weight: 600; }"
                                            "QPushButton:hover { background: %3; }"
                                            "QPushButton:focus { border: 2px solid %4; padding: 6px 20px; }")
                                 .arg(c.primary.name(), c.onPrimary.name(), c.primary.lighter(112).name(),
                                      c.onPrimaryContainer.name()));
}
