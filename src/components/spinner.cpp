/*
 * Draws a turning three-quarter arc whose angle comes from the shared animation clock, joining the
 * clock while shown and leaving it when hidden or destroyed.
 */
#include "components/spinner.h"

#include "components/animationclock.h"
#include "controllers/themecontroller.h"

#include <QPainter>

Spinner::Spinner(int diameter, qreal lineWidth, int step, QWidget *parent)
    : QWidget(parent)
    , _lineWidth(lineWidth)
    , _step(step)
{
    setFixedSize(diameter, diameter);
}

Spinner::~Spinner()
{
    AnimationClock::instance().remove(this);
}

void Spinner::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    AnimationClock::instance().add(this);
}

void Spinner::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    AnimationClock::instance().remove(this);
}

void Spinner::paintEvent(QPaintEvent *)
{
    // The angle follows the clock, so the speed is the same however often
    // the spinner happens to be painted.
    const qint64 frames = AnimationClock::instance().elapsedMs() / AnimationClock::frameMs;
    // For example, step 30 after 1000 ms gives 20 frames, 600 degrees, angle 240.
    const int angle = static_cast<int>((frames * _step) % 360);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(ThemeController::activeColors().primary, _lineWidth, Qt::SolidLine, Qt::RoundCap));
    // Half the pen width plus one pixel keeps the round-capped stroke inside the widget.
    const qreal inset = _lineWidth / 2 + 1;
    // Angles are in sixteenths of a degree; the 270-degree sweep leaves a quarter gap.
    painter.drawArc(QRectF(rect()).adjusted(inset, inset, -inset, -inset), -angle * 16, 270 * 16);
}
