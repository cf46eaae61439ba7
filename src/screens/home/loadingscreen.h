// The screen shown while the home page starts: the application icon, the
// product name, a spinner and the background service's status line. When a
// first download of the model list has failed, it also offers to go on with
// the built-in models while the service keeps trying.
#pragma once

#include <QWidget>

class QLabel;
class QPushButton;
class Spinner;

class LoadingScreen final : public QWidget
{
    Q_OBJECT

public:
    explicit LoadingScreen(QWidget *parent = nullptr);

    void setStatusText(const QString &text);
    void setOfferContinue(bool offer);
    QString statusText() const;
    bool offersContinue() const;

signals:
    void continueRequested();

protected:
    void changeEvent(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void applyColors();
    void retranslate();

    QLabel *_icon;
    QLabel *_title;
    QLabel *_subtitle;
    Spinner *_spinner;
    QLabel *_status;
    QLabel *_offlineHint;
    QPushButton *_continue;
};
