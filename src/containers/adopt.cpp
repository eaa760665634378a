#include "containers/adopt.hpp"

#include <cstddef>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/args.hpp"
#include "core/borrow.hpp"
#include "core/dict_keys.hpp"
#include "core/hooks.hpp"
#include "core/recursion.hpp"
#include "core/truth.hpp"
#include "containers/copy_session.hpp"
#include "containers/dict.hpp"
#include "containers/list.hpp"
#include "containers/write.hpp"
#include "nodes/container_bridge.hpp"
#include "nodes/markers.hpp"
#include "topology/keypath.hpp"
#include "typing/field/field_meta.hpp"
#include "core/names.hpp"

namespace norv::containers::adopt {

namespace {

// The parent an adopted value reports, None when it has none: a native
// container's is read in place, anything else answers through `sym_parent`,
// so a class that overrides it is heard.
Ref reported_parent(PyObject *value)
{
    if (std::optional<ChildState> s = native_child_state(value)) {
        return none_if_null(s->parent);
    }
    return attr<"sym_parent">(value);
}

}  // namespace

Ref stored_parent(PyObject *node)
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

// The parent link of a node of ours, read in place; None for anything else.
Ref parent_in_place(PyObject *node)
{
    if (std::optional<ChildState> s = native_child_state(node)) {
        return none_if_null(s->parent);
    }
    if (const hooks::ObjectParentFn *object_parent = hooks::OBJECT_PARENT_HOOK.get()) {
        if (std::optional<Ref> parent = (*object_parent)(node)) {
            if (!*parent && failed(discard_ordinary_error())) {
                return error;
            }
            return *parent ? std::move(*parent) : Ref::borrow(Py_None);
        }
    }
    return Ref::borrow(Py_None);
}

bool names_parent_in_place(PyObject *node, PyObject *parent) noexcept
{
    if (std::optional<ChildState> s = native_child_state(node)) {
        return s->parent.get() == parent;
    }
    if (const hooks::ObjectParentFn *object_parent = hooks::OBJECT_PARENT_HOOK.get()) {
        if (std::optional<Ref> named = (*object_parent)(node)) {
            if (!*named) {
                PyErr_Clear();  // an unreadable parent names nothing here
                return false;
            }
            return named->get() == parent;
        }
    }
    return false;
}

bool free_in_place(PyObject *node) noexcept
{
    if (std::optional<ChildState> s = native_child_state(node)) {
        return !s->parent;
    }
    if (const hooks::ObjectParentFn *object_parent = hooks::OBJECT_PARENT_HOOK.get()) {
        if (std::optional<Ref> named = (*object_parent)(node)) {
            if (!*named) {
                PyErr_Clear();  // an unreadable parent is not known to be none
                return false;
            }
            return named->get() == Py_None;
        }
    }
    return false;
}

bool holds_in_place(PyObject *owner, PyObject *value)
{
    if (SymDict::check(owner)) {
        Py_ssize_t pos = 0;
        PyObject *member = nullptr;
        while (PyDict_Next(SymDict::storage(owner), &pos, nullptr, &member)) {
            if (member == value) {
                return true;
            }
        }
        return false;
    }
    if (SymList::check(owner)) {
        return SymList::holds_elsewhere(owner, value, -1);
    }
    if (const hooks::ObjectHoldsFn *object_holds = hooks::OBJECT_HOLDS_HOOK.get()) {
        return (*object_holds)(owner, value).value_or(false);
    }
    return false;
}

namespace {

Ref path_of(PyObject *node)
{
    if (std::optional<ChildState> s = native_child_state(node)) {
        return none_if_null(s->path);
    }
    return attr<"sym_path">(node);
}

// The path of a node of ours, read in place (None when it has none; an empty
// Ref when the read failed); nothing for anything else.
std::optional<Ref> path_in_place(PyObject *node)
{
    if (std::optional<ChildState> s = native_child_state(node)) {
        return none_if_null(s->path);
    }
    if (const hooks::ObjectPathFn *object_path = hooks::OBJECT_PATH_HOOK.get()) {
        return (*object_path)(node);
    }
    return std::nullopt;
}

// What a value adoption takes as it is had before adoption's steps changed
// it: its parent (None where that is not ours to read) and its path (nothing
// where that is not ours to read).
struct Former {
    Ref parent;
    std::optional<Ref> path;
};

// A value taken as it is whose adoption into `owner` is refused once its own
// steps ran (its `sym_setpath` or `sym_setparent` raised, or the cycle check
// made again met it) leaves again, each fact read again right before its
// restore: one that names `parent` names its former parent again, unless the
// owner holds it (Python code stored it there, or the route stored it before
// adopting it and decides on it); then, while it names that one, a path that
// is still `given` (read in place; for a value not ours, given when
// `path_given`) goes back to its former path (the empty path where that is
// not ours to read). One that Python code placed elsewhere meanwhile stays
// there. The refusal's error is kept.
Error give_back(PyObject *value, PyObject *owner, PyObject *parent, const Former &former, PyObject *given,
                bool path_given)
{
    const OverflowCleanup room(write::LEAVING_ROOM);
    (void)cleanup_keeping_error([&]() -> Status {
        Ref now = stored_parent(value);
        if (!now) {
            return error;
        }
        if (now.get() == parent && parent != former.parent.get()) {
            if (holds_in_place(owner, value)) {
                return Status::ok;
            }
            if (!call_method(value, interned<"sym_setparent">(), former.parent.get())) {
                return error;
            }
            now = stored_parent(value);
            if (!now) {
                return error;
            }
        }
        if (now.get() != former.parent.get()) {
            return Status::ok;
        }
        if (former.path) {
            std::optional<Ref> at = path_in_place(value);
            if (at && !*at) {
                return error;
            }
            path_given = at && at->get() == given;
        }
        if (!path_given) {
            return Status::ok;
        }
        // A copy of the former path: the walks and stores that tell a re-path
        // by the identity of a path object must never meet one stored again.
        PyObject *was = former.path ? former.path->get() : Py_None;
        Ref back = was == Py_None ? Ref::steal(PyObject_CallNoArgs(nodes::bridge::get().keypath_cls))
                   : keypath::is_keypath(was) ? keypath::make(keypath::keys_of(was))
                                              : Ref::borrow(was);
        return back && call_method(value, interned<"sym_setpath">(), back.get()) ? Status::ok : Status::error;
    });
    return error;
}

// `value`, free and adopted as it is under `parent`, into `taken` with the
// path it has before adoption gives it another.
Status record_taken(write::Taken *taken, PyObject *value, PyObject *parent)
{
    if (taken == nullptr || parent == Py_None) {
        return Status::ok;
    }
    Ref path = path_of(value);
    if (!path) {
        return error;
    }
    taken->add(value, parent, std::move(path));
    return Status::ok;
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

// Hands each ancestor of `owner`, nearest first, to `visit` (a Status:
// an error stops the walk) up to a root. Brent's loop finding: the walk
// keeps one node it has passed and moves it up to the walk's position
// whenever the distance reaches the next power of two, so a parent loop is
// found within a few rounds of its length and reported by `on_loop(node)`.
template <class Visit, class OnLoop>
Status walk_up(PyObject *owner, Visit &&visit, OnLoop &&on_loop)
{
    Ref anchor = Ref::borrow(owner);
    Ref node = stored_parent(owner);
    std::size_t power = 1, distance = 1;
    while (node && node.get() != Py_None) {
        if (failed(visit(node.get()))) {
            return error;
        }
        if (node.get() == anchor.get()) {
            return on_loop(node.get());
        }
        if (distance == power) {
            anchor = Ref::borrow(node.get());
            power *= 2;
            distance = 0;
        }
        node = stored_parent(node.get());
        ++distance;
    }
    return node ? Status::ok : Status::error;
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
    return walk_up(
        owner, [&](PyObject *node) { return node == value ? Status(raise_cycle(value, path)) : Status::ok; },
        [&](PyObject *node) { return raise_parent_loop(value, path, node); });
}

Maybe<bool> ConstructionScreen::in_chain(PyObject *key, PyObject *value)
{
    if (!loaded_) {
        const Status walked = walk_up(
            node_,
            [&](PyObject *node) {
                chain_.push_back(Ref::borrow(node));
                return Status::ok;
            },
            [&](PyObject *node) {
                loop_ = Ref::borrow(node);
                return Status::ok;
            });
        if (failed(walked)) {
            return error;
        }
        loaded_ = true;
    }
    for (const Ref &ancestor : chain_) {
        if (ancestor.get() == value) {
            return true;
        }
    }
    if (!loop_) {
        return false;
    }
    // A chain that loops without the value: the walk cannot tell where it is.
    Ref path = child_path(key);
    return path ? Maybe<bool>(raise_parent_loop(value, path.get(), loop_.get())) : Maybe<bool>(error);
}

Ref ConstructionScreen::child_path(PyObject *key) const
{
    Ref at = path_ != nullptr ? Ref::borrow(path_) : path_of(node_);
    return at ? keypath::child_key_path(key, at.get()) : Ref();
}

Maybe<bool> ConstructionScreen::meets(PyObject *key, PyObject *value)
{
    if (typing::funnel::is_scalar_value(value)) {
        return false;
    }
    return value == node_ ? Maybe<bool>(true) : in_chain(key, value);
}

Status ConstructionScreen::check(PyObject *key, PyObject *value)
{
    const Maybe<bool> met = meets(key, value);
    if (!met || !*met) {
        return met ? Status::ok : Status::error;
    }
    const Maybe<bool> adopts = enabled_ != nullptr ? enabled_(node_) : Maybe<bool>(true);
    if (!adopts || !*adopts) {
        return adopts ? Status::ok : Status::error;
    }
    Ref path = child_path(key);
    return path ? Status(raise_cycle(value, path.get())) : Status::error;
}

Status ConstructionScreen::check_items(PyObject *values)
{
    return dict_for_each(values, [&](PyObject *key, PyObject *value) { return check(key, value); });
}

namespace {

// The fill screens installed on this thread.
constinit thread_local scope_chain::Chain<FillScreen::For::Installed> installed;

}  // namespace

FillScreen::For::For(const FillScreen &screen, PyObject *transform) : installed_(installed, screen, transform)
{
}

const FillScreen *FillScreen::of(PyObject *transform) noexcept
{
    if (transform == nullptr) {
        return nullptr;
    }
    const For::Installed *f =
        scope_chain::find(installed, [&](const For::Installed &i) { return i.transform == transform; });
    return f != nullptr ? &f->screen : nullptr;
}

Status FillScreen::check_pairs(PyObject *path, PyObject *pairs) const
{
    ConstructionScreen screen(node_, enabled_, path);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs); ++i) {
        PyObject *pair = PyList_GET_ITEM(pairs, i);
        if (failed(screen.check(PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1)))) {
            return error;
        }
    }
    return Status::ok;
}

