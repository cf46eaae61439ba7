#include "components/animationclock.h"

#include <QCoreApplication>

AnimationClock &AnimationClock::instance()
{
    // Owned by the application, so that its timer goes before the event
    // loop does.
    static QPointer<AnimationClock> clock;
    if (!clock)
        clock = new AnimationClock;
    return *clock;
}

AnimationClock::AnimationClock()
    : QObject(QCoreApplication::instance())
{
    _elapsed.start();
    _timer.setInterval(frameMs);
    connect(&_timer, &QTimer::timeout, this, &AnimationClock::tick);
}

void AnimationClock::add(QWidget *widget)
{
    if (!widget || _widgets.contains(widget))
        return;
    _widgets.append(widget);
    if (!_timer.isActive())
        _timer.start();
}

void AnimationClock::remove(QWidget *widget)
{
    _widgets.removeAll(widget);
    _widgets.removeAll(nullptr);
    if (_widgets.isEmpty())
        _timer.stop();
}

void AnimationClock::tick()
{
    _widgets.removeAll(nullptr);
    if (_widgets.isEmpty()) {
        _timer.stop();
        return;
    }
    // All in one go: the repaints land in the same paint pass.
    for (const QPointer<QWidget> &widget : std::as_const(_widgets))
        widget->update();
}

void AnimationClock::tickNow()
{
    if (!_timer.isActive())
        return;
    _timer.start();
    tick();
}
