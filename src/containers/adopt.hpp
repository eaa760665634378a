// Child adoption: the one step every value written into a symbolic dict,
// list, object or record passes before it is stored. A symbolic value becomes
// a child of its new container (its new path and parent given through its own
// `sym_setpath` and `sym_setparent`, so host overrides take part), is cloned
// when it already belongs elsewhere, and is refused when the insertion would
// make a tree contain itself.
#pragma once

#include <Python.h>

#include <optional>
#include <vector>

#include "core/borrow.hpp"
#include "core/error.hpp"
#include "core/ref.hpp"
#include "core/scope_chain.hpp"
#include "nodes/sym_node.hpp"

namespace norv::containers::write {
class Taken;
}  // namespace norv::containers::write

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
// A construction's `taken` (may be nullptr) records a free value adopted as
// it is under a parent that is not None, with the path it had, for its
// refusal to let go again. `fresh` is a clone `clone_if_held` made for this
// very store: a bulk operation's `seen` set never takes it, nor does `taken`.
Ref relocate_if_symbolic(PyObject *key, PyObject *value, bool enabled, PyObject *parent_path, PyObject *owner,
                         PyObject *parent, PyObject *seen, std::optional<PyObject *> replaced = std::nullopt,
                         write::Taken *taken = nullptr, PyObject *fresh = nullptr);

// As `relocate_if_symbolic` for a member `owner` holds at `key` (a record's
// attribute view built from its cells): a value naming the owner is at its
// place whatever path it carries (a re-path of the owner may be under way,
// its walk not past this member yet) and takes the path under
// `parent_path`, never cloned unless this bulk operation placed it already
// (`seen`, a set or nullptr).
Ref relocate_held_member(PyObject *key, PyObject *value, bool enabled, PyObject *parent_path, PyObject *owner,
                         PyObject *parent, PyObject *seen, write::Taken *taken);

class ConstructionScreen;

// The value a validating store hands its field's apply: adoption's clone,
// made now, of a value adoption would clone (held by another parent, held by
// the owner at another place, or already placed by this bulk operation);
// any other value as it is, for adoption to decide once validation is done.
// A field's apply binds the value it is given, fills its defaults and writes
// them through the value's own gates, notifying its owner: on a node held
// elsewhere that would change the tree holding it. Arguments as
// `relocate_if_symbolic` takes them; a value that a construction's `screen`
// (may be nullptr) meets is left to that screen, which refuses it once
// validation is done, rather than copied with the node half-built in it.
Ref clone_if_held(PyObject *key, PyObject *value, bool enabled, PyObject *parent_path, PyObject *owner,
                  PyObject *seen, std::optional<PyObject *> replaced = std::nullopt,
                  ConstructionScreen *screen = nullptr);

// `value` itself unless it is a plain list or dict (exactly) holding, at any
// depth of plain containers, a node held elsewhere: then a copy holding
// clones of those nodes, made before a spec's apply validates the plain
// container in place (binding and filling what it holds). A free node there
// that would hold `owner` is refused with the cycle error. `clone_if_held`
// does this for a plain container; a construction that formalises its
// members with no field and applies its spec afterwards calls it for each.
Ref clone_held_in_plain(PyObject *key, PyObject *value, bool enabled, PyObject *parent_path, PyObject *owner,
                        ConstructionScreen *screen = nullptr);

// `clone_if_held` for each item of the dict `values`, the keyword values of
// an object's or record's construction: `values` itself when nothing was
// cloned, else a copy holding the clones. `enabled` (may be nullptr: the
// owner adopts) is asked only once a value is not a scalar.
Ref clone_held_items(PyObject *values, Maybe<bool> (*enabled)(PyObject *owner), PyObject *parent_path,
                     PyObject *owner, ConstructionScreen *screen);

// Refuses inserting `value` into `owner` when `value` is `owner` or one of its
// ancestors (ValueError). A parent chain that loops without reaching a root
// (only host code can make one) raises RuntimeError instead of walking forever.
Status guard_no_cycle(PyObject *owner, PyObject *value, PyObject *path);

// Refuses, as adoption would, a value in a symbolic tree that has no parent
// and is `owner` or one of its ancestors: for a check made before the value
// is stored where a refused value would stay.
Status guard_free_value(PyObject *owner, PyObject *value, PyObject *path);

