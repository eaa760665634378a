// Topology and sealing of the symbolic containers: the operations that change
// a node's parent, path, origin, seal and accessor-writability and carry the
// change on to its children.
//
// They act on the node's own fields: no flag scope is read and no permission
// checked. A change reaches a child only through the child's own Python
// method (`sym_setparent`, `sym_setpath`, `sym_seal`), so host components and
// overrides take part; each container walks one level and the subtree is
// reached through the chain of calls, each level under a recursion guard.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <optional>
#include <unordered_set>

#include "core/args.hpp"
#include "core/boundary.hpp"
#include "core/names.hpp"
#include "containers/adopt.hpp"
#include "containers/container.hpp"
#include "nodes/markers.hpp"

namespace norv::containers::container_topology {

using FieldsOf = ContainerFields &(*)(PyObject *);

// For each child in the list `children` that `test` accepts,
// `child.<method>(arg)`, the result dropped; the first error ends the walk.
// The length is read once and each child read when it is reached, so a live
// list that host code shortens meanwhile raises IndexError.
Status call_children(PyObject *children, Maybe<bool> (*test)(PyObject *), PyObject *method, PyObject *arg);

// Stores `parent` (None as absent).
void store_parent(ContainerFields &f, PyObject *parent);

// Stores `path` when `old != path` holds (Python's `!=`); whether it did.
Maybe<bool> store_path_if_changed(ContainerFields &f, PyObject *path);

// The container bridge must be installed and `new_path` an instance of its
// `keypath_cls`, else an AssertionError without a message.
Status require_keypath(PyObject *new_path);

// The frame of a container's `_update_children_paths` core: `new_path` is
// checked (`require_keypath`), nothing is walked outside symbolic mode, and
// `walk` visits the children under one recursion level, unless a copy places
// the container and owes the walk (`copy_session`), which `rewalk` then
// makes with the path the container has when the copy finishes.
Status update_children(PyObject *self, ContainerFields &f, PyObject *new_path,
                       Status (*walk)(PyObject *self, PyObject *new_path), Status (*rewalk)(PyObject *self));

// The container's path, read in place (None when absent).
Ref path_in_place(ContainerFields &f);

// `keypath_cls(key, new_path)` and `child.sym_setpath(child_path)`, the
// result dropped.
Ref build_child_path(PyObject *key, PyObject *new_path);
Status give_path(PyObject *child, PyObject *child_path);

// `keypath_cls(key, new_path)`, then `child.sym_setpath(...)`.
Status repath_child(PyObject *child, PyObject *key, PyObject *new_path);

// Whether `child` names `holder` as its parent, read in place with no Python
// code. A child that names no parent (stored without adoption) counts, as
// does a node whose parent link is not ours to read in place (a host class
// of its own); one that names another node has moved away.
Maybe<bool> names_holder(PyObject *child, PyObject *holder);

// A walk's re-path of one child: `keypath_cls(key, new_path)` is built first
// (it may run Python code), then `still()` tells (its last reads in place,
// with no Python code between them and the call) whether the child still takes it (it
// still names the node and sits at `key`, and the node's path is still the
// one the walk gives); only then `child.sym_setpath(...)`. Whether it was
// called.
template <class Still>
Maybe<bool> repath_child_if(PyObject *child, PyObject *key, PyObject *new_path, Still &&still)
{
    Ref child_path = build_child_path(key, new_path);
    if (!child_path) {
        return error;
    }
    const Maybe<bool> takes = still();
    if (!takes || !*takes) {
        return takes;
    }
    if (failed(give_path(child, child_path.get()))) {
        return error;
    }
    return true;
}

// Whether a value placed in a node takes part in the node's topology: it is
// no scalar and it is in a tree.
Maybe<bool> in_tree_value(PyObject *value);

// A child placed at a key of a node whose path, when the child was given its
// own, was `given` (nullptr: not known): when the node's path, `path_now()`
// (read in place; None when it has none), is another object now, a re-path
// may have passed the key before the child arrived, so the child takes
// `make_path(now)`. Only while, read after its parent link and right before
// its `sym_setpath`, the child names `parent`, the node's path is still that
// one and `held()` (in place, or an error) says the child still sits at the key;
// otherwise whoever moved it or re-pathed the node again gives it its path.
template <class PathNow, class MakePath, class Held>
Status follow_moved_path(PyObject *child, PyObject *parent, PyObject *given, PathNow &&path_now,
                         MakePath &&make_path, Held &&held)
{
    Ref now = path_now();
    if (!now) {
        return error;
    }
    if (now.get() == given) {
        return Status::ok;
    }
    const Maybe<bool> takes_part = in_tree_value(child);
    if (!takes_part || !*takes_part) {
        return takes_part ? Status::ok : Status::error;
    }
    Ref child_path = make_path(now.get());
    Ref owner = child_path ? adopt::stored_parent(child) : Ref();
    if (!owner) {
        return error;
    }
    Ref again = path_now();
    const Maybe<bool> still = again ? held() : Maybe<bool>(error);
    if (!still) {
        return error;
    }
    if (owner.get() != parent || again.get() != now.get() || !*still) {
        return Status::ok;
    }
    return give_path(child, child_path.get());
}

// What a container's seal walks: `children` before the node's flag is set,
// `arrivals` (the children the node holds then that `children` did not
// reach, each called once) after it when sealing, before it when unsealing.
class SealWalk {
public:
    virtual Status children(bool is_seal) = 0;
    virtual Status arrivals(bool is_seal) = 0;

