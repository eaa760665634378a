// Taking back what a refused operation changed on nodes it only passed
// through. Applying a spec to a live container binds it before its members
// are checked; when a check refuses, the binding must not outlive the
// refusal, however deep the container sat in the value that was refused.
//
// An operation that may refuse opens a `Scope`; while one is open on the
// thread, the step that changes such state logs how to put it back
// (`record`). A refused scope restores, newest first, everything logged since
// it opened, nested scopes that succeeded included; the outermost scope that
// succeeds forgets the log. Outside any scope nothing is logged, so a direct
// call of the step is unaffected and a scope that logs nothing costs two
// thread-local counts, inline: every inexact spec application opens one.
#pragma once

#include <Python.h>

#include <cstddef>
#include <vector>

#include "core/ref.hpp"
#include "core/tls.hpp"

namespace norv::undo {

// Puts `saved` and `flag` back on `node`; runs no Python code.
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

// Plain values: the log is made on a thread's first entry and left behind at
// its exit, always empty outside a scope.
struct State {
    std::vector<Entry> *log = nullptr;
    std::size_t depth = 0;
    PyObject *kept = nullptr;
};

NORV_HOT_TLS extern constinit thread_local State STATE;

inline std::size_t logged() noexcept
{
    return STATE.log == nullptr ? 0 : STATE.log->size();
}

// The slow ends of a scope, out of line: forgetting what an outermost scope
// that succeeded logged, and restoring back to `mark`.
void forget_all() noexcept;
void restore_to(std::size_t mark);

}  // namespace detail

class [[nodiscard]] Scope {
public:
    Scope() noexcept : mark_(detail::logged()) { ++detail::STATE.depth; }
    ~Scope()
    {
        // An enclosing scope may still be refused: only the outermost forgets.
        if (--detail::STATE.depth == 0 && detail::logged() != 0) {
            detail::forget_all();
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

private:
    std::size_t mark_;
};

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

}  // namespace norv::undo