Status FillScreen::check(PyObject *path, PyObject *key, PyObject *value) const
{
    return ConstructionScreen(node_, enabled_, path).check(key, value);
}

Status FillScreen::check_items(PyObject *path, PyObject *values) const
{
    return ConstructionScreen(node_, enabled_, path).check_items(values);
}

Status FillScreen::check_taken(PyObject *path, PyObject *members) const
{
    if (PyDict_Check(members)) {
        // A snapshot: a check may run Python code.
        Ref pairs = Ref::steal(PyDict_Items(members));
        return pairs ? check_pairs(path, pairs.get()) : Status::error;
    }
    ConstructionScreen screen(node_, enabled_, path);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(members); ++i) {
        Ref element = Ref::steal(PyList_GetItemRef(members, i));
        if (!element) {
            return error;
        }
        if (typing::funnel::is_scalar_value(element.get())) {
            continue;
        }
        Ref index = Ref::steal(PyLong_FromSsize_t(i));
        if (!index || failed(screen.check(index.get(), element.get()))) {
            return error;
        }
    }
    return Status::ok;
}

Status guard_free_value(PyObject *owner, PyObject *value, PyObject *path)
{
    const Maybe<bool> in_tree = nodes::markers::in_tree(value);
    if (!in_tree || !*in_tree) {
        return in_tree ? Status::ok : Status::error;
    }
    Ref parent = stored_parent(value);
    if (!parent) {
        return error;
    }
    return parent.get() == Py_None ? guard_no_cycle(owner, value, path) : Status::ok;
}

