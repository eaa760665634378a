/*
 * Measures each thread's stack on its first check and keeps its last stretch in a thread-local,
 * then raises the RecursionError for the stack check and the guard. Until measured, the stretch
 * spans every address, so the first check of a thread always takes the slow path.
 */
#include "core/recursion.hpp"

#include <cstdint>

#if defined(__linux__)
#include <pthread.h>
#endif

#include "core/tls.hpp"

namespace norv {

namespace detail {

NORV_HOT_TLS constinit thread_local LastStretch THREAD_STACK{0, UNMEASURED};

namespace {

[[gnu::noinline]] void measure(LastStretch &stretch) noexcept
{
    // Set empty first: a thread whose bounds cannot be read then checks nothing and is not
    // measured again.
    stretch = LastStretch{0, 0};
#if defined(__linux__)
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) {
        return;
    }
    void *low = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &low, &size) == 0 && low != nullptr && size > 0) {
        // Leave room for the error path itself (building the exception,
        // unwinding through the interpreter's frames).
        const std::size_t margin = size / 4 < 256 * 1024 ? size / 4 : 256 * 1024;
        stretch = LastStretch{reinterpret_cast<std::uintptr_t>(low), margin};
    }
    pthread_attr_destroy(&attr);
#endif
}

}  // namespace

const LastStretch &measured_stack() noexcept
{
    LastStretch &stretch = THREAD_STACK;
    if (stretch.margin == UNMEASURED) [[unlikely]] {
        measure(stretch);
    }
    return stretch;
}

bool stack_short_slow(std::uintptr_t frame) noexcept
{
    return measured_stack().holds(frame);
}

}  // namespace detail

void refuse_short_stack() noexcept
{
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
}

StackBounds StackBounds::current() noexcept
{
    return StackBounds(detail::measured_stack());
}

bool RecursionGuard::refuse(const char *where) noexcept
{
    // The guard is left failed, so its destructor skips this level.
    Py_LeaveRecursiveCall();
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
    return false;
}

}  // namespace norv
