/*
 * Shows an image as an overlay child that covers its window, and it deletes itself when closed. An
 * event filter on the parent keeps the overlay's geometry equal to the window's rect. imageRect()
 * fits the image, applies the zoom and the drag offset, and both painting and hit-testing use it.
 * The mouse handlers share _dragging and _moved, so that a drag never ends in a close.
 */
#include "markdown/view/imageviewer.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

ImageViewer *ImageViewer::show(QWidget *window, const QImage &image)
{
    auto *viewer = new ImageViewer(window, image);
    // Qualified because the static show() hides QWidget::show().
    viewer->QWidget::show();
    viewer->raise();
    viewer->setFocus();
    return viewer;
}

ImageViewer::ImageViewer(QWidget *window, const QImage &image)
    : QWidget(window), _image(image)
{
    // Closing deletes the viewer, so the pointer returned by show() is not valid after a close.
    setAttribute(Qt::WA_DeleteOnClose);
    setFocusPolicy(Qt::StrongFocus);
    setGeometry(window->rect());
    window->installEventFilter(this);
}

bool ImageViewer::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        setGeometry(parentWidget()->rect());
    return QWidget::eventFilter(watched, event);
}

QRectF ImageViewer::imageRect() const
{
    QSizeF size = _image.deviceIndependentSize();
    const QSizeF room = QSizeF(width() * 0.9, (height() - 88) * 0.9);
    // Only shrinks, never enlarges. In a 1000×800 viewer the room is 900×640.8, so a 2000×1000
    // image becomes 900×450 before zoom.
    if (size.width() > room.width() || size.height() > room.height())
        size.scale(room, Qt::KeepAspectRatio);
    size *= _zoom;
    const QPointF centre = QPointF(width() / 2.0, (height() - 88) / 2.0 + 8) + _offset;
    return QRectF(centre.x() - size.width() / 2, centre.y() - size.height() / 2, size.width(), size.height());
}

QRectF ImageViewer::closeRect() const
{
    return QRectF(width() / 2.0 - 20, height() - 24 - 40, 40, 40);
}

void ImageViewer::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.fillRect(rect(), QColor(0, 0, 0, 77));
    painter.drawImage(imageRect(), _image);
    const QRectF close = closeRect();
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(255, 255, 255, 51));
    painter.drawEllipse(close);
    painter.setPen(QPen(QColor(0x9E, 0x9E, 0x9E), 2, Qt::SolidLine, Qt::RoundCap));
    const QPointF c = close.center();
    painter.drawLine(c + QPointF(-7, -7), c + QPointF(7, 7));
    painter.drawLine(c + QPointF(-7, 7), c + QPointF(7, -7));
}

void ImageViewer::mousePressEvent(QMouseEvent *event)
{
    _dragFrom = event->position();
    // A drag starts only on the image; a press anywhere else leaves _dragging false.
    _dragging = imageRect().contains(event->position());
    _moved = false;
}

void ImageViewer::mouseMoveEvent(QMouseEvent *event)
{
    if (!_dragging)
        return;
    const QPointF delta = event->position() - _dragFrom;
    // More than 3 px of movement counts as a drag, so the release will not close.
    if (delta.manhattanLength() > 3)
        _moved = true;
    _offset += delta;
    _dragFrom = event->position();
    update();
}

void ImageViewer::mouseReleaseEvent(QMouseEvent *event)
{
    const bool onImage = _dragging;
    _dragging = false;
    if (_moved)
        return;
    // A still click closes on the close button or anywhere off the image.
    if (closeRect().contains(event->position()) || !onImage)
        close();
}

void ImageViewer::wheelEvent(QWheelEvent *event)
{
    // One notch (120) gives a factor of 1.2; the zoom stays between 0.2 and 10.
    const double steps = event->angleDelta().y() / 120.0;
    _zoom = std::clamp(_zoom * std::pow(1.2, steps), 0.2, 10.0);
    update();
}

void ImageViewer::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape)
        close();
    else
        QWidget::keyPressEvent(event);
}
