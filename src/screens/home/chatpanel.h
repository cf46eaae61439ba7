// The chat area on the right of the main window.
#pragma once

#include <QWidget>

class HomePageState;
class QLabel;

class ChatPanel final : public QWidget
{
    Q_OBJECT

public:
    ChatPanel(HomePageState *state, QWidget *parent = nullptr);

    void refresh();
    // What the panel shows now, for tests: the empty prompt's text, or "".
    QString emptyText() const;

private:
    HomePageState *_state;
    QLabel *_empty;
};
