#include "core/undo.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/tls.hpp"

namespace norv::undo {

namespace detail {

NORV_HOT_TLS constinit thread_local State STATE;

namespace {

// A log this large is given back once it has emptied, so one big operation,
// accepted or refused, does not hold its memory for the thread's life.
constexpr std::size_t KEPT_CAPACITY = 1024;

// Stamps are unique across threads: another thread's entry for the same node
// never passes for this one's.
std::atomic<Stamp> NEXT_STAMP{1};

#ifdef NORV_TEST_PROBES
thread_local bool FAIL_NEXT = false;
#endif

// Frees the log at thread exit. Touched only when a thread first logs, so a
// thread that never logs registers nothing.
struct LogOwner {
    bool armed = false;
    ~LogOwner()
    {
        // Outside a scope the log holds no references; were it ever not empty,
        // releasing them here, without the interpreter, would be unsafe.
        if (STATE.log != nullptr && STATE.log->empty()) {
            delete STATE.log;
            STATE.log = nullptr;
        }
    }
};

thread_local LogOwner OWNER;

// Gives the log back once it is empty and has grown large. A finalizer run
// before may have freed it already.
void release_if_grown() noexcept
{
    if (logged() == 0 && STATE.log != nullptr && STATE.log->capacity() > KEPT_CAPACITY) {
        delete STATE.log;
        STATE.log = nullptr;
    }
}

// Changes logged over a change still open: the stamps that a live entry,
// or a deferred restore, puts back when it restores. At most one holder of
// each, as a node's stamp moves on once a change is logged over it. Another
// thread's operation logs over a change this thread's operation made, so
// the two logs do not unwind in turn: a refused change found overlaid
// waits here for the holder of its stamp, and goes back only once that
// holder restores to it. Process-wide, under the interpreter lock (one
// interpreter per process); made on the first overlay, never freed, so
// nothing here is released at exit without the interpreter.
std::unordered_set<Stamp> *HELD = nullptr;

// A change under an overlay, by its own stamp: a refused entry as it was
// logged, or an accepted one with no `restore`, final once the node is back
// at it.
std::unordered_map<Stamp, Entry> *DEFERRED = nullptr;

// Whether a change still open was logged over `e`'s: a live entry (or a
// deferred one) puts `e.after` back when it restores.
bool overlaid(const Entry &e) noexcept
{
    return *e.stamp != 0 && HELD != nullptr && HELD->contains(e.after);
}

// Keeps `e` until the overlay restores to its stamp or lets it go; false
// when the table cannot take it.
bool defer(Entry &&e) noexcept
{
    try {
        const Stamp key = e.after;
        DEFERRED->emplace(key, std::move(e));
        return true;
    }
    catch (const std::bad_alloc &) {
        return false;
    }
}

// A holder of `before` ends without restoring to it (its operation settled,
// or what it overlaid is gone): the change `before` names is final, and so
// is what waited for it.
void let_go(Stamp before) noexcept
{
    while (before != 0) {
        HELD->erase(before);
        auto it = DEFERRED->find(before);
        if (it == DEFERRED->end()) {
            return;
        }
        // Released at the end of the round: a finalizer it runs may log anew.
        Entry done = std::move(it->second);
        DEFERRED->erase(it);
        before = done.before;
    }
}

// Puts `e`'s change back when the node still holds it, then what waited for
// the stamp the node is back at; keeps it waiting when a holder of its stamp
// overlays it; lets it go when the node holds a final change since.
void take_back(Entry &e)
{
    if (*e.stamp == e.after) {
        Stamp at = e.before;
        if (at != 0) {
            HELD->erase(at);
        }
        e.restore(e.node.get(), std::move(e.saved), e.flag, at);
        // Each step checks again: restoring releases references, and a
        // finalizer may change the node or hold its stamp anew.
        while (at != 0 && !HELD->contains(at)) {
            auto it = DEFERRED->find(at);
            if (it == DEFERRED->end()) {
                return;
            }
            Entry d = std::move(it->second);
            DEFERRED->erase(it);
            if (*d.stamp != at) {
                let_go(d.before);
                return;
            }
            if (d.restore == nullptr) {
                *d.stamp = 0;
                return;
            }
            at = d.before;
            if (at != 0) {
                HELD->erase(at);
            }
            d.restore(d.node.get(), std::move(d.saved), d.flag, at);
        }
        return;
    }
    // A table that cannot take it leaves the overlay's own change standing.
    const Stamp before = e.before;
    if (!overlaid(e) || !defer(std::move(e))) {
        let_go(before);
    }
}

void forget_to(std::size_t mark) noexcept
{
    // One entry at a time: releasing references runs finalizers, which may
    // log anew behind fences of their own.
    while (logged() > mark) {
        Entry done = std::move(STATE.log->back());
        STATE.log->pop_back();
        // The change is final now: no refusal may take it back, and an
        // operation that relies on it has nothing to take over; nor does
        // the change it was logged over.
        if (*done.stamp == done.after) {
            *done.stamp = 0;
        }
        const Stamp before = done.before;
        if (overlaid(done)) {
            // Overlaid by a change still open: the node is final once that
            // one restores to this change.
            (void)defer(Entry{std::move(done.node), Ref(), nullptr, done.stamp, 0, done.after, false});
        }
        let_go(before);
    }
}

}  // namespace

#ifdef NORV_TEST_PROBES
void fail_next_record() noexcept
{
    FAIL_NEXT = true;
}
#endif

constinit std::vector<Check> *CHECKS = nullptr;
NORV_HOT_TLS constinit thread_local std::uint64_t THREAD = 0;

std::vector<Check> &make_checks()
{
    auto checks = std::make_unique<std::vector<Check>>();
    checks->reserve(64);
    CHECKS = checks.release();
    return *CHECKS;
}

std::uint64_t number_thread() noexcept
{
    static constinit std::atomic<std::uint64_t> next{1};
    THREAD = next.fetch_add(1, std::memory_order_relaxed);
    return THREAD;
}

void settle() noexcept
{
    if (std::uncaught_exceptions() > STATE.frame.unwinding) {
        // Unwound by a fault already on its way to the interpreter: a second
        // one met while restoring cannot be reported beside it.
        try {
            restore_to(STATE.frame.base);
        }
        catch (const Panic &) {
        }
        catch (const std::exception &) {
        }
    }
    forget_to(STATE.frame.base);
    release_if_grown();
}

void restore_to(std::size_t mark)
{
    Ref in_flight = Ref::steal(PyErr_GetRaisedException());
    while (logged() > mark) {
        // Taken out before it runs: restoring releases references, whose
        // finalizers may log anew behind fences of their own.
        Entry e = std::move(STATE.log->back());
        STATE.log->pop_back();
        // Only what the node still holds from this change goes back: a change
        // made since (Python code's, another thread's, an operation that took
        // the binding over) stays. No Python code runs from the check to the
        // store.
        take_back(e);
    }
    release_if_grown();
    PyErr_SetRaisedException(in_flight.release());
}

}  // namespace detail

using detail::STATE;

Stamp record(PyObject *node, Stamp *stamp, Ref saved, bool flag, RestoreFn restore)
{
    detail::State &s = STATE;
    if (s.frame.depth == 0) {
        return 0;
    }
#ifdef NORV_TEST_PROBES
    if (detail::FAIL_NEXT) {
        detail::FAIL_NEXT = false;
        throw std::bad_alloc();
    }
#endif
    if (s.log == nullptr) {
        detail::OWNER.armed = true;
        s.log = new std::vector<detail::Entry>();
    }
    if (s.log->size() == s.frame.base) {
        s.frame.unwinding = std::uncaught_exceptions();
    }
    const Stamp before = *stamp;
    if (before != 0) {
        if (detail::HELD == nullptr) {
            detail::HELD = new std::unordered_set<Stamp>();
        }
        if (detail::DEFERRED == nullptr) {
            detail::DEFERRED = new std::unordered_map<Stamp, detail::Entry>();
        }
    }
    const Stamp after = detail::NEXT_STAMP.fetch_add(1, std::memory_order_relaxed);
    s.log->push_back(detail::Entry{Ref::borrow(node), std::move(saved), restore, stamp, before, after, flag});
    if (before != 0) {
        // Logged over a change still open: this entry holds its stamp. An
        // entry that cannot hold it is not logged.
        try {
            detail::HELD->insert(before);
        }
        catch (...) {
            s.log->pop_back();
            throw;
        }
    }
    return after;
}

bool owned(Stamp stamp) noexcept
{
    const detail::State &s = STATE;
    if (stamp == 0 || detail::logged() <= s.frame.base) {
        return false;
    }
    const auto first = s.log->begin() + static_cast<std::ptrdiff_t>(s.frame.base);
    const auto at = std::lower_bound(first, s.log->end(), stamp,
                                     [](const detail::Entry &e, Stamp value) { return e.after < value; });
    return at != s.log->end() && at->after == stamp;
}

void Fence::enter() noexcept
{
    detail::State &s = STATE;
    outer_ = s.frame;
    active_ = true;
    s.frame = detail::Frame{.depth = 0, .base = detail::logged(), .joining = nullptr, .unwinding = 0};
}

void Fence::leave() noexcept
{
    // Every scope behind the fence has settled: the log is back at its base.
    STATE.frame = outer_;
}

}  // namespace norv::undo