namespace {

// What adoption makes of a value, decided in one place for the adoption
// itself and for the clone a validating write makes before its field's apply.
enum class Placement {
    AsIs,     // stored as it is: adoption off, not a node, or its own mode off
    Aware,    // topology-aware only: never cloned, given path and parent
    Free,     // a symbolic value naming no parent: adopted in place
    InPlace,  // the owner's own child at this very place: re-adopted in place
    Clone,    // held elsewhere (or already placed by this bulk operation)
};

struct Decision {
    Placement how = Placement::AsIs;
    Ref path;           // the child path, for every placement but `AsIs` when asked for
    bool aware = true;  // the value takes a path and a parent
};

// `with_path`: the decision carries the child path (adoption gives it); the
// clone made before validation builds it only to compare it. `owner_holds`:
// the owner holds the value at `key` (`relocate_held_member`).
Maybe<Decision> decide(PyObject *key, PyObject *value, bool enabled, PyObject *parent_path, PyObject *owner,
                       PyObject *seen, std::optional<PyObject *> replaced, bool with_path,
                       bool owner_holds = false)
{
    if (!enabled) {
        return Decision{};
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
            return Decision{};
        }
    }
    Maybe<bool> aware = nodes::markers::is_topology_aware(value);
    if (!aware) {
        return error;
    }
    if (!*symbolic && !*aware) {
        return Decision{};
    }
    Ref path = with_path ? keypath::child_key_path(key, parent_path) : Ref::borrow(Py_None);
    if (!path) {
        return error;
    }
    if (!*symbolic) {
        return Decision{Placement::Aware, std::move(path), true};
    }
    Ref current_parent = reported_parent(value);
    if (!current_parent) {
        return error;
    }
    if (current_parent.get() == Py_None) {
        Maybe<bool> held = seen ? seen_holds(seen, value) : Maybe<bool>(false);
        if (!held) {
            return error;
        }
        return Decision{*held ? Placement::Clone : Placement::Free, std::move(path), *aware};
    }
    if (current_parent.get() != owner) {
        return Decision{Placement::Clone, std::move(path), *aware};
    }
    if (owner_holds) {
        Maybe<bool> placed = seen ? seen_holds(seen, value) : Maybe<bool>(false);
        if (!placed) {
            return error;
        }
        return Decision{*placed ? Placement::Clone : Placement::InPlace, std::move(path), *aware};
    }
    Ref current_path = path_of(value);
    if (current_path && !with_path) {
        path = keypath::child_key_path(key, parent_path);
    }
    if (!current_path || !path) {
        return error;
    }
    Maybe<bool> differ = paths_differ(current_path.get(), path.get());
    if (!differ) {
        return error;
    }
    const bool moved = *differ || (replaced && *replaced != value);
    return Decision{moved ? Placement::Clone : Placement::InPlace, std::move(path), *aware};
}

}  // namespace

