#include "containers/adopt.hpp"

#include <cstddef>

#include "core/args.hpp"
#include "core/borrow.hpp"
#include "core/dict_keys.hpp"
#include "core/hooks.hpp"
#include "core/recursion.hpp"
#include "core/truth.hpp"
#include "containers/dict.hpp"
#include "containers/list.hpp"
#include "nodes/markers.hpp"
#include "topology/keypath.hpp"
#include "typing/field/field_meta.hpp"
#include "core/names.hpp"

namespace norv::containers::adopt {

namespace {

// The parent an adopted value reports, None when it has none: a native
// container's is read in place, anything else answers through `sym_parent`,
// so a class that overrides it is heard.
Ref current_parent_of(PyObject *value)
{
    if (std::optional<ChildState> s = native_child_state(value)) {
        return none_if_null(s->parent);
    }
    return attr<"sym_parent">(value);
}

// The next node up on the cycle walk, None at a root. An object's parent is
// read in place: its Python getter refuses an object whose construction
// never ran.
Ref parent_of(PyObject *node)
{
    if (std::optional<ChildState> s = native_child_state(node)) {
        return none_if_null(s->parent);
    }
    if (const hooks::ObjectParentFn *object_parent = hooks::OBJECT_PARENT_HOOK.get()) {
        if (std::optional<Ref> parent = (*object_parent)(node)) {
            return std::move(*parent);
        }
    }
    return attr<"sym_parent">(node);
}

Ref path_of(PyObject *node)
{
    if (std::optional<ChildState> s = native_child_state(node)) {
        return none_if_null(s->path);
    }
    return attr<"sym_path">(node);
}

Maybe<bool> own_sym_mode(PyObject *value)
{
    if (std::optional<ChildState> s = native_child_state(value)) {
        return s->sym_mode;
    }
    Ref mode = attr<"sym_mode">(value);
    if (!mode) {
        return error;
    }
    return to_bool(mode.get());
}

// Whether the current path differs from the new one: key by key for two
// native paths, else by Python's `!=`.
Maybe<bool> paths_differ(PyObject *current, PyObject *path)
{
    Maybe<std::optional<bool>> eq = keypath::keypaths_eq(current, path);
    if (!eq) {
        return error;
    }
    if (!*eq) {
        return compare_truth(current, path, Py_NE);
    }
    return !**eq;
}

Ref type_name(PyObject *value)
{
    return Ref::steal(PyType_GetName(Py_TYPE(value)));
}

// An insertion refused: `format` takes the value's type name and the path
// text, then, for a parent loop, the type name of the node met again.
Error raise_insertion(PyObject *exc, const char *format, PyObject *value, PyObject *path,
                      PyObject *node = nullptr)
{
    Ref name = type_name(value);
    Ref text = name ? str_of(path) : Ref();
    Ref node_name = text && node ? type_name(node) : Ref();
    if (!text || (node && !node_name)) {
        return error;
    }
    return raise_format(exc, format, name.get(), text.get(), node_name.get());
}

Error raise_cycle(PyObject *value, PyObject *path)
{
    return raise_insertion(
        PyExc_ValueError,
        "Inserting '%U' at path '%U' would create a cycle: the target container belongs to the "
        "inserted value's own symbolic tree.",
        value, path);
}

Error raise_parent_loop(PyObject *value, PyObject *path, PyObject *node)
{
    return raise_insertion(PyExc_RuntimeError,
                           "Inserting '%U' at path '%U' met a parent loop: the parent chain of the target "
                           "container comes back to a '%U' without reaching a root.",
                           value, path, node);
}

// Whether `seen` holds the value; a membership test that raises an ordinary
// error (an unhashable value) counts as "not held".
Maybe<bool> seen_holds(PyObject *seen, PyObject *value)
{
    Maybe<bool> held = predicate(PySet_Contains(seen, value));
    if (!held && failed(discard_ordinary_error())) {
        return error;
    }
    return held ? *held : false;
}

// The last key of a node's path; an empty Ref when the path has none. A
// path of the host's own kind answers through its `key`.
Maybe<Ref> last_key(PyObject *path)
{
    if (path == nullptr || path == Py_None) {
        return Ref();
    }
    if (keypath::is_keypath(path)) {
        const keypath::Keys keys = keypath::keys_of(path);
        if (keys.empty()) {
            return Ref();
        }
        Ref key = keys.back().to_py();
        return key ? Maybe<Ref>(std::move(key)) : Maybe<Ref>(error);
    }
    Ref key = attr<"key">(path);
    if (!key) {
        return failed(discard_ordinary_error()) ? Maybe<Ref>(error) : Maybe<Ref>(Ref());
    }
    return key;
}

// Whether the list storage holds `node`: at `key` first, else anywhere.
Maybe<bool> list_holds(PyObject *list, PyObject *key, PyObject *node)
{
    const Py_ssize_t n = PyList_GET_SIZE(list);
    if (key != nullptr && PyLong_CheckExact(key)) {
        const Py_ssize_t i = PyLong_AsSsize_t(key);
        if (i == -1 && PyErr_Occurred()) {
            PyErr_Clear();
        }
        else if (i >= 0 && i < n && PyList_GET_ITEM(list, i) == node) {
            return true;
        }
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (PyList_GET_ITEM(list, i) == node) {
            return true;
        }
    }
    return false;
}

// Whether the dict storage holds `node` under `key` (a plain lookup).
Maybe<bool> dict_holds(PyObject *dict, PyObject *key, PyObject *node)
{
    PyObject *found = nullptr;
    if (PyDict_GetItemRef(dict, key, &found) < 0) {
        return error;
    }
    Ref stored = Ref::steal(found);
    return stored.get() == node;
}

}  // namespace

std::optional<ChildState> native_child_state(PyObject *value)
{
    ContainerFields *f = SymDict::check(value)   ? &SymDict::fields(value)
                         : SymList::check(value) ? &SymList::fields(value)
                                                 : nullptr;
    if (f == nullptr) {
        return std::nullopt;
    }
    SharedBorrow hold(f->borrow, OnConflict::Panic);
    return ChildState{Ref::borrow(f->node.parent.get()), Ref::borrow(f->node.path.get()), f->sym_mode};
}

Status guard_no_cycle(PyObject *owner, PyObject *value, PyObject *path)
{
    if (owner == value) {
        return raise_cycle(value, path);
    }
    // Brent's loop finding: the walk keeps one node it has passed and moves
    // it up to the walk's position whenever the distance reaches the next
    // power of two, so a loop is found within a few rounds of its length.
    Ref anchor = Ref::borrow(owner);
    Ref node = parent_of(owner);
    std::size_t power = 1, distance = 1;
    while (node && node.get() != Py_None) {
        if (node.get() == value) {
            return raise_cycle(value, path);
        }
        if (node.get() == anchor.get()) {
            return raise_parent_loop(value, path, node.get());
        }
        if (distance == power) {
            anchor = Ref::borrow(node.get());
            power *= 2;
            distance = 0;
        }
        node = parent_of(node.get());
        ++distance;
    }
    return node ? Status::ok : Status::error;
}

Maybe<FoundPlace> find_place(PyObject *node, const nodes::SymNode &state, BorrowFlag &borrow)
{
    Ref parent, path;
    {
        SharedBorrow hold(borrow, OnConflict::Panic);
        parent = Ref::borrow(state.parent.get());
        path = Ref::borrow(state.path.get());
    }
    const bool fresh = !path;
    const Maybe<bool> kept = held_in_place(node, parent.get(), path.get());
    if (!kept) {
        return error;
    }
    return FoundPlace{*kept ? std::move(path) : Ref(), fresh};
}

Ref tree_parent(PyObject *node)
{
    return parent_of(node);
}

Maybe<bool> held_in_place(PyObject *node, PyObject *parent, PyObject *path)
{
    if (parent == nullptr || parent == Py_None) {
        return false;
    }
    const Maybe<Ref> key = last_key(path);
    if (!key) {
        return error;
    }
    if (SymList::check(parent)) {
        return list_holds(SymList::storage(parent), key->get(), node);
    }
    if (!*key) {
        return false;
    }
    if (SymDict::check(parent)) {
        return dict_holds(parent, key->get(), node);
    }
    const hooks::ObjectHoldsFn *holds = hooks::OBJECT_HOLDS_HOOK.get();
    return holds != nullptr ? (*holds)(parent, key->get(), node) : Maybe<bool>(false);
}

Status guard_free_member(PyObject *owner, PyObject *key, PyObject *value, PyObject *owner_path,
                         bool owner_kept)
{
    if (typing::funnel::is_scalar_value(value)) {
        return Status::ok;
    }
    Ref path = keypath::child_key_path(key, owner_path);
    if (!path) {
        return error;
    }
    // The construction drops a parent that does not keep the owner in place,
    // so adoption meets the owner itself free.
    if (!owner_kept && value == owner) {
        const Maybe<bool> in_tree = nodes::markers::in_tree(value);
        if (!in_tree || !*in_tree) {
            return in_tree ? Status::ok : Status::error;
        }
        return guard_no_cycle(owner, value, path.get());
    }
    return guard_free_value(owner, value, path.get());
}

Status screen_members(PyObject *owner, PyObject *members, PyObject *owner_path, bool parented)
{
    // Without a parent only the owner itself is refused: a plain scan tells.
    if (!parented && !holds_value(members, owner)) {
        return Status::ok;
    }
    return dict_for_each(members, [&](PyObject *key, PyObject *value) -> Status {
        return parented || value == owner ? guard_free_member(owner, key, value, owner_path, parented)
                                          : Status::ok;
    });
}

Status guard_free_value(PyObject *owner, PyObject *value, PyObject *path)
{
    const Maybe<bool> in_tree = nodes::markers::in_tree(value);
    if (!in_tree || !*in_tree) {
        return in_tree ? Status::ok : Status::error;
    }
    Ref parent = parent_of(value);
    if (!parent) {
        return error;
    }
    return parent.get() == Py_None ? guard_no_cycle(owner, value, path) : Status::ok;
}

Ref relocate_if_symbolic(PyObject *key, PyObject *value, bool enabled, PyObject *parent_path, PyObject *owner,
                         PyObject *parent, PyObject *seen, std::optional<PyObject *> replaced)
{
    if (!enabled) {
        return Ref::borrow(value);
    }
    // Adopting a container re-paths its subtree through native code.
    RecursionGuard depth(" while adopting a symbolic value");
    if (depth.failed()) {
        return error;
    }
    Maybe<bool> symbolic = nodes::markers::is_symbolic(value);
    if (!symbolic) {
        return error;
    }
    if (*symbolic) {
        Maybe<bool> mode = own_sym_mode(value);
        if (!mode) {
            return error;
        }
        if (!*mode) {
            return Ref::borrow(value);
        }
    }
    Maybe<bool> aware = nodes::markers::is_topology_aware(value);
    if (!aware) {
        return error;
    }
    if (!*symbolic && !*aware) {
        return Ref::borrow(value);
    }
    Ref path = keypath::child_key_path(key, parent_path);
    if (!path) {
        return error;
    }

    Ref adopted = Ref::borrow(value);
    bool skip_none_parent = false;
    bool clone = false;
    if (*symbolic) {
        Ref current_parent = current_parent_of(value);
        if (!current_parent) {
            return error;
        }
        if (current_parent.get() == Py_None) {
            Maybe<bool> held = seen ? seen_holds(seen, value) : Maybe<bool>(false);
            if (!held) {
                return error;
            }
            clone = *held;
            if (!clone) {
                if (failed(guard_no_cycle(owner, value, path.get()))) {
                    return error;
                }
                if (seen && PySet_Add(seen, value) < 0) {
                    return error;
                }
                skip_none_parent = true;
            }
        }
        else if (current_parent.get() != owner) {
            clone = true;
        }
        else {
            Ref current_path = path_of(value);
            if (!current_path) {
                return error;
            }
            Maybe<bool> differ = paths_differ(current_path.get(), path.get());
            if (!differ) {
                return error;
            }
            clone = *differ || (replaced && *replaced != value);
        }
    }
    if (clone) {
        adopted = call_method(value, interned<"sym_clone">());
        if (!adopted) {
            return error;
        }
        skip_none_parent = true;
        aware = nodes::markers::is_topology_aware(adopted.get());
        if (!aware) {
            return error;
        }
    }
    if (!*aware) {
        return adopted;
    }
    if (!call_method(adopted.get(), interned<"sym_setpath">(), path.get())) {
        return error;
    }
    if (!(parent == Py_None && skip_none_parent) &&
        !call_method(adopted.get(), interned<"sym_setparent">(), parent)) {
        return error;
    }
    return adopted;
}

}  // namespace norv::containers::adopt
