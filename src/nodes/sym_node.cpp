/*
 * Keeps the tree state of a symbolic node in step through construction, copying and undo. All
 * references a function gives up go to the caller's `Released`, so nothing is freed while the
 * node's access is held.
 */
#include "nodes/sym_node.hpp"

namespace norv::nodes {

void SymNode::clear_refs(SymNode &node, Released &out)
{
    out.add(std::move(node.parent));
    out.add(std::move(node.path));
    out.add(std::move(node.origin));
}

// Example: on a free node's first construction, `constructed` is false and no parent is named, so
// the result is false and the given path replaces the old one. On a second construction the result
// is true.
bool SymNode::reset_for_construct(SymNode &node, Ref path, bool allow_partial, bool accessor_writable,
                                  bool sealed, Released &out)
{
    const bool placed = node.names_parent();
    const bool again = node.constructed || placed;
    if (placed) {
        out.add(std::move(path));
    }
    else {
        out.add(std::move(node.parent));
        out.add(std::exchange(node.path, std::move(path)));
    }
    node.allow_partial = allow_partial;
    node.accessor_writable = accessor_writable;
    node.sealed = sealed;
    node.constructed = true;
    return again;
}

// `Ref::borrow` takes a new strong reference to the same object for each fact, so the copy and
// `node` hold the same parent, path and origin.
SymNode SymNode::copy_of(const SymNode &node)
{
    SymNode copy;
    copy.parent = Ref::borrow(node.parent.get());
    copy.path = Ref::borrow(node.path.get());
    copy.origin = Ref::borrow(node.origin.get());
    copy.sealed = node.sealed;
    copy.allow_partial = node.allow_partial;
    copy.accessor_writable = node.accessor_writable;
    copy.constructed = node.constructed;
    return copy;
}

// References are compared by identity, not equality. Example: if the reset set `sealed` from false
// to true and it is still true, it returns to false. If other code has set it back to false since,
// it keeps that value.
void SymNode::take_back(SymNode &node, SymNode &was, const SymNode &now, Released &out)
{
    auto ref_back = [&](Ref SymNode::*fact) {
        if ((node.*fact).get() == (now.*fact).get()) {
            out.add(std::exchange(node.*fact, std::move(was.*fact)));
        }
    };
    auto flag_back = [&](bool SymNode::*fact) {
        if (node.*fact == now.*fact) {
            node.*fact = was.*fact;
        }
    };
    ref_back(&SymNode::parent);
    ref_back(&SymNode::path);
    ref_back(&SymNode::origin);
    flag_back(&SymNode::sealed);
    flag_back(&SymNode::allow_partial);
    flag_back(&SymNode::accessor_writable);
    flag_back(&SymNode::constructed);
}

}  // namespace norv::nodes
