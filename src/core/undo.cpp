#include "core/undo.hpp"

#include <utility>
#include <vector>

#include "core/tls.hpp"

namespace norv::undo {

namespace detail {

NORV_HOT_TLS constinit thread_local State STATE;

void forget_all() noexcept
{
    // One entry at a time: releasing references runs finalizers, which may
    // log anew (nothing is logged outside a scope, so the loop ends).
    while (logged() != 0) {
        Entry done = std::move(STATE.log->back());
        STATE.log->pop_back();
    }
}

void restore_to(std::size_t mark)
{
    Ref in_flight = Ref::steal(PyErr_GetRaisedException());
    while (logged() > mark) {
        // Taken out before it runs: restoring releases references, whose
        // finalizers may log anew.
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
        s.log = new std::vector<detail::Entry>();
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

}  // namespace norv::undo
