/*
 * Builds the app settings page's widgets and keeps them in step with AppSettingsPageState. Changes
 * to the two switches and two drop-downs go straight to the state's setters. The state's changed
 * signal comes back through refresh, which rewrites every text from the translations and sets each
 * control from the state, so switching the language relabels the page at once. A theme change
 * repaints the colours and icons through applyColors, which also ends in refresh. The rows must
 * exist before applyColors first runs, since it draws into each row's icon label.
 */
#include "screens/settings/appsettingspage.h"

#include "components/icons.h"
#include "components/toggleswitch.h"
#include "controllers/themecontroller.h"
#include "screens/settings/settingsstyle.h"
#include "utils/apptranslations.h"
#include "utils/dependencycontainer.h"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

AppSettingsPage::AppSettingsPage(QWidget *parent)
    : QWidget(parent)
    , _state(new AppSettingsPageState(this))
    , _title(SettingsStyle::heading(QString(), this, 1.5, true))
    , _section(SettingsStyle::heading(QString(), this, 1.1, true))
    , _startMax(new ToggleSwitch(this))
    , _dark(new ToggleSwitch(this))
    , _schemes(new QComboBox(this))
    , _languages(new QComboBox(this))
    , _layout(new QVBoxLayout(this))
{
    setObjectName(QStringLiteral("appSettingsPage"));
    _layout->setContentsMargins(28, 24, 28, 20);
    _layout->setSpacing(10);
    _layout->addWidget(_title);
    _layout->addSpacing(6);
    _layout->addWidget(_section);

    // The widget pointers start null and are filled in by addRow. The order here is the order of
    // the rows on the page, and the indices used below depend on it: 0 is start maximised and 1 is
    // dark mode.
    _rows = {
        {nullptr, nullptr, nullptr, "maximize", "settings.general.appearance.startMaxWindow",
         "settings.general.appearance.startMaxWindowSubtitle"},
        {nullptr, nullptr, nullptr, "dark_mode", "settings.general.appearance.darkModetitle",
         "settings.general.appearance.darkModesubtitle"},
        {nullptr, nullptr, nullptr, "palette", "settings.general.appearance.theme",
         "settings.general.appearance.theme_subtitle"},
        {nullptr, nullptr, nullptr, "language", "settings.general.language.title", "settings.general.language.subtitle"},
    };
    for (const QString &scheme : AppSettingsPageState::schemes())
        _schemes->addItem(scheme, scheme);
    _schemes->setMaxVisibleItems(14);
    _schemes->setMinimumWidth(180);
    _languages->setMinimumWidth(220);
    addRow(_rows[0], _startMax);
    addRow(_rows[1], _dark);
    addRow(_rows[2], _schemes);
    addRow(_rows[3], _languages);
    auto *divider = new QFrame(this);
    divider->setObjectName(QStringLiteral("appSettingsDivider"));
    divider->setFixedHeight(1);
    _layout->addSpacing(6);
    _layout->addWidget(divider);
    _layout->addStretch(1);

    connect(_startMax, &ToggleSwitch::clicked, this, [this](bool on) { _state->setStartMaximized(on); });
    connect(_dark, &ToggleSwitch::clicked, this, [this](bool on) { _state->setDarkMode(on); });
    // activated fires only when the user picks an entry, not on the setCurrentIndex calls in
    // refresh, so a redraw never writes the scheme or language back to the state.
    connect(_schemes, qOverload<int>(&QComboBox::activated), this,
            [this](int index) { _state->setScheme(_schemes->itemData(index).toString()); });
    connect(_languages, qOverload<int>(&QComboBox::activated), this,
            [this](int index) { _state->changeLocale(_languages->itemData(index).toString()); });
    connect(_state, &AppSettingsPageState::changed, this, &AppSettingsPage::refresh);
    if (auto *theme = DependencyContainer::find<ThemeController>())
        connect(theme, &ThemeController::themeChanged, this, &AppSettingsPage::applyColors);
    applyColors();
}

// Lays out one row frame: the icon, then the title above a wrapping subtitle that takes the spare
// width, then the control, vertically centred at the right. The control is moved into the frame.
// The title becomes the control's buddy, so the label's mnemonic focuses the control.
QWidget *AppSettingsPage::addRow(Row &row, QWidget *control)
{
    auto *line = new QFrame(this);
    line->setObjectName(QStringLiteral("settingsRow"));
    auto *layout = new QHBoxLayout(line);
    layout->setContentsMargins(4, 8, 4, 8);
    layout->setSpacing(16);
    row.icon = new QLabel(line);
    layout->addWidget(row.icon);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    row.title = new QLabel(line);
    QFont font = row.title->font();
    font.setWeight(QFont::DemiBold);
    row.title->setFont(font);
    row.title->setBuddy(control);
    row.subtitle = new QLabel(line);
    row.subtitle->setObjectName(QStringLiteral("subtitle"));
    row.subtitle->setWordWrap(true);
    texts->addWidget(row.title);
    texts->addWidget(row.subtitle);
    layout->addLayout(texts, 1);
    control->setParent(line);
    layout->addWidget(control, 0, Qt::AlignVCenter);
    _layout->addWidget(line);
    return line;
}

QString AppSettingsPage::titleText() const
{
    return _title->text();
}

void AppSettingsPage::applyColors()
{
    const ColorScheme c = ThemeController::activeColors();
    setStyleSheet(SettingsStyle::formSheet()
                  + QStringLiteral("#appSettingsDivider { background: %1; }").arg(c.outlineVariant.name()));
    // Each icon is drawn at 24 pixels in the current on-surface-variant colour and at the screen's
    // device pixel ratio, so it has to be drawn again on every theme change.
    for (const Row &row : _rows)
        row.icon->setPixmap(Icons::pixmap(QLatin1String(row.iconName), c.onSurfaceVariant, 24, devicePixelRatioF()));
    refresh();
}

void AppSettingsPage::refresh()
{
    _title->setText(AppTranslations::tr(QStringLiteral("settings.general.title")));
    _section->setText(AppTranslations::tr(QStringLiteral("settings.general.appearance.title")));
    for (const Row &row : _rows) {
        row.title->setText(AppTranslations::tr(QLatin1String(row.titleKey)));
        row.subtitle->setText(AppTranslations::tr(QLatin1String(row.subtitleKey)));
    }
    // The accessible names are copied from the translated titles, so they follow the language too.
    _startMax->setChecked(_state->startMaximized());
    _startMax->setAccessibleName(_rows[0].title->text());
    _dark->setChecked(_state->isDarkMode());
    _dark->setAccessibleName(_rows[1].title->text());
    _dark->update();
    _startMax->update();

    // schemes() leaves out "custom". When that is the current scheme, findData returns -1 and the
    // box shows no selection.
    const int scheme = _schemes->findData(_state->currentScheme());
    if (scheme != _schemes->currentIndex())
        _schemes->setCurrentIndex(scheme);

    // The language list is rebuilt on every refresh because the state names each language in the
    // current language. The blocker stops the clearing and refilling from emitting the box's index
    // signals.
    const QSignalBlocker block(_languages);
    _languages->clear();
    for (const LanguageEntry &l : _state->languages())
        _languages->addItem(l.flag + u' ' + l.name, l.code);
    _languages->setCurrentIndex(_languages->findData(_state->currentLocale()));
}
