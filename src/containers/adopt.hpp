// Child adoption: the one step every value written into a symbolic dict,
// list, object or record passes before it is stored. A symbolic value becomes
// a child of its new container (its new path and parent given through its own
// `sym_setpath` and `sym_setparent`, so host overrides take part), is cloned
// when it already belongs elsewhere, and is refused when the insertion would
// make a tree contain itself.
#pragma once

#include <Python.h>

#include <optional>

#include "core/borrow.hpp"
#include "core/error.hpp"
#include "core/ref.hpp"
#include "nodes/sym_node.hpp"

namespace norv::containers::adopt {

// A native container's tree state, read in place: parent and path (empty when
// absent) and its symbolic mode.
struct ChildState {
    Ref parent;
    Ref path;
    bool sym_mode;
};

// The state of a `SymDict` or `SymList` (subclasses included); nothing for
// any other value. A container that a native operation holds exclusively is
// an internal fault.
std::optional<ChildState> native_child_state(PyObject *value);

// The value to store under `key`: the value itself or the clone adoption made.
// `parent_path` and `parent` may be None; `seen` is a set or nullptr.
// `replaced` is given by an owner that keys its members by position (a list):
// the element the write replaces at `key`, nullptr when it adds a slot. Such
// an owner's children keep stale paths after insertions and deletions, so a
// value it owns counts as already in place only when it is that very element.
Ref relocate_if_symbolic(PyObject *key, PyObject *value, bool enabled, PyObject *parent_path, PyObject *owner,
                         PyObject *parent, PyObject *seen, std::optional<PyObject *> replaced = std::nullopt);

// Refuses inserting `value` into `owner` when `value` is `owner` or one of its
// ancestors (ValueError). A parent chain that loops without reaching a root
// (only host code can make one) raises RuntimeError instead of walking forever.
Status guard_no_cycle(PyObject *owner, PyObject *value, PyObject *path);

// Refuses, as adoption would, a value in a symbolic tree that has no parent
// and is `owner` or one of its ancestors: for a check made before the value
// is stored where a refused value would stay.
Status guard_free_value(PyObject *owner, PyObject *value, PyObject *path);

// Refuses, as `guard_free_value` does, the member `value` about to be stored
// under `key` of `owner`, whose path is `owner_path`: for a construction that
// screens its members before it changes anything. Without `owner_kept` (no
// parent keeps the owner in place) the owner itself is refused whatever
// parent it names. Scalars pass unread.
Status guard_free_member(PyObject *owner, PyObject *key, PyObject *value, PyObject *owner_path,
                         bool owner_kept);

// Refuses, before a construction changes anything, a member of `members` (a
// dict) that would make `owner`, whose path is `owner_path`, contain itself:
// the owner itself and, while a parent keeps the owner in place
// (`parented`), a free ancestor of it, as adoption would refuse them.
Status screen_members(PyObject *owner, PyObject *members, PyObject *owner_path, bool parented);

// Whether `parent` holds `node` as its member at the last key of `path` (a
// list: at any position, since its elements keep stale paths). A node that
// a construction runs on again keeps such a parent and its place, so the
// cycle walk still meets the link; a parent that no longer holds the node
// is left. False when `parent` is nullptr or of a kind that holds no members.
Maybe<bool> held_in_place(PyObject *node, PyObject *parent, PyObject *path);

// Where a construction finds `node`, whose tree state is `state` under
// `borrow`: `kept` holds its path when its parent holds it there
// (`held_in_place`), else nothing; `fresh` tells a node no construction ran
// on yet (it has no path), which has nothing a refusal must leave unchanged.
struct FoundPlace {
    Ref kept;
    bool fresh = false;
};
Maybe<FoundPlace> find_place(PyObject *node, const nodes::SymNode &state, BorrowFlag &borrow);

// The parent a node reports for the cycle walk, None at a root.
Ref tree_parent(PyObject *node);

}  // namespace norv::containers::adopt