    // Whether a seal or unseal of the same node began after this walk did
    // (on another thread, or from Python code the walk ran): this walk then
    // calls no more children and leaves the flag to the newer one.
    bool superseded() const noexcept;

    // After this walk gave `child` the state `given`: while a newer walk of
    // the node gives another state, the child takes that one too. A call
    // under way when the newer walk passed the child may have ended after
    // it; `held()` (in place) tells whether the node still holds the child.
    template <class Held>
    Status follow_newer(PyObject *child, bool given, Held &&held) const
    {
        for (std::optional<bool> want = newer_state(); want && *want != given; want = newer_state()) {
            const Maybe<bool> still = held();
            if (!still || !*still) {
                return still ? Status::ok : Status::error;
            }
            if (!call_method(child, interned<"sym_seal">(), py_bool(*want))) {
                return error;
            }
            given = *want;
        }
        return Status::ok;
    }

protected:
    ~SealWalk() = default;

private:
    friend Status seal_node(class SealFlag &flag, bool is_seal, SealWalk &walk);
    // The state the newest walk of the node gives, when it is not this one.
    std::optional<bool> newer_state() const noexcept;
    PyObject *node_ = nullptr;
    std::uint64_t turn_ = 0;
};

// The seal walk of a node whose children are its members' values. `Source`
// gives `Ref members()` (a new list of the members as the node holds them
// now: values, or (key, value) tuples), `PyObject *value(member)`,
// `Maybe<bool> holds(member)` (whether the node still holds it; its last
// reads in place) and `bool unchanged()` (nothing stored since the last
// `members()`; false when it cannot tell). Each symbolic value is sealed
// while the node still holds it, read right before its call; the arrivals
// are the values the node holds then that the walk did not reach.
template <class Source>
class MemberSeal final : public SealWalk {
public:
    explicit MemberSeal(Source source) : source_(std::move(source)) {}

    Status children(bool is_seal) override
    {
        reached_ = source_.members();
        if (!reached_) {
            return error;
        }
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(reached_.get()); ++i) {
            if (superseded()) {
                return Status::ok;
            }
            Ref member = Ref::borrow(PyList_GET_ITEM(reached_.get(), i));
            const Maybe<bool> done = seal_if_held(member.get(), is_seal);
            if (!done) {
                return error;
            }
            // Not held when reached: an arrival if the node holds it again.
            if (!*done && PyList_SetItem(reached_.get(), i, Py_NewRef(Py_None)) < 0) {
                return error;
            }
        }
        return Status::ok;
    }

