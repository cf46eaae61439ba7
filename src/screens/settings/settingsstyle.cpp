/*
 * Builds Qt style-sheet strings and small preset widgets for the settings screens. Each sheet
 * reads ThemeController::activeColors at call time, so a widget takes up a new theme only when its
 * sheet is built again. formSheet styles the shared form controls and labels, and styleDialog
 * prepends a dialog background to it.
 */
#include "screens/settings/settingsstyle.h"

#include "controllers/themecontroller.h"

#include <QDialog>
#include <QLabel>
#include <QToolButton>

namespace SettingsStyle {

// The focus ring takes %5, the theme's onSurface colour, while %3 and %4 give the disabled state
// its background and text.
QString filledButton(const QColor &background, const QColor &foreground)
{
    const ColorScheme c = ThemeController::activeColors();
    // The focus ring is a border that is always there, transparent without
    // focus, so that focusing never changes the button's size.
    return QStringLiteral("QPushButton { background: %1; color: %2; border: 2px solid transparent; border-radius: 16px;"
                          " padding: 6px 18px; font-weight: 600; }"
                          "QPushButton:focus { border-color: %5; }"
                          "QPushButton:disabled { background: %3; color: %4; }")
        .arg(background.name(), foreground.name(), c.surfaceContainerHighest.name(), c.outline.name(),
             c.onSurface.name());
}

QString filledButton()
{
    const ColorScheme c = ThemeController::activeColors();
    return filledButton(c.primary, c.onPrimary);
}

// Hover and focus share one background, so keyboard focus looks like hover.
QString textButton()
{
    const ColorScheme c = ThemeController::activeColors();
    return QStringLiteral("QPushButton { background: transparent; color: %1; border: none; border-radius: 16px;"
                          " padding: 8px 16px; font-weight: 600; }"
                          "QPushButton:hover, QPushButton:focus { background: %2; }")
        .arg(c.primary.name(), c.surfaceContainerHighest.name());
}

QString formSheet()
{
    const ColorScheme c = ThemeController::activeColors();
    // The error border applies only to line edits whose dynamic error property is "true". Labels
    // named fieldError get the error colour, and those named fieldHint or subtitle get
    // onSurfaceVariant instead of onSurface.
    return QStringLiteral("QLineEdit, QComboBox, QPlainTextEdit { padding: 6px 8px; border: 1px solid %1;"
                          " border-radius: 6px; background: %2; color: %3; }"
                          "QLineEdit:focus, QComboBox:focus, QPlainTextEdit:focus { border: 2px solid %4; }"
                          "QLineEdit[error=\"true\"] { border: 2px solid %5; }"
                          "QLabel { color: %3; }"
                          "QLabel#fieldError { color: %5; }"
                          "QLabel#fieldHint, QLabel#subtitle { color: %6; }")
        .arg(c.outline.name(), c.surfaceContainerHighest.name(), c.onSurface.name(), c.primary.name(), c.error.name(),
             c.onSurfaceVariant.name());
}

void styleDialog(QDialog *dialog)
{
    const ColorScheme c = ThemeController::activeColors();
    dialog->setStyleSheet(QStringLiteral("QDialog { background: %1; }").arg(c.surfaceContainerHigh.name()) + formSheet());
}

// Scales the label's inherited point size: a 10-point font with scale 1.5 becomes 15 points.
QLabel *heading(const QString &text, QWidget *parent, qreal scale, bool bold)
{
    auto *label = new QLabel(text, parent);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * scale);
    font.setBold(bold);
    label->setFont(font);
    return label;
}

QToolButton *iconButton(QWidget *parent, int size)
{
    auto *button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setFixedSize(size, size);
    // The icon fills five eighths of the side, with integer division: 44 gives 27 pixels and 40
    // gives 25.
    button->setIconSize(QSize(size * 5 / 8, size * 5 / 8));
    return button;
}

} // namespace SettingsStyle
