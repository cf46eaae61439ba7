// Runs a coroutine to its end from a test, in a nested event loop, and
// hands back either its value or the failure it raised (QCoro::waitFor
// alone would lose the failure and never return).
#pragma once

#include "services/autherror.h"

#include <QString>
#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>
#include <type_traits>

namespace ParvelloTest {

struct Failure
{
    enum class Kind { None, Auth, Account, Other };
    Kind kind = Kind::None;
    QString message;
    int statusCode = 0;
    QString code;
};

template<typename T>
struct TaskResult
{
    std::optional<T> value;
    Failure failure;
    bool failed() const { return failure.kind != Failure::Kind::None; }
};

template<>
struct TaskResult<void>
{
    Failure failure;
    bool failed() const { return failure.kind != Failure::Kind::None; }
};

inline Failure currentFailure()
{
    Failure failure;
    try {
        throw;
    } catch (const AuthException &e) {
        failure = {Failure::Kind::Auth, e.message(), e.statusCode(), e.code()};
    } catch (const AccountError &e) {
        failure = {Failure::Kind::Account, e.message(), e.statusCode(), QString()};
    } catch (const std::exception &e) {
        failure = {Failure::Kind::Other, QString::fromUtf8(e.what()), 0, QString()};
    } catch (...) {
        failure = {Failure::Kind::Other, QStringLiteral("unknown"), 0, QString()};
    }
    return failure;
}

template<typename T>
QCoro::Task<TaskResult<T>> captureTask(QCoro::Task<T> task)
{
    TaskResult<T> result;
    try {
        if constexpr (std::is_void_v<T>)
            co_await task;
        else
            result.value = co_await task;
    } catch (...) {
        result.failure = currentFailure();
    }
    co_return result;
}

template<typename T>
TaskResult<T> run(QCoro::Task<T> task)
{
    return QCoro::waitFor(captureTask(std::move(task)));
}

} // namespace ParvelloTest
