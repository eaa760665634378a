#include "core/undo.hpp"

#include <exception>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/tls.hpp"

namespace norv::undo {

namespace detail {

NORV_HOT_TLS constinit thread_local State STATE;

namespace {

// A log this large is given back once its operation has settled, so one big
// operation does not hold its memory for the thread's life.
constexpr std::size_t KEPT_CAPACITY = 1024;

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

void forget_to(std::size_t mark) noexcept
{
    // One entry at a time: releasing references runs finalizers, which may
    // log anew behind fences of their own.
    while (logged() > mark) {
        Entry done = std::move(STATE.log->back());
        STATE.log->pop_back();
    }
}

}  // namespace

void settle() noexcept
{
    if (std::uncaught_exceptions() > STATE.unwinding) {
        // Unwound by a fault already on its way to the interpreter: a second
        // one met while restoring cannot be reported beside it.
        try {
            restore_to(STATE.base);
        }
        catch (const Panic &) {
        }
        catch (const std::exception &) {
        }
    }
    forget_to(STATE.base);
    // A finalizer run above may have freed it already.
    if (STATE.base == 0 && logged() == 0 && STATE.log != nullptr && STATE.log->capacity() > KEPT_CAPACITY) {
        delete STATE.log;
        STATE.log = nullptr;
    }
}

void restore_to(std::size_t mark)
{
    Ref in_flight = Ref::steal(PyErr_GetRaisedException());
    while (logged() > mark) {
        // Taken out before it runs: restoring releases references, whose
        // finalizers may log anew behind fences of their own.
        Entry e = std::move(STATE.log->back());
        STATE.log->pop_back();
        e.restore(e.node.get(), std::move(e.saved), e.flag);
    }
    PyErr_SetRaisedException(in_flight.release());
}

}  // namespace detail

using detail::STATE;

void record(PyObject *node, Ref saved, bool flag, RestoreFn restore)
{
    detail::State &s = STATE;
    if (s.depth == 0 || node == s.kept) {
        return;
    }
    if (s.log == nullptr) {
        detail::OWNER.armed = true;
        s.log = new std::vector<detail::Entry>();
    }
    if (s.log->size() == s.base) {
        s.unwinding = std::uncaught_exceptions();
    }
    s.log->push_back(detail::Entry{Ref::borrow(node), std::move(saved), restore, flag});
}

Keep::Keep(PyObject *node) noexcept : outer_(STATE.kept)
{
    STATE.kept = node;
}

Keep::~Keep()
{
    STATE.kept = outer_;
}

void Fence::enter() noexcept
{
    detail::State &s = STATE;
    outer_ = Outer{s.depth, s.base, s.kept, s.joining, s.unwinding};
    active_ = true;
    s.depth = 0;
    s.base = detail::logged();
    s.kept = nullptr;
    s.joining = nullptr;
}

void Fence::leave() noexcept
{
    // Every scope behind the fence has settled: the log is back at its base.
    detail::State &s = STATE;
    s.depth = outer_.depth;
    s.base = outer_.base;
    s.kept = outer_.kept;
    s.joining = outer_.joining;
    s.unwinding = outer_.unwinding;
}

}  // namespace norv::undo
