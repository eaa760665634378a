// Taking back what a refused operation changed on nodes it only passed
// through. Applying a spec to a live container binds it before its members
// are checked, and writes back the members it converts; when a check
// refuses, neither may outlive the refusal, however deep the container sat
// in the value that was refused.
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
// finishes its own work for good, whatever becomes of the operation. The
// entries that join the operation instead are the value's own `custom_apply`
// called by the apply chain, and a method of a node the operation builds for
// its caller, called by the operation itself (`Joining`).
//
// A restore puts a node back only while the node still holds what the
// logged step put there: each logged change gives the node a fresh stamp,
// naming the thread whose operation made it; every other change (a step
// outside any scope, one behind a fence, a restore) replaces it, and the
// entry is restored only while the stamp is its own. A binding whose stamp
// is not 0 is the open operation's alone: another thread's operation that
// would rely on it or change it is refused (see `containers/binding.hpp`),
// so one node's entries always unwind in the order they were logged.
//
// A scope counts as open until its destructor has settled what it logged:
// Python code that settling runs (a finalizer) is fenced off from it.
//
// Greenlets switching C stacks on one thread share its log. Each frame has a
// number, and the frames out of reach stand in a table on the heap, never in
// a fence on a stack a switch swaps out: a scope or a fence that ends while
// another greenlet's frame is the running one takes its own back from the
// table and leaves that one there. So every frame's scopes settle it, and no
// binding stays open once the greenlets' operations have ended; what one
// greenlet logs while another's frame runs is settled, or restored, with
// that frame.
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

// Which change a node's logged state comes from: 0 for none that an open
// operation may take back (a change that was not logged, or one whose
// operation has settled); otherwise the number of the entry that made it,
// with the thread (`threads::this_thread`) whose operation logged it.
struct Stamp {
    std::uint64_t id = 0;
    std::uint64_t thread = 0;

    constexpr Stamp() noexcept = default;
    // Only 0 is written as a number: no change to take back.
    constexpr Stamp(std::uint64_t settled) noexcept : id(settled) {}
    constexpr Stamp(std::uint64_t made, std::uint64_t by) noexcept : id(made), thread(by) {}
    friend constexpr bool operator==(Stamp a, Stamp b) noexcept { return a.id == b.id; }
};

// Puts `saved`, `flag` and `stamp` back on `node`. Releasing what it
// displaces may run finalizers, so Python code may run (behind fences of its
// own). It runs with no error set and leaves none but a grave one (an
// interrupt), which replaces the refusal.
using RestoreFn = void (*)(PyObject *node, Ref saved, bool flag, Stamp stamp);

// Logs how to restore `node`, whose stamp lives at `*stamp`, when an open
// scope is refused; nothing outside a scope.
// Answers the stamp the node takes with the change that follows: fresh when
// logged, 0 otherwise. Called before the change, with no Python code between
// reading what it saves and storing the change: a failure to log (a memory
// error, thrown) leaves the node as it was.
[[nodiscard]] Stamp record(PyObject *node, Stamp *stamp, Ref saved, bool flag, RestoreFn restore);

// Logs a step on `node` that carries no stamp (a member written back): when
// the scope is refused, `restore(node, saved, flag, 0)` runs and itself puts
// back only what the node still holds from the step. Nothing outside a scope.
void record_step(PyObject *node, Ref saved, bool flag, RestoreFn restore);

namespace detail {

struct Entry {
    Ref node;
    Ref saved;
    RestoreFn restore;
    // The node's stamp (inside the node, which `node` keeps alive; nullptr
    // for a step the restore judges itself), what it was before the change
    // and what the change made it.
    Stamp *stamp;
    Stamp before;
    std::uint64_t after;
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
    // The frame's number on the thread: 0 for the one no fence made.
    std::uint64_t id;
};

// Plain values. The log is made on a thread's first entry and freed at its
// exit, or once it has grown large and emptied; always empty outside a
// scope. It is shared by every frame of the thread, so no fence saves it.
struct State {
    std::vector<Entry> *log = nullptr;
    Frame frame{};
    // The frames out of reach, made on the first fence met inside a scope.
    std::vector<Frame> *out_of_reach = nullptr;
    std::uint64_t frames_made = 0;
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

// Makes the frame numbered `id` the running one, the running one going out of
// reach. False when no frame out of reach has that number: the fence that
// made it has left (its greenlet entered it before this scope's greenlet
// opened the scope in it), and the scope has nothing left to count down.
[[nodiscard]] bool take_back_frame(std::uint64_t id) noexcept;

}  // namespace detail

class [[nodiscard]] Scope {
public:
    Scope() noexcept : mark_(detail::logged()), frame_(detail::STATE.frame.id)
    {
        ++detail::STATE.frame.depth;
    }
    ~Scope()
    {
        if (detail::STATE.frame.id != frame_ && !detail::take_back_frame(frame_)) [[unlikely]] {
            return;
        }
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
        if (detail::STATE.frame.id != frame_ && !detail::take_back_frame(frame_)) [[unlikely]] {
            return;
        }
        if (detail::logged() > mark_) {
            detail::restore_to(mark_);
        }
    }

    // Restores only what was logged after `mark` (taken by `mark()` while the
    // scope was open): the steps before it keep what they changed.
    void refuse_above(std::size_t mark)
    {
        if (detail::STATE.frame.id != frame_ && !detail::take_back_frame(frame_)) [[unlikely]] {
            return;
        }
        if (detail::logged() > mark) {
            detail::restore_to(mark);
        }
    }

private:
    std::size_t mark_;
    std::uint64_t frame_;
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

    // Written by `enter` only: an inactive fence costs no stores. The frame
    // outside also stands out of reach, where another greenlet's scope may
    // take it (`outer_` is its copy, the one put back when that table could
    // not grow).
    detail::Frame outer_;
    std::uint64_t own_;
    bool outer_out_of_reach_;
    bool active_ = false;
};

// While it lives, a call of `value`'s own joining method (`custom_apply`;
// a list's `extend`, a container's `use_value_spec`) joins the open scopes
// instead of starting behind a fence.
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

// Whether a joining method's call on `self` is the one the mark was set
// for; answering yes takes the mark, so a nested call starts fenced.
inline bool joins(PyObject *self) noexcept
{
    if (detail::STATE.frame.joining != self) {
        return false;
    }
    detail::STATE.frame.joining = nullptr;
    return true;
}

}  // namespace norv::undo
