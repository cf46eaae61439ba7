// One clock for the small busy animations of the window (spinners, the
// typing bar under a streaming reply). Every animated widget repaints on
// the same tick, so two animations on screen cost one paint pass per frame
// rather than one each, and the clock's timer runs only while at least one
// of them is shown.
//
// UI thread only.
#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>

class AnimationClock final : public QObject
{
    Q_OBJECT

public:
    // Time between frames, in milliseconds (20 frames a second: smooth
    // enough for these small shapes).
    static constexpr int frameMs = 50;

    static AnimationClock &instance();

    // `widget` is repainted on every tick until it is removed (or destroyed).
    void add(QWidget *widget);
    void remove(QWidget *widget);
    // Repaints the animated widgets now and counts the next frame from here.
    // A view that repaints on a pace of its own (a streaming reply) calls it
    // as it lays out, so that the animations on screen are drawn in the same
    // paint pass as its changes rather than in one more of their own.
    void tickNow();
    // Milliseconds on the clock; animations draw their phase from it.
    qint64 elapsedMs() const { return _elapsed.elapsed(); }
    bool isRunning() const { return _timer.isActive(); }

private:
    AnimationClock();
    void tick();

    QTimer _timer;
    QElapsedTimer _elapsed;
    QList<QPointer<QWidget>> _widgets;
};