// The one cycle screen of a construction, run where the values it is about
// to store are known (after its own validation and transforms) and before
// the first of them is stored or adopted: a value that is the node itself or
// any of its ancestors, free or held, is refused with adoption's cycle
// error (a held one would be cloned half-built, or copy a tree holding
// itself). The node's parent chain is read once, at the first value that is
// not a scalar; `enabled` (may be nullptr), asked only once a value is
// found in the chain, says whether the construction adopts at all. A
// refused value's path is under `path`, the place the construction puts its
// children (nullptr: the node's path when the value is refused).
class ConstructionScreen {
public:
    explicit ConstructionScreen(PyObject *node, Maybe<bool> (*enabled)(PyObject *node) = nullptr,
                                PyObject *path = nullptr) noexcept
        : node_(node), enabled_(enabled), path_(path)
    {
    }

    // The value to be stored under `key`.
    Status check(PyObject *key, PyObject *value);
    // Whether `value` is the node or one of its ancestors: what `check`
    // refuses once the construction adopts.
    Maybe<bool> meets(PyObject *key, PyObject *value);
    // Each item of the dict `values`, in order.
    Status check_items(PyObject *values);

private:
    Maybe<bool> in_chain(PyObject *key, PyObject *value);
    Ref child_path(PyObject *key) const;

    PyObject *node_;
    Maybe<bool> (*enabled_)(PyObject *);
    PyObject *path_;
    std::vector<Ref> chain_;  // the node's ancestors, nearest first
    Ref loop_;                // where the chain came back to itself, if it did
    bool loaded_ = false;
};

// The construction screen of the nodes a construction's fill builds around
// the values it validated (`build_wrap_node`): such a node screens what it
// is about to take before it adopts any of it, so an ancestor given inside
// a list or dict is refused before a node the refused construction drops
// re-parents it, or, held elsewhere, clones it with the node half-built in
// it. Each check reads the node's parent chain again, as Python code may
// have run since the last one.
class FillScreen {
public:
    // `taken` (may be nullptr): where the nodes built record the free values
    // they adopt, for the construction's refusal to let go again.
    explicit FillScreen(PyObject *node, Maybe<bool> (*enabled)(PyObject *node) = nullptr,
                        write::Taken *taken = nullptr) noexcept
        : node_(node), enabled_(enabled), taken_(taken)
    {
    }

    write::Taken *taken() const noexcept { return taken_; }

    // The members of the dict, or the elements of the list, `members`, which
    // a node built at `path` is about to take.
    Status check_taken(PyObject *path, PyObject *members) const;
    // The same for a list of (key, member) pairs.
    Status check_pairs(PyObject *path, PyObject *pairs) const;
    // The value stored as it is under `key` of the node, at `path`, its place.
    Status check(PyObject *path, PyObject *key, PyObject *value) const;
    // Each item of the dict `values`, in order, as `check` does.
    Status check_items(PyObject *path, PyObject *values) const;

    // The screen for the nodes `transform` asks for, while alive: the driver
    // and the value specs between a fill and the node it builds carry the
    // child transform, not the construction, hence one per thread, and keyed
    // by the transform so that a node built for any other one (a nested
    // construction's, a write's) screens nothing for this construction.
    class For;

    // The screen installed for `transform` on this thread, or nullptr.
    static const FillScreen *of(PyObject *transform) noexcept;

private:
    PyObject *node_;
    Maybe<bool> (*enabled_)(PyObject *);
    write::Taken *taken_;
};

class FillScreen::For {
public:
    For(const FillScreen &screen, PyObject *transform);

    struct Installed {
        FillScreen screen;
        PyObject *transform;
    };

private:
    scope_chain::Linked<Installed> installed_;
};

// The parent link a node stores, None at a root: the next node up on the
// cycle walk. A native container's and an object's or a record's are read in
// place (an object's Python getter refuses an object whose construction never
// ran), so a host class's `sym_parent` override is not heard; anything else
// answers through `sym_parent`.
Ref stored_parent(PyObject *node);

// Whether `owner` holds `value` (identity), read in place with no Python
// code: a dict's or a list's storage, an object's fields, a record's cells;
// false for any other owner.
bool holds_in_place(PyObject *owner, PyObject *value);

// Whether `node`, a native container, object or record, names `parent` as
// its parent, read in place with no Python code; false for anything else.
bool names_parent_in_place(PyObject *node, PyObject *parent) noexcept;

// Whether `node` names no parent, read in place with no Python code (a
// native container, object or record); false for anything else.
bool free_in_place(PyObject *node) noexcept;

}  // namespace norv::containers::adopt
