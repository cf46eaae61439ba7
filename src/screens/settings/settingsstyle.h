// Style sheets and small builders shared by the settings dialog, its pages
// and their dialogs, all in the current theme's colours.
#pragma once

#include <QColor>
#include <QString>

class QDialog;
class QLabel;
class QToolButton;
class QWidget;

namespace SettingsStyle {

// Filled button (primary colours unless given).
QString filledButton();
QString filledButton(const QColor &background, const QColor &foreground);
// Text-only button in the primary colour.
QString textButton();
// Text fields, drop-downs and labels of a form.
QString formSheet();
// A dialog window in the theme's colours with the form style.
void styleDialog(QDialog *dialog);

// A label with a larger (scale) and optionally bold font.
QLabel *heading(const QString &text, QWidget *parent, qreal scale = 1.35, bool bold = false);
// A flat square icon button of the given size with a pointing-hand cursor.
QToolButton *iconButton(QWidget *parent, int size = 32);

} // namespace SettingsStyle
