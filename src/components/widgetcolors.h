// Colours given to single widgets through their palettes. A style sheet
// would do the same, but it puts the widget and everything inside it under
// the style-sheet style, which polishes, measures and draws every control
// more slowly (a tenth of start-up when the panels had sheets).
#pragma once

class QColor;
class QWidget;

namespace WidgetColors {

// The widget's text colour: what a style sheet's "color" sets.
void setText(QWidget *widget, const QColor &color);
// A plain widget filled with one colour (a line, a bar).
void setFill(QWidget *widget, const QColor &color);

} // namespace WidgetColors
