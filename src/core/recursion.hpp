// Guards for native recursion over user data.
#pragma once

#include <Python.h>

#include <cstdint>

#include "core/error.hpp"
#include "core/members.hpp"
#include "core/ref.hpp"
#include "core/tls.hpp"

namespace norv {

namespace detail {

// The last stretch of a thread's stack, [low, low + margin), kept for the
// error path. A frame below `low` wraps to a large distance, so one
// comparison tells a frame in the stretch from any other, a frame outside
// the thread's own stack (a coroutine library's) included: not ours to judge.
struct LastStretch {
    std::uintptr_t low;
    std::uintptr_t margin;

    [[gnu::always_inline]] bool holds(std::uintptr_t frame) const noexcept { return frame - low < margin; }
};

inline constexpr std::uintptr_t UNMEASURED = ~std::uintptr_t{0};

// The calling thread's stretch. Until the thread has measured its stack the
// stretch spans every address, so that the first check measures it; bounds
// that cannot be known make an empty stretch, which checks nothing. Plain
// values: nothing to destroy at exit.
NORV_HOT_TLS extern constinit thread_local LastStretch THREAD_STACK;

// The calling thread's stretch, measured on its first use.
const LastStretch &measured_stack() noexcept;

// The slow end of `stack_short`: measures the stack on the thread's first
// check, then answers.
bool stack_short_slow(std::uintptr_t frame) noexcept;

// Where the calling frame is: the stack pointer itself, the real stack even
// where AddressSanitizer keeps locals on a heap stack of its own
// (detect_stack_use_after_return). Read by one instruction, so that a check
// needs no frame pointer of its own.
[[gnu::always_inline]] inline std::uintptr_t frame_address() noexcept
{
    std::uintptr_t sp;
#if defined(__x86_64__)
    asm("mov %%rsp, %0" : "=r"(sp));
#elif defined(__aarch64__)
    asm("mov %0, sp" : "=r"(sp));
#else
    sp = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
#endif
    return sp;
}

}  // namespace detail

// Whether the calling frame is in the last stretch of its thread's stack:
// the check of every entry from the interpreter (`boundary.hpp`). Python
// code that native code calls (a key's `__hash__`, a hook, a transform, a
// finalizer) may enter native code again, round after round, each round
// taking more stack than any limit of the interpreter counts: there the
// entry refuses with RecursionError before it does anything. One
// thread-local read and one comparison.
[[gnu::always_inline]] inline bool stack_short() noexcept
{
    const std::uintptr_t frame = detail::frame_address();
    if (detail::THREAD_STACK.holds(frame)) [[unlikely]] {
        return detail::stack_short_slow(frame);
    }
    return false;
}

// Raises the RecursionError of an entry that `stack_short` refuses.
[[gnu::cold]] void refuse_short_stack() noexcept;

// The calling thread's stack bounds, as a native recursion carries them:
// reading them costs a thread-local access, so a recursion reads them once
// at its top and hands them down; each level then costs one comparison.
// Default-constructed bounds check nothing: the guard then counts like the
// interpreter's own entry of a call.
class StackBounds {
public:
    StackBounds() noexcept = default;

    // Measures the thread's stack on its first use.
    static StackBounds current() noexcept;

    // True when the calling frame is in the stack's last stretch. The stack
    // grows downwards on every platform this module builds for.
    [[gnu::always_inline]] bool nearly_exhausted() const noexcept
    {
        return stretch_.holds(detail::frame_address());
    }

private:
    explicit StackBounds(const detail::LastStretch &stretch) noexcept : stretch_(stretch) {}

