// An indeterminate circular progress indicator in the theme's primary colour.
// It turns on the shared AnimationClock while it is shown.
#pragma once

#include <QWidget>

class Spinner final : public QWidget
{
    Q_OBJECT

public:
    // diameter and line width in logical pixels; step in degrees per
    // animation frame (AnimationClock::frameMs).
    Spinner(int diameter, qreal lineWidth, int step, QWidget *parent = nullptr);
    ~Spinner() override;

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    qreal _lineWidth;
    int _step;
};
