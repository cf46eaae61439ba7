/*
 * Builds the about page's widgets from AboutPageState's static data and passes the copy and update
 * clicks back to that state. The constructor lays everything out inside a frameless scroll area.
 * The order is heading, icon, name, version, legal line, then a title row and a plain-text body
 * for each section, and finally the update button. The title and body labels are kept in
 * _sectionLabels in display order, which is what sectionTexts reads back. applyColors runs once at
 * the end of construction and again on each theme change, restyling the page and redrawing every
 * icon in the active colours.
 */
#include "screens/settings/aboutpage.h"

#include "components/icons.h"
#include "controllers/themecontroller.h"
#include "screens/settings/settingsstyle.h"
#include "utils/apptranslations.h"
#include "utils/dependencycontainer.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

// The version label gets its text once, here; versionText later reads it back from this label, not
// from the state.
AboutPage::AboutPage(SettingsPageUi *host, QWidget *parent)
    : QWidget(parent)
    , _state(new AboutPageState(host, this))
    , _icon(new QLabel(this))
    , _version(new QLabel(AboutPageState::versionText(), this))
    , _update(new QPushButton(AppTranslations::tr(QStringLiteral("settings.about.check_update")), this))
{
    setObjectName(QStringLiteral("aboutPage"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    // A resizable scroll widget makes the content follow the scroll area's width, so word-wrapped
    // section texts reflow instead of scrolling sideways.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto *content = new QWidget(scroll);
    content->setObjectName(QStringLiteral("aboutContent"));
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(28, 24, 28, 24);
    layout->setSpacing(8);
    layout->addWidget(SettingsStyle::heading(AppTranslations::tr(QStringLiteral("settings.about.title")), content, 1.5, true));
    layout->addSpacing(8);

    _icon->setAlignment(Qt::AlignCenter);
    layout->addWidget(_icon);
    QLabel *name = SettingsStyle::heading(QStringLiteral("Parvello"), content, 1.6, true);
    name->setAlignment(Qt::AlignCenter);
    layout->addWidget(name);
    _version->setAlignment(Qt::AlignCenter);
    _version->setObjectName(QStringLiteral("subtitle"));
    layout->addWidget(_version);
    auto *copyright = new QLabel(AppTranslations::tr(QStringLiteral("settings.about.copyright")), content);
    copyright->setAlignment(Qt::AlignCenter);
    copyright->setObjectName(QStringLiteral("subtitle"));
    copyright->setWordWrap(true);
    layout->addWidget(copyright);
    layout->addSpacing(12);

    // sections() returns a reference to a function-local static list, so the reference stays valid
    // across the loop.
    const QList<AboutSection> &sections = AboutPageState::sections();
    for (int i = 0; i < sections.size(); ++i) {
        const AboutSection &s = sections.at(i);
        auto *titleRow = new QHBoxLayout;
        QLabel *title = SettingsStyle::heading(AppTranslations::tr(s.titleKey), content, 1.1, true);
        titleRow->addWidget(title, 1);
        // Title and body are appended per section, so with five sections _sectionLabels holds ten
        // labels, alternating title and text.
        _sectionLabels.append(title);
        if (s.showCopyButton) {
            // _copy keeps only the most recently created copy button, while each button's
            // connection captures its own section index i.
            _copy = SettingsStyle::iconButton(content, 30);
            _copy->setObjectName(QStringLiteral("copyButton"));
            _copy->setToolTip(AppTranslations::tr(QStringLiteral("settings.about.copy_tooltip")));
            _copy->setAccessibleName(_copy->toolTip());
            _copy->setFocusPolicy(Qt::StrongFocus);
            titleRow->addWidget(_copy);
            // copySection checks the index and the section's flag again, so it ignores any index
            // whose section has no copy button.
            connect(_copy, &QToolButton::clicked, this, [this, i] { _state->copySection(i); });
        }
        layout->addSpacing(6);
        layout->addLayout(titleRow);
        auto *text = new QLabel(AppTranslations::tr(s.contentKey), content);
        text->setWordWrap(true);
        // Plain text keeps translated content from being read as rich text or markup.
        text->setTextFormat(Qt::PlainText);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        layout->addWidget(text);
        _sectionLabels.append(text);
    }
    layout->addSpacing(16);
    _update->setCursor(Qt::PointingHandCursor);
    layout->addWidget(_update, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    scroll->setWidget(content);
    outer->addWidget(scroll);

    connect(_update, &QPushButton::clicked, this, [this] { _state->checkUpdate(); });
    if (auto *theme = DependencyContainer::find<ThemeController>())
        connect(theme, &ThemeController::themeChanged, this, &AboutPage::applyColors);
    applyColors();
}

void AboutPage::applyColors()
{
    const ColorScheme c = ThemeController::activeColors();
    setStyleSheet(QStringLiteral("#aboutContent, QScrollArea { background: transparent; }"
                                 "QLabel#subtitle { color: %1; }")
                      .arg(c.onSurfaceVariant.name()));
    // The pixmap is rendered at the widget's device pixel ratio so it stays sharp on high-density
    // screens, and it is rebuilt on every theme change.
    _icon->setPixmap(QIcon(QStringLiteral(":/assets/icons/parvello.svg")).pixmap(QSize(72, 72), devicePixelRatioF()));
    _update->setStyleSheet(SettingsStyle::filledButton());
    _update->setIcon(Icons::get(QStringLiteral("refresh"), c.onPrimary));
    // _copy stays null when no section asks for a copy button, and this check keeps the icon
    // update from dereferencing it.
    if (_copy)
        _copy->setIcon(Icons::get(QStringLiteral("copy"), c.onSurfaceVariant));
}

QString AboutPage::versionText() const
{
    return _version->text();
}

QStringList AboutPage::sectionTexts() const
{
    QStringList texts;
    for (const QLabel *label : _sectionLabels)
        texts.append(label->text());
    return texts;
}
