// The home page of the main window. For now it shows the product's welcome
// face; the notes tree and the chat panel are drawn here once they exist.
#pragma once

#include <QWidget>

class QLabel;

class HomePage final : public QWidget
{
    Q_OBJECT

public:
    explicit HomePage(QWidget *parent = nullptr);

protected:
    void changeEvent(QEvent *event) override;

private:
    void applyColors();
    void retranslate();

    QLabel *_icon = nullptr;
    QLabel *_title = nullptr;
    QLabel *_subtitle = nullptr;
    QLabel *_version = nullptr;
};
