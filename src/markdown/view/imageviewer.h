// A full-window viewer for an image of a reply: the image centred over a
// dimmed window, zoomed with the wheel and moved by dragging; the round
// close button at the bottom, a click outside the image or Escape close it.
#pragma once

#include <QImage>
#include <QWidget>

class ImageViewer final : public QWidget
{
    Q_OBJECT

public:
    // Opens over `window` (which keeps showing underneath).
    static ImageViewer *show(QWidget *window, const QImage &image);

    // Where the image is drawn and the round close button, in the viewer's
    // coordinates; the zoom factor (1 = fitted).
    QRectF imageRect() const;
    QRectF closeRect() const;
    double zoom() const { return _zoom; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    ImageViewer(QWidget *window, const QImage &image);

    QImage _image;
    double _zoom = 1.0;
    QPointF _offset;
    QPointF _dragFrom;
    bool _dragging = false;
    bool _moved = false;
};
