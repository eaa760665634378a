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
// A restore puts a node back only while the node still holds what the
// logged step put there: each logged change gives the node a fresh stamp,
// every other change (a step outside any scope, one behind a fence, a
// restore) replaces it, and the entry is restored only while the stamp is
// its own. A finished operation that relies on a binding some open
// operation may still take back (an equal spec already bound) logs that
// reliance as a change of its own, so once it settles the binding is its
// own and no later refusal takes it back. A refused change that another
// thread's open operation has logged over waits for it: it goes back once
// that operation restores to it, and is final once that operation settles.
//
// A scope counts as open until its destructor has settled what it logged:
// Python code that settling runs (a finalizer) is fenced off from it.
//
// Outside any scope nothing is logged, so a direct call of the step is
// unaffected; a scope that logs nothing costs two thread-local counts, inline:
// every inexact spec application opens one.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/ref.hpp"
#include "core/tls.hpp"

namespace norv::undo {

// Which change a node's logged state comes from. 0: none that an open
// operation may take back (a change that was not logged, or one whose
// operation has settled); otherwise the stamp of the entry that made it.
using Stamp = std::uint64_t;

// Puts `saved`, `flag` and `stamp` back on `node`. Releasing what it
// displaces may run finalizers, so Python code may run (behind fences of its
// own).
using RestoreFn = void (*)(PyObject *node, Ref saved, bool flag, Stamp stamp);

// Logs how to restore `node`, whose stamp lives at `*stamp`, when an open
// scope is refused; nothing outside a scope.
// Answers the stamp the node takes with the change that follows: fresh when
// logged, 0 otherwise. Called before the change, with no Python code between
// reading what it saves and storing the change: a failure to log (a memory
// error, thrown) leaves the node as it was.
[[nodiscard]] Stamp record(PyObject *node, Stamp *stamp, Ref saved, bool flag, RestoreFn restore);

namespace detail {

struct Entry {
    Ref node;
    Ref saved;
    RestoreFn restore;
    // The node's stamp (inside the node, which `node` keeps alive), what it
    // was before the change and what the change made it.
    Stamp *stamp;
    Stamp before;
    Stamp after;
    bool flag;
};

// The operation the thread is running behind its innermost fence: what a
// fence saves and puts back whole. No member initialisers, so an inactive
// fence leaves its copy unwritten.
struct Frame {
    // Scopes open (not yet settled) since the innermost fence.
    std::size_t depth;
    // Entries below it belong to operations behind the innermost fence.
    std::size_t base;
    // The value whose own `custom_apply` the apply chain is calling.
    PyObject *joining;
    // C++ exceptions in flight when the first entry above `base` was logged.
    int unwinding;
};

// Plain values. The log is made on a thread's first entry and freed at its
// exit, or once it has grown large and emptied; always empty outside a
// scope. It is shared by every frame of the thread, so no fence saves it.
struct State {
    std::vector<Entry> *log = nullptr;
    Frame frame{};
};

NORV_HOT_TLS extern constinit thread_local State STATE;

inline std::size_t logged() noexcept
{
    return STATE.log == nullptr ? 0 : STATE.log->size();
}

#ifdef NORV_TEST_PROBES
// Makes the next entry this thread would log fail as its allocation would.
void fail_next_record() noexcept;
#endif

// The slow ends of a scope, out of line: settling what the outermost scope
// behind the innermost fence logged (forgotten on success, restored when a
// C++ exception unwinds it), and restoring back to `mark`. Either gives back
// a log grown large once it is empty.
void settle() noexcept;
void restore_to(std::size_t mark);

}  // namespace detail

class [[nodiscard]] Scope {
public:
    Scope() noexcept : mark_(detail::logged()) { ++detail::STATE.frame.depth; }
    ~Scope()
    {
        // An enclosing scope may still be refused: only the outermost
        // settles, and it stays open while it does, so what settling runs
        // starts behind a fence.
        detail::Frame &f = detail::STATE.frame;
        if (f.depth == 1 && detail::logged() > f.base) {
            detail::settle();
        }
        --f.depth;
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

namespace detail {

// A check under way: the value whose members an apply checks, and the thread
// the apply runs on.
struct Check {
    PyObject *value;
    std::uint64_t thread;
};

// Every thread's checks under way, under the interpreter lock. On the heap,
// made on the first check and never freed, and nothing in it points into a
// frame: a thread that ends without its cleanups (a daemon thread ended at
// exit, the threads a fork leaves behind in the child) leaves its checks
// here, naming values its frames hold for good. Their checks never end, so
// the bindings they mark are checked by whoever relies on them.
extern constinit std::vector<Check> *CHECKS;
std::vector<Check> &make_checks();

// This thread's number, given on its first check: unique for the process's
// life, where a thread state's address may be reused once its thread is gone.
NORV_HOT_TLS extern constinit thread_local std::uint64_t THREAD;
std::uint64_t number_thread() noexcept;

inline std::uint64_t this_thread() noexcept
{
    return THREAD != 0 ? THREAD : number_thread();
}

}  // namespace detail

// Marks `value` while an apply checks the members of a binding it made or
// took over. Until the check ends the binding is not yet earned: another
// operation (another thread's, or Python code the check runs) that finds it
// checks the members itself rather than rely on it. A table that cannot
// take the mark throws `std::bad_alloc`.
class [[nodiscard]] Checking {
public:
    explicit Checking(PyObject *value) : value_(value), thread_(detail::this_thread())
    {
        std::vector<detail::Check> *checks = detail::CHECKS;
        (checks != nullptr ? *checks : detail::make_checks()).push_back(detail::Check{value, thread_});
    }
    ~Checking()
    {
        // This thread's checks end innermost first; another thread's may lie
        // above. Marks of one value on one thread are alike.
        std::vector<detail::Check> &checks = *detail::CHECKS;
        for (std::size_t i = checks.size(); i-- > 0;) {
            if (checks[i].value == value_ && checks[i].thread == thread_) {
                checks.erase(checks.begin() + static_cast<std::ptrdiff_t>(i));
                return;
            }
        }
    }
    Checking(const Checking &) = delete;
    Checking &operator=(const Checking &) = delete;

    // Whether an apply on any thread is checking `value`'s members.
    static bool running(PyObject *value) noexcept
    {
        if (detail::CHECKS == nullptr) {
            return false;
        }
        for (const detail::Check &c : *detail::CHECKS) {
            if (c.value == value) {
                return true;
            }
        }
        return false;
    }

    // Whether this thread checks `value`'s members again already, inside
    // the check that bound it: an apply that Python code in that second
    // check runs relies on the binding rather than check once more, as a
    // transform applying its own container's spec would without end.
    static bool again_here(PyObject *value) noexcept
    {
        if (detail::CHECKS == nullptr) {
            return false;
        }
        const std::uint64_t here = detail::this_thread();
        int marks = 0;
        for (const detail::Check &c : *detail::CHECKS) {
            marks += c.value == value && c.thread == here;
        }
        return marks >= 2;
    }

private:
    PyObject *value_;
    std::uint64_t thread_;
};

// Whether a binding of `value` whose stamp is `stamp` is not yet earned: an
// open operation made it and an apply is still checking the members under
// it. A copy or clone does not share it, and who relies on it checks first.
inline bool unearned(Stamp stamp, PyObject *value) noexcept
{
    return stamp != 0 && Checking::running(value);
}

// Whether the change `stamp` names is the running operation's own: logged
// since the innermost fence. The log's stamps grow with it, so a binary
// search answers.
[[nodiscard]] bool owned(Stamp stamp) noexcept;

// Puts the open scopes out of reach of the native call it guards: a new
// operation starts behind it. Inactive (one thread-local read) when no scope
// is open.
class [[nodiscard]] Fence {
public:
    Fence() noexcept
    {
        if (detail::STATE.frame.depth != 0) [[unlikely]] {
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
    detail::Frame outer_;
    bool active_ = false;
};

// While it lives, a call of `value`'s own `custom_apply` joins the open
// scopes instead of starting behind a fence.
class [[nodiscard]] Joining {
public:
    explicit Joining(PyObject *value) noexcept : outer_(detail::STATE.frame.joining)
    {
        detail::STATE.frame.joining = value;
    }
    ~Joining() { detail::STATE.frame.joining = outer_; }
    Joining(const Joining &) = delete;
    Joining &operator=(const Joining &) = delete;

private:
    PyObject *outer_;
};

// Whether a `custom_apply` call on `self` is the one the apply chain is
// making; answering yes takes the mark, so a nested call starts fenced.
inline bool joins(PyObject *self) noexcept
{
    if (detail::STATE.frame.joining != self) {
        return false;
    }
    detail::STATE.frame.joining = nullptr;
    return true;
}

}  // namespace norv::undo
