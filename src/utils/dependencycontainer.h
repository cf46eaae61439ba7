// The application's dependency container: long-lived objects registered once
// at start-up and found by type for the rest of the run. It does not own
// them; whoever registers an object keeps it alive while it is registered.
#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>

class DependencyContainer final
{
public:
    DependencyContainer() = delete;

    template<typename T>
    static void put(T *object)
    {
        entries().insert(&T::staticMetaObject, object);
    }

    // The registered instance of T, or nullptr.
    template<typename T>
    static T *find()
    {
        return qobject_cast<T *>(entries().value(&T::staticMetaObject).data());
    }

    static int size() { return static_cast<int>(entries().size()); }
    static void clear() { entries().clear(); }

private:
    static QHash<const QMetaObject *, QPointer<QObject>> &entries()
    {
        static QHash<const QMetaObject *, QPointer<QObject>> map;
        return map;
    }
};
