// Taking back what a refused operation changed on nodes it only passed
// through. Applying a spec to a live container binds it before its members
// are checked; when a check refuses, the binding must not outlive the
// refusal, however deep the container sat in the value that was refused.
//
// An operation that may refuse opens a `Scope`; while one is open, the step
// that changes such state logs how to put it back (`record`). A refused scope
// restores, newest first, everything logged since it opened, nested scopes
// that succeeded included; the outermost scope that succeeds forgets the log.
// A scope left by a C++ exception restores as a refused one does.
//
// The log belongs to the operation, not to the thread: every entry from the
// interpreter into native code (`boundary.hpp`) opens a `Fence`, behind which
// the scopes outside are out of reach. Python code that an operation calls
// (a transform, a validator, a hook, a key's `__eq__`, a finalizer) therefore
// finishes its own work for good, whatever becomes of the operation. The one
// entry that joins the operation instead is the value's own `custom_apply`
// called by the apply chain (`Joining`).
//
// Outside any scope nothing is logged, so a direct call of the step is
// unaffected; a scope that logs nothing costs two thread-local counts, inline:
// every inexact spec application opens one.
#pragma once

#include <Python.h>

#include <cstddef>
#include <vector>

#include "core/ref.hpp"
#include "core/tls.hpp"

namespace norv::undo {

// Puts `saved` and `flag` back on `node`. Releasing what it displaces may
// run finalizers, so Python code may run (behind fences of its own).
using RestoreFn = void (*)(PyObject *node, Ref saved, bool flag);

// Logs how to restore `node` when an open scope is refused; nothing outside a
// scope, nor for the node a `Keep` names.
void record(PyObject *node, Ref saved, bool flag, RestoreFn restore);

namespace detail {

struct Entry {
    Ref node;
    Ref saved;
    RestoreFn restore;
    bool flag;
};

// Plain values. The log is made on a thread's first entry and freed at its
// exit, or once a large operation has settled; always empty outside a scope.
struct State {
    std::vector<Entry> *log = nullptr;
    // Scopes open since the innermost fence.
    std::size_t depth = 0;
    // Entries below it belong to operations behind the innermost fence.
    std::size_t base = 0;
    PyObject *kept = nullptr;
    // The value whose own `custom_apply` the apply chain is calling.
    PyObject *joining = nullptr;
    // C++ exceptions in flight when the first entry above `base` was logged.
    int unwinding = 0;
};

NORV_HOT_TLS extern constinit thread_local State STATE;

inline std::size_t logged() noexcept
{
    return STATE.log == nullptr ? 0 : STATE.log->size();
}

// The slow ends of a scope, out of line: settling what the outermost scope
// behind the innermost fence logged (forgotten on success, restored when a
// C++ exception unwinds it), and restoring back to `mark`.
void settle() noexcept;
void restore_to(std::size_t mark);

}  // namespace detail

class [[nodiscard]] Scope {
public:
    Scope() noexcept : mark_(detail::logged()) { ++detail::STATE.depth; }
    ~Scope()
    {
        // An enclosing scope may still be refused: only the outermost settles.
        if (--detail::STATE.depth == 0 && detail::logged() > detail::STATE.base) {
            detail::settle();
        }
    }
    Scope(const Scope &) = delete;
    Scope &operator=(const Scope &) = delete;

    // Restores what was logged since the scope opened, the error in flight
    // (if any) kept.
    void refuse()
    {
        if (detail::logged() > mark_) {
            detail::restore_to(mark_);
        }
    }

    // Restores only what was logged after `mark` (taken by `mark()` while the
    // scope was open): the steps before it keep what they changed.
    void refuse_above(std::size_t mark)
    {
        if (detail::logged() > mark) {
            detail::restore_to(mark);
        }
    }

private:
    std::size_t mark_;
};

// Where the log stands, for `Scope::refuse_above`.
inline std::size_t mark() noexcept
{
    return detail::logged();
}

// Runs `step` in a scope that is refused when the step leaves an error set,
// and answers what the step answered.
template <class F>
auto within_scope(F &&step) -> decltype(step())
{
    Scope scope;
    auto result = step();
    if (PyErr_Occurred() != nullptr) {
        scope.refuse();
    }
    return result;
}

// While it lives, changes to `node` are not logged: an operation that keeps
// them even when refused (a construction keeps the spec it was given).
class [[nodiscard]] Keep {
public:
    explicit Keep(PyObject *node) noexcept;
    ~Keep();
    Keep(const Keep &) = delete;
    Keep &operator=(const Keep &) = delete;

private:
    PyObject *outer_;
};

// Whether `node` is the one a `Keep` names: a refused apply of that node
// keeps what it bound on the members (a construction keeps them with the
// spec); the members' own refused applies still take theirs back.
inline bool keeps(PyObject *node) noexcept
{
    return node == detail::STATE.kept;
}

// Puts the open scopes out of reach of the native call it guards: a new
// operation starts behind it. Inactive (one thread-local read) when no scope
// is open.
class [[nodiscard]] Fence {
public:
    Fence() noexcept
    {
        if (detail::STATE.depth != 0) [[unlikely]] {
            enter();
        }
    }
    ~Fence()
    {
        if (active_) [[unlikely]] {
            leave();
        }
    }
    Fence(const Fence &) = delete;
    Fence &operator=(const Fence &) = delete;

private:
    void enter() noexcept;
    void leave() noexcept;

    // Written by `enter` only: an inactive fence costs no stores.
    struct Outer {
        std::size_t depth;
        std::size_t base;
        PyObject *kept;
        PyObject *joining;
        int unwinding;
    };
    Outer outer_;
    bool active_ = false;
};

// While it lives, a call of `value`'s own `custom_apply` joins the open
// scopes instead of starting behind a fence.
class [[nodiscard]] Joining {
public:
    explicit Joining(PyObject *value) noexcept : outer_(detail::STATE.joining)
    {
        detail::STATE.joining = value;
    }
    ~Joining() { detail::STATE.joining = outer_; }
    Joining(const Joining &) = delete;
    Joining &operator=(const Joining &) = delete;

private:
    PyObject *outer_;
};

// Whether a `custom_apply` call on `self` is the one the apply chain is
// making; answering yes takes the mark, so a nested call starts fenced.
inline bool joins(PyObject *self) noexcept
{
    if (detail::STATE.joining != self) {
        return false;
    }
    detail::STATE.joining = nullptr;
    return true;
}

}  // namespace norv::undo
