// A transient message at the bottom of a window: an optional bold title and
// a message, in the theme's colours (error container for errors). Several
// calls in a row replace the message shown.
#pragma once

#include <QWidget>

class QLabel;
class QTimer;

class SnackBar final : public QWidget
{
    Q_OBJECT

public:
    // Error: the theme's error container (form problems). Success: green.
    // Failure: red (a failed account operation).
    enum class Kind { Plain, Error, Success, Failure };

    // Shows a snack bar over host (its top-level window is used).
    static void show(QWidget *host, const QString &title, const QString &message, Kind kind = Kind::Plain,
                     int milliseconds = 4000);

    QString title() const;
    QString message() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    explicit SnackBar(QWidget *window);
    void present(const QString &title, const QString &message, Kind kind, int milliseconds);
    void place();

    QLabel *_title;
    QLabel *_message;
    QTimer *_timer;
};