namespace {

// A walk of the plain lists and dicts given for a typed field.
struct PlainWalk {
    PyObject *owner;
    ConstructionScreen *screen;
    PyObject *path;  // the field's own path
    // What each container walked became (empty while its walk runs), so one
    // met twice is the same copy at both places, and one that holds itself
    // is walked once. Its key held so that no other takes the address.
    std::unordered_map<PyObject *, Ref> made;
    std::vector<Ref> held;
};

// Where a member sits below the field, made into a path only for an error.
struct PlainPlace {
    PyObject *key;
    const PlainPlace *up;  // nullptr: the field itself
};

Ref place_path(const PlainWalk &walk, const PlainPlace *place)
{
    std::vector<PyObject *> keys;
    for (; place != nullptr; place = place->up) {
        keys.push_back(place->key);
    }
    Ref path = Ref::borrow(walk.path);
    for (auto k = keys.rbegin(); path && k != keys.rend(); ++k) {
        path = keypath::child_key_path(*k, path.get());
    }
    return path;
}

Ref clone_held_inside(PyObject *plain, const PlainPlace *place, PlainWalk &walk);

// A member of a plain list or dict at `path`: a node that names any parent
// is held elsewhere (no node holds the plain container) and is cloned; a
// free one that would hold the owner is refused, as adoption refuses it.
Ref clone_held_member(PyObject *key, PyObject *member, const PlainPlace *up, PlainWalk &walk)
{
    const PlainPlace here{key, up};
    if (PyList_CheckExact(member) || PyDict_CheckExact(member)) {
        return clone_held_inside(member, &here, walk);
    }
    Maybe<Decision> d = decide(key, member, true, Py_None, Py_None, nullptr, std::nullopt, false);
    if (!d) {
        return error;
    }
    if (d->how == Placement::Free) {
        Ref path = place_path(walk, &here);
        if (!path || failed(guard_no_cycle(walk.owner, member, path.get()))) {
            return error;
        }
    }
    if (d->how != Placement::Clone) {
        return Ref::borrow(member);
    }
    const Maybe<bool> met = walk.screen != nullptr ? walk.screen->meets(key, member) : Maybe<bool>(false);
    if (!met || *met) {
        return met ? Ref::borrow(member) : Ref();
    }
    return copy_session::clone(member);
}

// Whether `plain` holds nothing a walk must look at: scalars, and plain
// containers `levels` deep that hold only those. Read in place (no Python
// code runs), so common plain data costs no snapshot.
bool holds_plain_data(PyObject *plain, int levels)
{
    auto plain_data = [levels](PyObject *member) {
        return typing::funnel::is_scalar_value(member) ||
               (levels > 0 && (PyList_CheckExact(member) || PyDict_CheckExact(member)) &&
                holds_plain_data(member, levels - 1));
    };
    if (PyList_CheckExact(plain)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(plain); ++i) {
            if (!plain_data(PyList_GET_ITEM(plain, i))) {
                return false;
            }
        }
        return true;
    }
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(plain, &pos, &key, &value)) {
        if (!plain_data(value)) {
            return false;
        }
    }
    return true;
}