    detail::LastStretch stretch_{0, 0};
};

// True when `levels` more levels of the interpreter's recursion counter can be
// entered on thread `ts` without reaching its limit, so that entering and
// leaving them around work that runs no Python code would only count. A
// native walk may then skip such levels (the call it stands in for, the
// entry `PyObject_Repr` makes) without changing any outcome. False where the
// counter cannot be read: take the checked path.
inline bool recursion_room(PyThreadState *ts, int levels) noexcept
{
#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000
    // Entering fails once the counter is below zero before its decrement.
    return ts->c_recursion_remaining > levels;
#else
    (void)ts;
    (void)levels;
    return false;
#endif
}

// Cleanup that runs Python code while an error unwinds (a refused
// construction letting go of the values it adopted: their `sym_setparent`
// and its hooks, their finalizers). When that error is a RecursionError,
// Python code called while this lives nests at most `levels` calls deep:
// cleanup that could build again from the depth of the work it takes back
// would meet the same limit below and clean up again, so that each level of
// an overflow redoes the work of all the levels below it. Other errors, and
// a thread with less room left, keep their depth as it is.
class [[nodiscard]] OverflowCleanup {
public:
    explicit OverflowCleanup(int levels) noexcept
    {
#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000
        if (!PyErr_ExceptionMatches(PyExc_RecursionError)) {
            return;
        }
        // The interpreter counts a Python call down from the room left and
        // refuses one that finds none; calls and returns pair up, so what is
        // taken here is given back whole, even across a change of the limit.
        PyThreadState *ts = PyThreadState_Get();
        if (ts->py_recursion_remaining > levels) {
            thread_ = ts;
            taken_ = ts->py_recursion_remaining - levels;
            ts->py_recursion_remaining = levels;
        }
#else
        (void)levels;
#endif
    }
    ~OverflowCleanup()
    {
#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000
        if (thread_ != nullptr) {
            thread_->py_recursion_remaining += taken_;
        }
#endif
    }
    OverflowCleanup(const OverflowCleanup &) = delete;
    OverflowCleanup &operator=(const OverflowCleanup &) = delete;

private:
    PyThreadState *thread_ = nullptr;
    int taken_ = 0;
};

// One level of native recursion. Deep or cyclic input ends in RecursionError
// (the interpreter's own limit and message, or the same message when the
// thread's stack runs short first) instead of exhausting the C stack:
//     RecursionGuard depth(" while formatting");
//     if (depth.failed()) return error;
// A recursion that carries its `StackBounds` passes them as the second
// argument and skips the thread-local read.
class [[nodiscard]] RecursionGuard {
public:
    explicit RecursionGuard(const char *where) noexcept : entered_(enter(where, StackBounds::current())) {}
    RecursionGuard(const char *where, const StackBounds &bounds) noexcept : entered_(enter(where, bounds)) {}
    ~RecursionGuard()
    {
        if (entered_) {
            Py_LeaveRecursiveCall();
        }
    }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;

    bool failed() const noexcept { return !entered_; }

private:
    [[gnu::always_inline]] static bool enter(const char *where, const StackBounds &bounds) noexcept
    {
        if (Py_EnterRecursiveCall(where) != 0) {
            return false;
        }
        if (bounds.nearly_exhausted()) [[unlikely]] {
            return refuse(where);
        }
        return true;
    }
    // Leaves the level just entered and raises the interpreter's message.
    static bool refuse(const char *where) noexcept;

    bool entered_;
};

// Walks any iterable through Python's iteration protocol; `body` gets each
// item (held for the call) and returns a Maybe<bool>: false stops the walk,
// which then answers false. The first failure, of the iteration or of the
// body, stops the walk and is returned.
template <class F>
Maybe<bool> items_while(PyObject *iterable, F &&body)
{
    Ref it = Ref::steal(PyObject_GetIter(iterable));
    if (!it) {
        return error;
    }
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        const Maybe<bool> go_on = body(item.get());
        if (!go_on || !*go_on) {
            return go_on;
        }
    }
    if (PyErr_Occurred()) {
        return error;
    }
    return true;
}

// `items_while` with a body that returns a Status and never stops early.
template <class F>
Status for_each_item(PyObject *iterable, F &&body)
{
    const Maybe<bool> done = items_while(iterable, [&](PyObject *item) -> Maybe<bool> {
        if (failed(body(item))) {
            return error;
        }
        return true;
    });
    return done ? Status::ok : Status::error;
}

}  // namespace norv