    // Pass after pass until one calls nothing (it then ran no Python code).
    // What a pass reaches is held in `reached_`, so no address is reused.
    Status arrivals(bool is_seal) override
    {
        if (!reached_ || source_.unchanged()) {
            return Status::ok;
        }
        std::unordered_set<PyObject *> known;
        const Py_ssize_t first = PyList_GET_SIZE(reached_.get());
        for (bool called = true; called;) {
            called = false;
            Ref now = source_.members();
            if (!now) {
                return error;
            }
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(now.get()); ++i) {
                PyObject *member = PyList_GET_ITEM(now.get(), i);
                PyObject *was = i < first ? PyList_GET_ITEM(reached_.get(), i) : Py_None;
                if (was != Py_None && source_.value(was) == source_.value(member)) {
                    continue;
                }
                if (known.empty()) {
                    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(reached_.get()); ++j) {
                        PyObject *seen = PyList_GET_ITEM(reached_.get(), j);
                        if (seen != Py_None) {
                            known.insert(source_.value(seen));
                        }
                    }
                    known.insert(Py_None);
                }
                if (!known.insert(source_.value(member)).second) {
                    continue;
                }
                if (superseded()) {
                    return Status::ok;
                }
                if (PyList_Append(reached_.get(), member) < 0) {
                    return error;
                }
                if (!seal_if_held(member, is_seal)) {
                    return error;
                }
                called = true;
            }
        }
        return Status::ok;
    }

private:
    // `value.sym_seal(is_seal)` for a symbolic value the node still holds;
    // false when it no longer does.
    Maybe<bool> seal_if_held(PyObject *member, bool is_seal)
    {
        PyObject *value = source_.value(member);
        const Maybe<bool> symbolic = nodes::markers::is_symbolic(value);
        if (!symbolic) {
            return error;
        }
        if (!*symbolic) {
            return true;
        }
        const Maybe<bool> held = source_.holds(member);
        if (!held || !*held) {
            return held;
        }
        if (!call_method(value, interned<"sym_seal">(), py_bool(is_seal)) ||
            failed(follow_newer(value, is_seal, [&] { return source_.holds(member); }))) {
            return error;
        }
        return true;
    }

    Source source_;
    Ref reached_;  // the members reached (None where one was no longer held), then the arrivals
};

// Whether `dict` holds `value` (by identity) under any key: at once while
// the dict is unchanged since `since`, else through a set of its values
// built again only when the dict changed since it was built (a walk asking
// for each member stays linear), read with no Python code. The set's
// addresses are values the dict holds while its stamp stays.
class DictHolds {
public:
    bool operator()(PyObject *dict, PyObject *value, const std::optional<std::uint64_t> &since);

private:
    std::unordered_set<PyObject *> values_;
    PyObject *dict_ = nullptr;
    std::optional<std::uint64_t> built_;
};

// A node's sealed flag, read and written in place with no Python code.
// `settled()`: whether a seal may end at once when the flag already shows
// its state and no other walk of the node runs (a container's; an object
// walks its children again).
class SealFlag {
public:
    explicit SealFlag(PyObject *node) : node_(node) {}
    PyObject *node() const noexcept { return node_; }
    virtual bool settled() const noexcept = 0;
    virtual Maybe<bool> sealed() = 0;
    virtual Status set(bool is_seal) = 0;

protected:
    ~SealFlag() = default;

private:
    PyObject *node_;
};

// The seal core of every node: the children first, the node's flag last,
// then (sealing) the children that arrived while the walk ran; nothing when
// the flag is settled in that state. A failed child seal leaves the flag
// unchanged. A walk that a newer seal or unseal of the node supersedes ends
// where it is, its flag unwritten: the newer one's answer stands, as if it
// came after.
Status seal_node(SealFlag &flag, bool is_seal, SealWalk &walk);

// The seal core over a container's own flag; answers `self`.
Ref seal(PyObject *self, ContainerFields &f, bool is_seal, SealWalk &walk);

