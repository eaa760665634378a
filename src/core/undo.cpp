#include "core/undo.hpp"

#include <utility>
#include <vector>

#include "core/tls.hpp"

namespace norv::undo {

namespace {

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

NORV_HOT_TLS thread_local State STATE;

std::size_t logged() noexcept
{
    return STATE.log == nullptr ? 0 : STATE.log->size();
}

// Takes the newest entry out before it runs: restoring releases references,
// whose finalizers may log anew.
void restore_newest()
{
    Entry e = std::move(STATE.log->back());
    STATE.log->pop_back();
    e.restore(e.node.get(), std::move(e.saved), e.flag);
}

}  // namespace

void record(PyObject *node, Ref saved, bool flag, RestoreFn restore)
{
    State &s = STATE;
    if (s.depth == 0 || node == s.kept) {
        return;
    }
    if (s.log == nullptr) {
        s.log = new std::vector<Entry>();
    }
    s.log->push_back(Entry{Ref::borrow(node), std::move(saved), restore, flag});
}

Scope::Scope() noexcept : mark_(logged())
{
    ++STATE.depth;
}

Scope::~Scope()
{
    if (--STATE.depth != 0) {
        return;  // an enclosing scope may still be refused
    }
    while (logged() != 0) {
        Entry done = std::move(STATE.log->back());
        STATE.log->pop_back();
    }
}

void Scope::refuse()
{
    if (logged() <= mark_) {
        return;
    }
    Ref in_flight = Ref::steal(PyErr_GetRaisedException());
    while (logged() > mark_) {
        restore_newest();
    }
    PyErr_SetRaisedException(in_flight.release());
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