// The field's apply validates a plain list or dict in place, binding and
// filling the nodes it holds: `plain` itself when it holds no node held
// elsewhere, at any depth of plain containers, else a copy holding clones
// of them. Walks a snapshot, since each look at a node runs Python code.
Ref clone_held_inside(PyObject *plain, const PlainPlace *place, PlainWalk &walk)
{
    if (holds_plain_data(plain, 2)) {
        return Ref::borrow(plain);
    }
    if (auto met = walk.made.find(plain); met != walk.made.end()) {
        return Ref::borrow(met->second ? met->second.get() : plain);
    }
    walk.made.emplace(plain, Ref());
    walk.held.push_back(Ref::borrow(plain));
    RecursionGuard depth(" while adopting a symbolic value");
    if (depth.failed()) {
        return error;
    }
    const bool is_list = PyList_CheckExact(plain);
    std::vector<std::pair<Ref, Ref>> items;  // (key, member); a list's keys made when needed
    if (is_list) {
        items.reserve(static_cast<std::size_t>(PyList_GET_SIZE(plain)));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(plain); ++i) {
            items.emplace_back(Ref(), Ref::borrow(PyList_GET_ITEM(plain, i)));
        }
    }
    else {
        items.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(plain)));
        Py_ssize_t pos = 0;
        PyObject *key = nullptr, *value = nullptr;
        while (PyDict_Next(plain, &pos, &key, &value)) {
            items.emplace_back(Ref::borrow(key), Ref::borrow(value));
        }
    }
    Ref out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        auto &[key, member] = items[i];
        PyObject *m = member.get();
        if (typing::funnel::is_scalar_value(m) ||
            ((PyList_CheckExact(m) || PyDict_CheckExact(m)) && holds_plain_data(m, 0))) {
            continue;
        }
        if (is_list && !(key = Ref::steal(PyLong_FromSize_t(i)))) {
            return error;
        }
        Ref kept = clone_held_member(key.get(), member.get(), place, walk);
        if (!kept) {
            return error;
        }
        if (kept.get() == member.get()) {
            continue;
        }
        if (!out) {
            if (is_list) {
                out = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
                for (std::size_t j = 0; out && j < items.size(); ++j) {
                    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(j), Py_NewRef(items[j].second.get()));
                }
            }
            else {
                // From the snapshot, as a list's copy: what Python code
                // added meanwhile was not looked at.
                out = Ref::steal(PyDict_New());
                for (std::size_t j = 0; out && j < items.size(); ++j) {
                    if (PyDict_SetItem(out.get(), items[j].first.get(), items[j].second.get()) < 0) {
                        return error;
                    }
                }
            }
            if (!out) {
                return error;
            }
        }
        if ((is_list ? PyList_SetItem(out.get(), static_cast<Py_ssize_t>(i), kept.release())
                     : PyDict_SetItem(out.get(), key.get(), kept.get())) < 0) {
            return error;
        }
    }
    Ref result = out ? std::move(out) : Ref::borrow(plain);
    walk.made[plain] = Ref::borrow(result.get());
    return result;
}

}  // namespace

Ref clone_held_in_plain(PyObject *key, PyObject *value, bool enabled, PyObject *parent_path, PyObject *owner,
                        ConstructionScreen *screen)
{
    if (!enabled || !(PyList_CheckExact(value) || PyDict_CheckExact(value)) || holds_plain_data(value, 2)) {
        return Ref::borrow(value);
    }
    Ref path = keypath::child_key_path(key, parent_path);
    if (!path) {
        return error;
    }
    PlainWalk walk{owner, screen, path.get(), {}, {}};
    return clone_held_inside(value, nullptr, walk);
}

