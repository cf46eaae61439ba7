/*
 * Sets one widget's text or fill colour by changing a copy of its own palette and assigning it
 * back, which leaves the application palette alone.
 */
#include "components/widgetcolors.h"

#include <QColor>
#include <QPalette>
#include <QWidget>

namespace WidgetColors {

void setText(QWidget *widget, const QColor &color)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
}

void setFill(QWidget *widget, const QColor &color)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, color);
    widget->setPalette(palette);
    widget->setAutoFillBackground(true);
}

} // namespace WidgetColors
