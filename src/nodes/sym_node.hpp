// The tree state every symbolic node carries: embedded by value in the
// containers (after their value spec and change callback) and in objects
// (after their field dict). Not a Python type of its own.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <utility>

#include "core/error.hpp"
#include "core/none.hpp"
#include "core/ref.hpp"

namespace norv::nodes {

struct SymNode {
    // References a node gave up. Their release may run finalizers that read
    // the node again, so holders of a node's access flag collect them here
    // and let them go once the access has ended, in the order they were
    // given up.
    class Released {
    public:
        Released() = default;
        Released(const Released &) = delete;
        Released &operator=(const Released &) = delete;
        ~Released()
        {
            for (std::size_t i = 0; i < n_; ++i) {
                refs_[i].reset();
            }
        }
        void add(Ref r)
        {
            if (!r) {
                return;
            }
            if (n_ == refs_.size()) {
                panic("more released references than a node holds");
            }
            refs_[n_++] = std::move(r);
        }

    private:
        std::array<Ref, 6> refs_;
        std::size_t n_ = 0;
    };

    // Absent references read as None wherever Python sees them.
    Ref parent;
    Ref path;
    Ref origin;
    bool sealed = false;
    bool allow_partial = false;
    bool accessor_writable = true;
    // The node is made: a construction ran on it, or a clone, a copy or a
    // rebuild finished it. What tells a blank node (made by `__new__` alone,
    // which the copy module and the unpickler fill) from a constructed one,
    // whatever its path says.
    bool constructed = false;

    // Whether the node names a parent (absent and None name none).
    bool names_parent() const noexcept { return parent && parent.get() != Py_None; }

    // Parent, path and origin become absent, in that order; the flags stay.
    static void clear_refs(SymNode &node, Released &out);

    // The start of a construction: the three flags (in this argument
    // order), and the node marked constructed; the origin is left to the
    // caller. A node that names a parent keeps it and its path, whether or
    // not that parent can be shown to hold it (a link kept wrongly costs at
    // most a refused write, one dropped wrongly a cycle), and the given path
    // is dropped; any other node takes no parent and the given path. True
    // when the node may sit in a tree (it was constructed before, or names a
    // parent): a first construction of a free node has no ancestor, and
    // adoption refuses the node itself as it comes.
    static bool reset_for_construct(SymNode &node, Ref path, bool allow_partial, bool accessor_writable,
                                    bool sealed, Released &out);

    // A copy of `node`'s facts, its references shared.
    static SymNode copy_of(const SymNode &node);

    // Takes a construction's reset back: each fact of `node` that still
    // holds what the reset left there (`now`) gets what it held before
    // (`was`, whose references it takes); one that other code changed since
    // keeps the change. The references given up go to `out`.
    static void take_back(SymNode &node, SymNode &was, const SymNode &now, Released &out);

    int traverse(visitproc visit, void *arg) const
    {
        Py_VISIT(parent.get());
        Py_VISIT(path.get());
        Py_VISIT(origin.get());
        return 0;
    }
};

}  // namespace norv::nodes
