#include "components/spinner.h"

#include "controllers/themecontroller.h"

#include <QPainter>

Spinner::Spinner(int diameter, qreal lineWidth, int step, QWidget *parent)
    : QWidget(parent)
    , _lineWidth(lineWidth)
    , _step(step)
{
    setFixedSize(diameter, diameter);
    // 20 frames a second: smooth for a small spinner, and each frame costs
    // a repaint of the window's backing store region.
    _timer.setInterval(50);
    connect(&_timer, &QTimer::timeout, this, [this] {
        _angle = (_angle + _step) % 360;
        update();
    });
}

void Spinner::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    _timer.start();
}

void Spinner::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    _timer.stop();
}

void Spinner::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(ThemeController::activeColors().primary, _lineWidth, Qt::SolidLine, Qt::RoundCap));
    const qreal inset = _lineWidth / 2 + 1;
    painter.drawArc(QRectF(rect()).adjusted(inset, inset, -inset, -inset), -_angle * 16, 270 * 16);
}