Ref clone_if_held(PyObject *key, PyObject *value, bool enabled, PyObject *parent_path, PyObject *owner,
                  PyObject *seen, std::optional<PyObject *> replaced, ConstructionScreen *screen)
{
    if (!enabled || typing::funnel::is_scalar_value(value)) {
        return Ref::borrow(value);
    }
    if (PyList_CheckExact(value) || PyDict_CheckExact(value)) {
        return clone_held_in_plain(key, value, enabled, parent_path, owner, screen);
    }
    RecursionGuard depth(" while adopting a symbolic value");
    if (depth.failed()) {
        return error;
    }
    Maybe<Decision> d = decide(key, value, enabled, parent_path, owner, seen, replaced, false);
    if (!d) {
        return error;
    }
    if (d->how != Placement::Clone) {
        return Ref::borrow(value);
    }
    // A node's own ancestor is not copied with the node half-built in it:
    // the construction's screen refuses it once the errors validation may
    // raise first are known.
    const Maybe<bool> met = screen != nullptr ? screen->meets(key, value) : Maybe<bool>(false);
    if (!met || *met) {
        return met ? Ref::borrow(value) : Ref();
    }
    return copy_session::clone(value);
}

Ref clone_held_items(PyObject *values, Maybe<bool> (*enabled)(PyObject *owner), PyObject *parent_path,
                     PyObject *owner, ConstructionScreen *screen)
{
    Ref out = Ref::borrow(values);
    bool any = false;
    Py_ssize_t pos = 0;
    PyObject *k = nullptr, *v = nullptr;
    while (!any && PyDict_Next(values, &pos, &k, &v)) {
        any = !typing::funnel::is_scalar_value(v);
    }
    const Maybe<bool> adopts = !any || enabled == nullptr ? Maybe<bool>(any) : enabled(owner);
    if (!adopts) {
        return error;
    }
    if (!*adopts) {
        return out;
    }
    // A snapshot: each clone runs Python code.
    Ref items = Ref::steal(PyDict_Items(values));
    if (!items) {
        return error;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject *key = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 0);
        PyObject *value = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 1);
        Ref taken = clone_if_held(key, value, true, parent_path, owner, nullptr, std::nullopt, screen);
        if (!taken) {
            return error;
        }
        if (taken.get() == value) {
            continue;
        }
        // The caller's dict keeps what the caller gave.
        if (out.get() == values) {
            out = Ref::steal(PyDict_Copy(values));
            if (!out) {
                return error;
            }
        }
        if (PyDict_SetItem(out.get(), key, taken.get()) < 0) {
            return error;
        }
    }
    return out;
}

