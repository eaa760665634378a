#include "containers/copy_session.hpp"

#include <utility>

#include "core/names.hpp"
#include "containers/adopt.hpp"

namespace norv::containers::copy_session {

namespace {

// The copy under way on this thread: its outermost scope's session. A plain
// pointer to a frame on the stack: it owns nothing.
thread_local Session *current = nullptr;

}  // namespace

Scope::Scope() noexcept : outermost_(current == nullptr)
{
    if (outermost_) {
        current = &session_;
    }
}

Scope::~Scope()
{
    // Closed before the held nodes go: a finalizer they run copies anew.
    if (outermost_) {
        current = nullptr;
    }
}

Status Scope::finish()
{
    if (!outermost_) {
        return Status::ok;
    }
    Session &s = session_;
    while (!s.order_.empty()) {
        Ref node = std::move(s.order_.back());
        s.order_.pop_back();
        if (!s.owed_.contains(node.get())) {
            continue;
        }
        // An owed node below another owed one is walked with it: the topmost
        // walks first. Owed nodes are ours, so their parents read in place;
        // a parent loop among them ends the climb after as many steps as
        // there are owed nodes.
        Ref top = Ref::borrow(node.get());
        for (std::size_t steps = s.owed_.size(); steps > 0; --steps) {
            Ref up = adopt::stored_parent(top.get());
            if (!up) {
                return error;
            }
            if (!s.owed_.contains(up.get())) {
                break;
            }
            top = std::move(up);
        }
        if (top.get() != node.get()) {
            // Reached by the walk above it unless its path stays unchanged
            // there, which leaves its own walk owed: then it is met again.
            s.order_.push_back(std::move(node));
        }
        const auto at = s.owed_.find(top.get());
        const Rewalk rewalk = at->second;
        s.owed_.erase(at);
        if (failed(rewalk(top.get()))) {
            return error;
        }
    }
    return Status::ok;
}

Placing::Placing(PyObject *node) noexcept : outer_(current != nullptr ? current->placing_ : nullptr)
{
    if (current != nullptr) {
        current->placing_ = node;
    }
}

Placing::~Placing()
{
    if (current != nullptr) {
        current->placing_ = outer_;
    }
}

bool defer_walk(PyObject *node, Rewalk rewalk)
{
    Session *s = current;
    if (s == nullptr) {
        return false;
    }
    if (node != s->placing_) {
        s->owed_.erase(node);
        return false;
    }
    if (s->owed_.emplace(node, rewalk).second) {
        s->order_.push_back(Ref::borrow(node));
    }
    return true;
}

void made(PyObject *node)
{
    Session *s = current;
    if (s != nullptr && s->made_.insert(node).second) {
        s->made_order_.push_back(Ref::borrow(node));
    }
}

bool was_made(PyObject *node) noexcept
{
    return current != nullptr && current->made_.contains(node);
}

bool open() noexcept
{
    return current != nullptr;
}

Ref clone(PyObject *value)
{
    Scope copy;
    Ref made_now = call_method(value, interned<"sym_clone">());
    if (!made_now || failed(copy.finish())) {
        return error;
    }
    // Inside a copy, the adoption that takes it later places it.
    made(made_now.get());
    return made_now;
}

}  // namespace norv::containers::copy_session
