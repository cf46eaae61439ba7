// An indeterminate circular progress indicator in the theme's primary colour.
#pragma once

#include <QTimer>
#include <QWidget>

class Spinner final : public QWidget
{
    Q_OBJECT

public:
    // diameter and line width in logical pixels; step in degrees per tick.
    Spinner(int diameter, qreal lineWidth, int step, QWidget *parent = nullptr);

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QTimer _timer;
    qreal _lineWidth;
    int _step;
    int _angle = 0;
};
