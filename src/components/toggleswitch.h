// An on/off switch in the theme's colours: a rounded track with a round
// thumb, on at the right. Checkable; Space toggles it when focused.
#pragma once

#include <QAbstractButton>

class ToggleSwitch final : public QAbstractButton
{
    Q_OBJECT

public:
    explicit ToggleSwitch(QWidget *parent = nullptr);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    bool hitButton(const QPoint &pos) const override;
};