// The signatures of the tree methods, shared with the objects.
extern const Signature SETORIGIN_SIG;
extern const Signature SET_ACCESSOR_WRITABLE_SIG;
extern const Signature SEAL_SIG;
extern const Signature SETPARENT_SIG;
extern const Signature SETPATH_SIG;

// ---- origins, shared with the objects -----------------------------------------

// What `sym_setorigin` is given after its node.
struct OriginArgs {
    PyObject *source;
    PyObject *tag;
    PyObject *stacktrace;  // None when omitted
    PyObject *stacklimit;  // None when omitted
    std::int64_t stacktop;
};

// Reads them from the bound slots `first` to `first + 4` (source, tag,
// stacktrace, stacklimit, stacktop; the last converted, -1 when omitted).
Maybe<OriginArgs> origin_args(const Bound &b, std::size_t first);

// A node whose recorded origin (nullptr: none) names a source keeps it: a
// new origin must name that very source, or the recorded one none.
Status check_origin_source(PyObject *recorded, PyObject *source);

// `origin_cls(source, tag, stacktrace, stacklimit, stacktop - 1)`.
Ref build_origin(PyObject *origin_cls, const OriginArgs &a);

// ---- Python faces shared by both containers ---------------------------------

// Binds `sym_setparent(parent)` and stores the parent; returns it (borrowed
// from the call), or nullptr with the error set.
PyObject *set_parent(ContainerFields &f, FastArgs a);

Ref sym_setorigin(PyObject *self, ContainerFields &f, FastArgs a);
Ref set_accessor_writable(PyObject *self, ContainerFields &f, FastArgs a);
Ref sym_seal(PyObject *self, FastArgs a, Ref (*core)(PyObject *, bool));
Ref sym_setpath(PyObject *self, ContainerFields &f, FastArgs a,
                Status (*update_children)(PyObject *, PyObject *));
Ref update_children_paths(PyObject *self, FastArgs a, Status (*update_children)(PyObject *, PyObject *));

// The methods above for a container class: its fields (`Of`), its native
// children walk and its seal core.
template <FieldsOf Of, Status (*UpdateChildren)(PyObject *, PyObject *), Ref (*Seal)(PyObject *, bool)>
struct Faces {
    static Ref sym_setpath(PyObject *self, FastArgs a)
    {
        return container_topology::sym_setpath(self, Of(self), a, UpdateChildren);
    }
    static Ref update_children_paths(PyObject *self, FastArgs a)
    {
        return container_topology::update_children_paths(self, a, UpdateChildren);
    }
    static Ref sym_seal(PyObject *self, FastArgs a) { return container_topology::sym_seal(self, a, Seal); }
    static Ref sym_setorigin(PyObject *self, FastArgs a)
    {
        return container_topology::sym_setorigin(self, Of(self), a);
    }
    static Ref set_accessor_writable(PyObject *self, FastArgs a)
    {
        return container_topology::set_accessor_writable(self, Of(self), a);
    }

    // Their entries in the class's method table.
    static std::array<PyMethodDef, 5> methods()
    {
        return {{
            method<sym_setpath>("sym_setpath",
                                "sym_setpath($self, path)\n--\n\n"
                                "Set the path and re-path every child in the tree."),
            method<update_children_paths>("_update_children_paths",
                                          "_update_children_paths($self, _old_path, new_path)\n--\n\n"
                                          "Give every child in the tree its path under `new_path`."),
            method<sym_seal>("sym_seal",
                             "sym_seal($self, is_seal=True)\n--\n\n"
                             "Seal (or unseal) the symbolic children, then the container."),
            method<sym_setorigin>(
                "sym_setorigin",
                "sym_setorigin($self, source, tag, stacktrace=None, stacklimit=None, stacktop=...)\n--\n\n"
                "Record the origin of the container."),
            method<set_accessor_writable>("set_accessor_writable",
                                          "set_accessor_writable($self, writable=True)\n--\n\n"
                                          "Allow or refuse writes through the container's accessors."),
        }};
    }
};

}  // namespace norv::containers::container_topology
