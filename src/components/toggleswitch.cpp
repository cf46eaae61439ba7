/*
 * Draws a two-state switch from the active theme colours on every repaint, so a theme change shows
 * at the next paint. The widget is fixed at its size hint, is checkable and takes keyboard focus,
 * and any click inside its rectangle toggles it.
 */
#include "components/toggleswitch.h"

#include "controllers/themecontroller.h"

#include <QPainter>
#include <QPainterPath>

ToggleSwitch::ToggleSwitch(QWidget *parent)
    : QAbstractButton(parent)
{
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setFixedSize(sizeHint());
}

QSize ToggleSwitch::sizeHint() const
{
    return {48, 28};
}

bool ToggleSwitch::hitButton(const QPoint &pos) const
{
    return rect().contains(pos);
}

void ToggleSwitch::paintEvent(QPaintEvent *)
{
    const ColorScheme c = ThemeController::activeColors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // At the fixed 48×28 size the track is 44×24 at (2,2) with radius 12, so the thumb centre sits
    // at x 34 when on and x 14 when off, at y 14. The on thumb is 16 across and the off thumb 12.
    const QRectF track = QRectF(rect()).adjusted(2, 2, -2, -2);
    const qreal radius = track.height() / 2;
    const bool on = isChecked();
    QColor trackColor = on ? c.primary : c.surfaceContainerHighest;
    QColor thumbColor = on ? c.onPrimary : c.outline;
    if (!isEnabled()) {
        trackColor.setAlphaF(0.38f);
        thumbColor.setAlphaF(0.38f);
    }
    p.setPen(on ? Qt::NoPen : QPen(c.outline, 1.5));
    p.setBrush(trackColor);
    p.drawRoundedRect(track, radius, radius);
    const qreal thumb = on ? track.height() - 8 : track.height() - 12;
    const qreal cx = on ? track.right() - radius : track.left() + radius;
    p.setPen(Qt::NoPen);
    p.setBrush(thumbColor);
    p.drawEllipse(QPointF(cx, track.center().y()), thumb / 2, thumb / 2);
    if (hasFocus()) {
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(c.primary, 1.5, Qt::DotLine));
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius + 2, radius + 2);
    }
}
