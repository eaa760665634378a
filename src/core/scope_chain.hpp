// Chains of scopes open on a thread, which code running later on the thread
// walks (the write-backs an apply names, the values whose transform runs,
// the operations awaiting the node they build, a construction's screens).
//
// A scope's entry never stands in the scope's own stack frame: code that
// switches C stacks on the thread (a greenlet) swaps that frame out, and
// another stack's walk of the chain would read whatever stands there
// meanwhile. Each entry is a link on the heap, made when its scope opens and
// unlinked where it stands when the scope ends, so the scopes of two stacks
// may end in any order. Greenlets of one thread share the thread's chains.
#pragma once

#include <utility>

namespace norv::scope_chain {

template <class T>
struct Link {
    T entry;
    Link *outer;  // opened before it
    Link *inner;  // opened after it
};

// A chain's head: a constinit thread-local.
template <class T>
struct Chain {
    Link<T> *innermost = nullptr;
};

// An entry on `chain` for the length of the scope. Making it may throw a
// memory error.
template <class T>
class [[nodiscard]] Linked {
public:
    template <class... Args>
    explicit Linked(Chain<T> &chain, Args &&...args)
        : chain_(chain), link_(new Link<T>{T{std::forward<Args>(args)...}, chain.innermost, nullptr})
    {
        if (link_->outer != nullptr) {
            link_->outer->inner = link_;
        }
        chain.innermost = link_;
    }
    ~Linked()
    {
        if (link_->inner != nullptr) {
            link_->inner->outer = link_->outer;
        }
        else {
            chain_.innermost = link_->outer;
        }
        if (link_->outer != nullptr) {
            link_->outer->inner = link_->inner;
        }
        delete link_;
    }
    Linked(const Linked &) = delete;
    Linked &operator=(const Linked &) = delete;

    T &operator*() const noexcept { return link_->entry; }
    T *operator->() const noexcept { return &link_->entry; }
    // The entry opened before this one that is still open, or nullptr.
    T *outer() const noexcept { return link_->outer != nullptr ? &link_->outer->entry : nullptr; }

private:
    Chain<T> &chain_;
    Link<T> *link_;
};

// The innermost entry `pred` accepts, or nullptr.
template <class T, class Pred>
T *find(const Chain<T> &chain, Pred &&pred) noexcept
{
    for (Link<T> *l = chain.innermost; l != nullptr; l = l->outer) {
        if (pred(static_cast<const T &>(l->entry))) {
            return &l->entry;
        }
    }
    return nullptr;
}

}  // namespace norv::scope_chain
