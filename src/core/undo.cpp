#include "core/undo.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/threads.hpp"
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
std::atomic<std::uint64_t> NEXT_STAMP{1};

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
        delete STATE.out_of_reach;
        STATE.out_of_reach = nullptr;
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

// Puts `e`'s change back when the node still holds it: a change made since
// (Python code's, a restore's) stays.
void take_back(Entry &e)
{
    if (e.stamp == nullptr || *e.stamp == Stamp(e.after)) {
        e.restore(e.node.get(), std::move(e.saved), e.flag, e.before);
    }
}

void forget_to(std::size_t mark) noexcept
{
    // One entry at a time: releasing references runs finalizers, which may
    // log anew behind fences of their own.
    while (logged() > mark) {
        Entry done = std::move(STATE.log->back());
        STATE.log->pop_back();
        // The change is final now: no refusal may take it back.
        if (done.stamp != nullptr && *done.stamp == Stamp(done.after)) {
            *done.stamp = 0;
        }
    }
}

}  // namespace

#ifdef NORV_TEST_PROBES
void fail_next_record() noexcept
{
    FAIL_NEXT = true;
}
#endif

namespace {

// Takes the frame numbered `id` out of the table into `into`; false when no
// frame there has that number. A log another frame settled meanwhile may
// have shrunk below its base.
bool take_out_of_reach(std::uint64_t id, Frame &into) noexcept
{
    std::vector<Frame> *frames = STATE.out_of_reach;
    if (frames == nullptr) {
        return false;
    }
    for (auto at = frames->rbegin(); at != frames->rend(); ++at) {
        if (at->id == id) {
            into = *at;
            frames->erase(std::next(at).base());
            into.base = std::min(into.base, logged());
            return true;
        }
    }
    return false;
}

// Puts `frame` in the table; false when it cannot grow.
bool put_out_of_reach(const Frame &frame) noexcept
{
    try {
        if (STATE.out_of_reach == nullptr) {
            OWNER.armed = true;
            STATE.out_of_reach = new std::vector<Frame>();
        }
        STATE.out_of_reach->push_back(frame);
        return true;
    }
    catch (const std::bad_alloc &) {
        return false;
    }
}

}  // namespace

bool take_back_frame(std::uint64_t id) noexcept
{
    Frame own;
    if (!take_out_of_reach(id, own)) {
        return false;
    }
    if (!put_out_of_reach(STATE.frame)) {
        // The running frame is kept rather than lost (the erase left room).
        STATE.out_of_reach->push_back(own);
        return false;
    }
    STATE.frame = own;
    return true;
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
        // A restore that runs Python code drops its ordinary errors; a graver
        // one (an interrupt) goes on in place of the refusal, with it as context.
        if (PyErr_Occurred() != nullptr) [[unlikely]] {
            PyObject *grave = PyErr_GetRaisedException();
            if (in_flight) {
                PyException_SetContext(grave, in_flight.release());
            }
            in_flight = Ref::steal(grave);
        }
    }
    release_if_grown();
    PyErr_SetRaisedException(in_flight.release());
}

}  // namespace detail

using detail::STATE;

namespace {

// The entry's place in the log, made on the thread's first entry; the slots
// of the running frame's first entry take the count of C++ exceptions in flight.
std::vector<detail::Entry> *log_for_entry()
{
    detail::State &s = STATE;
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
    return s.log;
}

}  // namespace

Stamp record(PyObject *node, Stamp *stamp, Ref saved, bool flag, RestoreFn restore)
{
    if (STATE.frame.depth == 0) {
        return 0;
    }
    std::vector<detail::Entry> *log = log_for_entry();
    const std::uint64_t after = detail::NEXT_STAMP.fetch_add(1, std::memory_order_relaxed);
    log->push_back(detail::Entry{Ref::borrow(node), std::move(saved), restore, stamp, *stamp, after, flag});
    return Stamp(after, threads::this_thread());
}

void record_step(PyObject *node, Ref saved, bool flag, RestoreFn restore)
{
    if (STATE.frame.depth == 0) {
        return;
    }
    std::vector<detail::Entry> *log = log_for_entry();
    const std::uint64_t after = detail::NEXT_STAMP.fetch_add(1, std::memory_order_relaxed);
    log->push_back(detail::Entry{Ref::borrow(node), std::move(saved), restore, nullptr, 0, after, flag});
}

bool owned(Stamp stamp) noexcept
{
    const detail::State &s = STATE;
    if (stamp.id == 0 || detail::logged() <= s.frame.base) {
        return false;
    }
    const auto first = s.log->begin() + static_cast<std::ptrdiff_t>(s.frame.base);
    const auto at =
        std::lower_bound(first, s.log->end(), stamp.id,
                         [](const detail::Entry &e, std::uint64_t value) { return e.after < value; });
    return at != s.log->end() && at->after == stamp.id;
}

void Fence::enter() noexcept
{
    detail::State &s = STATE;
    outer_ = s.frame;
    active_ = true;
    own_ = ++s.frames_made;
    outer_out_of_reach_ = detail::put_out_of_reach(s.frame);
    s.frame =
        detail::Frame{.depth = 0, .base = detail::logged(), .joining = nullptr, .unwinding = 0, .id = own_};
}

void Fence::leave() noexcept
{
    detail::State &s = STATE;
    if (s.frame.id != own_ && !detail::take_back_frame(own_)) [[unlikely]] {
        return;
    }
    // Every scope behind the fence has settled, the log back at its base,
    // but for a scope another greenlet opened in this frame: what is logged
    // above the base is final then.
    if (s.frame.depth != 0 && detail::logged() > s.frame.base) [[unlikely]] {
        detail::forget_to(s.frame.base);
    }
    detail::Frame outer = outer_;
    if (outer_out_of_reach_) {
        (void)detail::take_out_of_reach(outer_.id, outer);
    }
    s.frame = outer;
}

}  // namespace norv::undo
