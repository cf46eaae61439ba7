// A build of render nodes that can stop between two nodes and go on later.
//
// An element node writes itself as a coroutine: it awaits its children's
// builds in place, and between two children it may pause (see
// DocumentBuilder::checkpoint()) when its builder's deadline has passed. A
// pause suspends the whole chain of nodes being built, back to whoever runs
// the top-level node (DocumentBuilder::run()), which resumes it on a later
// turn from where it stopped. So one enormous block (a paragraph of a
// megabyte, a table of thousands of rows) is written over several turns of
// the event loop with the same result as at once.
//
// Destroying an unfinished task destroys the builds it awaits as well: each
// awaited task is a named local of its parent's frame.
#pragma once

// moc cannot read the standard library's concepts, which <coroutine> brings.
#ifndef Q_MOC_RUN

#include <coroutine>
#include <exception>
#include <utility>

namespace Markdown {

class BuildTask final
{
public:
    struct promise_type
    {
        // The parent awaiting this build; none for the top-level one.
        std::coroutine_handle<> continuation;

        BuildTask get_return_object() { return BuildTask(Handle::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        struct Final
        {
            bool await_ready() noexcept { return false; }
            std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> self) noexcept
            {
                const std::coroutine_handle<> next = self.promise().continuation;
                return next ? next : std::noop_coroutine();
            }
            void await_resume() noexcept { }
        };
        Final final_suspend() noexcept { return {}; }
        void return_void() noexcept { }
        void unhandled_exception() noexcept { std::terminate(); }
    };
    using Handle = std::coroutine_handle<promise_type>;

    // A build that had nothing to wait for (a leaf, written at once).
    BuildTask() = default;
    explicit BuildTask(Handle handle) : _handle(handle) { }
    BuildTask(BuildTask &&other) noexcept : _handle(std::exchange(other._handle, {})) { }
    BuildTask &operator=(BuildTask &&other) noexcept
    {
        if (this != &other) {
            if (_handle)
                _handle.destroy();
            _handle = std::exchange(other._handle, {});
        }
        return *this;
    }
    BuildTask(const BuildTask &) = delete;
    BuildTask &operator=(const BuildTask &) = delete;
    ~BuildTask()
    {
        if (_handle)
            _handle.destroy();
    }

    bool done() const { return !_handle || _handle.done(); }
    // Starts a top-level build (it runs until its first pause or its end).
    void start() { _handle.resume(); }

    // Awaiting a child's build runs it now, in place of the parent. Await
    // only named tasks (GCC 12 destroys a temporary inside co_await twice).
    bool await_ready() const noexcept { return done(); }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> parent) noexcept
    {
        _handle.promise().continuation = parent;
        return _handle;
    }
    void await_resume() const noexcept { }

private:
    Handle _handle;
};

} // namespace Markdown

#endif // Q_MOC_RUN