namespace {

Ref relocate(PyObject *key, PyObject *value, bool enabled, PyObject *parent_path, PyObject *owner,
             PyObject *parent, PyObject *seen, std::optional<PyObject *> replaced, write::Taken *taken,
             PyObject *fresh, bool owner_holds)
{
    if (!enabled) {
        return Ref::borrow(value);
    }
    // Adopting a container re-paths its subtree through native code.
    RecursionGuard depth(" while adopting a symbolic value");
    if (depth.failed()) {
        return error;
    }
    Maybe<Decision> d = decide(key, value, enabled, parent_path, owner, seen, replaced, true, owner_holds);
    if (!d) {
        return error;
    }
    Ref path = std::move(d->path);
    Ref adopted = Ref::borrow(value);
    bool skip_none_parent = false;
    // Whether the value is one the caller gave, free and adopted as it is.
    bool takes_free = false;
    bool aware = d->aware;
    // A clone is one copy, placed below: its subtree's paths are given once.
    std::optional<copy_session::Scope> copy;
    switch (d->how) {
        case Placement::AsIs:
            return adopted;
        case Placement::Aware:
            // Never cloned, so never stored where it would hold its own container.
            if (failed(guard_no_cycle(owner, value, path.get()))) {
                return error;
            }
            break;
        case Placement::Free:
            if (failed(guard_no_cycle(owner, value, path.get()))) {
                return error;
            }
            // A clone made for this store is no value the bulk operation was given.
            if (seen && value != fresh && PySet_Add(seen, value) < 0) {
                return error;
            }
            skip_none_parent = true;
            takes_free = value != fresh;
            break;
        case Placement::InPlace:
            // Placed: met again at another key of this operation, it is a clone.
            if (owner_holds && seen && PySet_Add(seen, value) < 0) {
                return error;
            }
            break;
        case Placement::Clone: {
            // The clone runs host code, which may move the owner: a path built
            // from the owner's own follows where the owner is after it.
            std::optional<ChildState> before = native_child_state(owner);
            const bool follows_owner = before && none_if_null(before->path.get()) == parent_path;
            before.reset();
            copy.emplace();
            adopted = call_method(value, interned<"sym_clone">());
            if (!adopted) {
                return error;
            }
            if (std::optional<ChildState> after = native_child_state(owner); follows_owner && after) {
                path = keypath::child_key_path(key, none_if_null(after->path).get());
                if (!path) {
                    return error;
                }
            }
            skip_none_parent = true;
            Maybe<bool> clone_aware = nodes::markers::is_topology_aware(adopted.get());
            if (!clone_aware) {
                return error;
            }
            aware = *clone_aware;
            break;
        }
    }
    if (!aware) {
        return copy && failed(copy->finish()) ? Ref() : std::move(adopted);
    }
    // Outside a construction, a write into a node an operation builds for its
    // caller records for that operation's refusal.
    if (taken == nullptr && (takes_free || d->how == Placement::Aware)) {
        taken = write::Unreceived::taking(parent);
    }
    // A topology-aware value that is not symbolic is taken as it is, free or
    // not; only one whose parent reads in place is known to be free.
    if ((takes_free || (d->how == Placement::Aware && taken != nullptr && free_in_place(value))) &&
        failed(record_taken(taken, value, parent))) {
        return error;
    }
    // A value taken as it is (never a clone) may have been stored where it
    // holds `owner` by code the path change below runs (another thread, at a
    // switch), after the check above: the check is made again once the value
    // names its parent, with no Python code between the two for nodes of
    // ours, so of two such adoptions the later one sees the earlier link.
    const bool as_is = d->how == Placement::Free || d->how == Placement::Aware;
    Former former{as_is && d->how == Placement::Aware ? parent_in_place(value) : Ref::borrow(Py_None),
                  as_is ? path_in_place(value) : std::nullopt};
    if (!former.parent || (former.path && !*former.path)) {
        return error;
    }
    bool path_set = false;
    {
        // A node the copy under way made (this adoption's clone, or one made
        // before a field's apply) takes its path now and its subtree's when
        // the copy ends.
        const bool places_copy =
            d->how == Placement::Clone || (d->how == Placement::Free && copy_session::was_made(value));
        std::optional<copy_session::Placing> placing;
        if (places_copy && copy_session::open()) {
            placing.emplace(adopted.get());
        }
        path_set = static_cast<bool>(call_method(adopted.get(), interned<"sym_setpath">(), path.get()));
    }
    // A value taken as it is that its own code refuses here, or that the
    // cycle check made again meets, takes back what these steps gave it.
    if (!path_set) {
        return as_is ? give_back(value, owner, parent, former, path.get(), false) : error;
    }
    if (!(parent == Py_None && skip_none_parent) &&
        !call_method(adopted.get(), interned<"sym_setparent">(), parent)) {
        return as_is ? give_back(value, owner, parent, former, path.get(), true) : error;
    }
    if (as_is && failed(guard_no_cycle(owner, value, path.get()))) {
        return give_back(value, owner, parent, former, path.get(), true);
    }
    return copy && failed(copy->finish()) ? Ref() : std::move(adopted);
}

}  // namespace

Ref relocate_if_symbolic(PyObject *key, PyObject *value, bool enabled, PyObject *parent_path, PyObject *owner,
                         PyObject *parent, PyObject *seen, std::optional<PyObject *> replaced,
                         write::Taken *taken, PyObject *fresh)
{
    return relocate(key, value, enabled, parent_path, owner, parent, seen, replaced, taken, fresh, false);
}

Ref relocate_held_member(PyObject *key, PyObject *value, bool enabled, PyObject *parent_path, PyObject *owner,
                         PyObject *parent, PyObject *seen, write::Taken *taken)
{
    return relocate(key, value, enabled, parent_path, owner, parent, seen, std::nullopt, taken, nullptr,
                    true);
}

}  // namespace norv::containers::adopt
