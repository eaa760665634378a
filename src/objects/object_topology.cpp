// The tree operations over node state by role: path, parent, origin, the
// symbolic-mode requirement, and the seal.
#include "objects/object_topology.hpp"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/dict_stamp.hpp"
#include "core/none.hpp"
#include "core/args.hpp"
#include "core/boundary.hpp"
#include "core/names.hpp"
#include "core/recursion.hpp"
#include "core/truth.hpp"
#include "nodes/markers.hpp"
#include "nodes/object_bridge.hpp"
#include "objects/record_object.hpp"
#include "objects/sym_object.hpp"
#include "containers/container_topology.hpp"
#include "containers/copy_session.hpp"
#include "containers/write.hpp"
#include "kernel/layout.hpp"
#include "kernel/record_cells.hpp"
#include "topology/keypath.hpp"

namespace norv::objects::object_topology {

using enum kernel::node_state::Role;

namespace {

// Whether the class overrides a hook: its fact when the facts are known,
// else the class's attribute compared by identity with the bridge's default.
Maybe<bool> overrides(PyObject *inst, const std::optional<TopoFacts> &facts, bool TopoFacts::*fact,
                      PyObject *name, PyObject *default_hook)
{
    if (facts) {
        return (*facts).*fact;
    }
    Ref hook = class_attr(type_of(inst), name);
    if (!hook) {
        return error;
    }
    return hook.get() != default_hook;
}

// `inst.<name>(a, b)`, the result dropped.
Status call_hook(PyObject *inst, PyObject *name, PyObject *a, PyObject *b)
{
    PyObject *args[] = {inst, a, b};
    Ref r = Ref::steal(PyObject_VectorcallMethod(name, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    return r ? Status::ok : Status::error;
}

// The object's path, read in place (None when absent): a walk gives its path
// only while the object still has the one it had when the walk began.
PyObject *object_path_in_place(PyObject *obj) noexcept
{
    ObjectFields &f = SymObject::fields(obj);
    SharedBorrow hold(f.borrow, OnConflict::Panic);
    return none_if_null(f.node.path.get());
}

// Whether the object's field dict still holds `value` under `key` (a field
// name): at once while it is the dict `read` the pair came from, unchanged
// since `since`; else by a plain lookup in the one it has now (a
// construction again puts in a new one).
Maybe<bool> field_held(PyObject *obj, PyObject *read, const std::optional<std::uint64_t> &since,
                       PyObject *key, PyObject *value)
{
    Ref now = SymObject::inline_storage(obj);
    if (!now) {
        return false;
    }
    if (now.get() == read && same_stamp(since, dict_stamp(read))) {
        return true;
    }
    Ref held = containers::write::stored_or(now.get(), key, nullptr);
    if (!held && PyErr_Occurred()) {
        return error;
    }
    return held.get() == value;
}

// Gives every child in the tree its path under `new_path`, in field order,
// through the child's own `sym_setpath`: a snapshot of the fields, each
// child only while it still names the object, sits at its field and the
// object's path is the one this walk began with (a newer re-path walks
// again and covers the rest), unless a copy places the object and owes the
// walk. False (nothing done) for a blank object.
Status rewalk_object(PyObject *obj);

Maybe<bool> update_children_paths_native(PyObject *obj, PyObject *new_path)
{
    Ref dict = SymObject::inline_storage(obj);
    if (!dict) {
        return false;
    }
    if (containers::copy_session::defer_walk(obj, rewalk_object)) {
        return true;
    }
    RecursionGuard depth(" while re-pathing the children of an object");
    if (depth.failed()) {
        return error;
    }
    const Ref own = Ref::borrow(object_path_in_place(obj));
    const std::optional<std::uint64_t> since = dict_stamp(dict.get());
    Ref items = Ref::steal(PyDict_Items(dict.get()));
    if (!items) {
        return error;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject *item = PyList_GET_ITEM(items.get(), i);
        PyObject *key = PyTuple_GET_ITEM(item, 0);
        PyObject *value = PyTuple_GET_ITEM(item, 1);
        const Maybe<bool> child = nodes::markers::in_tree(value);
        if (!child) {
            return error;
        }
        if (!*child) {
            continue;
        }
        Ref path = keypath::child_key_path(key, new_path);
        if (!path) {
            return error;
        }
        const Maybe<bool> held = field_held(obj, dict.get(), since, key, value);
        if (!held) {
            return error;
        }
        if (object_path_in_place(obj) != own.get()) {
            break;
        }
        const Maybe<bool> named = *held ? containers::container_topology::names_holder(value, obj) : false;
        if (!named) {
            return error;
        }
        if (*named && !call_method(value, interned<"sym_setpath">(), path.get())) {
            return error;
        }
    }
    return true;
}

// A walk a copy owes, made with the path the object has when it finishes.
Status rewalk_object(PyObject *obj)
{
    Ref path = Ref::borrow(object_path_in_place(obj));
    return path.get() == Py_None || update_children_paths_native(obj, path.get()) ? Status::ok
                                                                                  : Status::error;
}

// Whether a stored path differs from the new one (each None when absent):
// key by key for two native paths, else by Python's `!=`.
Maybe<bool> path_changed(PyObject *old, PyObject *path)
{
    if (old == Py_None || path == Py_None) {
        return old != path;
    }
    Maybe<std::optional<bool>> eq = keypath::keypaths_eq(old, path);
    if (!eq) {
        return error;
    }
    if (*eq) {
        return !**eq;
    }
    return compare_truth(old, path, Py_NE);
}

// What a SymObject's seal walks: its field dict's values.
struct FieldValues {
    PyObject *obj;
    Ref read;  // the field dict the last members came from
    std::optional<std::uint64_t> since;
    containers::container_topology::DictHolds held{};

    Ref members()
    {
        read = SymObject::inline_storage(obj);
        if (!read) {
            return Ref::steal(PyList_New(0));
        }
        since = dict_stamp(read.get());
        return Ref::steal(PyDict_Values(read.get()));
    }
    static PyObject *value(PyObject *member) noexcept { return member; }
    bool holds(PyObject *value)
    {
        Ref now = SymObject::inline_storage(obj);
        return now && held(now.get(), value, now.get() == read.get() ? since : std::nullopt);
    }
    bool unchanged() const noexcept
    {
        Ref now = SymObject::inline_storage(obj);
        return now.get() == read.get() && (!now || same_stamp(since, dict_stamp(now.get())));
    }
};

// What a record's seal walks: its symbolic fields' (name, value) cells, so
// a seal never builds a view.
struct CellPairs {
    PyObject *inst;
    Ref offsets;

    Ref members() { return record_symbolic_children(inst); }
    static PyObject *value(PyObject *member) noexcept { return PyTuple_GET_ITEM(member, 1); }
    Maybe<bool> holds(PyObject *pair)
    {
        if (!offsets && !(offsets = kernel::record_cells::record_field_offsets(type_of(inst)))) {
            return error;
        }
        Maybe<Ref> now =
            kernel::record_cells::read_field_slot(inst, offsets.get(), PyTuple_GET_ITEM(pair, 0));
        if (!now) {
            return error;
        }
        return none_if_null(now->get()) == value(pair);
    }
    static bool unchanged() noexcept { return false; }
};

// The seal of a node with a view: the view, sealed as a whole, walks its
// children.
class ViewSeal final : public containers::container_topology::SealWalk {
public:
    explicit ViewSeal(PyObject *inst) : inst_(inst) {}
    Status children(bool is_seal) override
    {
        Ref view = attr<"_sym_attributes">(inst_);
        if (!view || !call_method(view.get(), interned<"sym_seal">(), py_bool(is_seal))) {
            return error;
        }
        return follow_newer(view.get(), is_seal, [] { return Maybe<bool>(true); });
    }
    Status arrivals(bool) override { return Status::ok; }

private:
    PyObject *inst_;
};

// An object's or a record's sealed flag, by role.
class NodeFlag final : public containers::container_topology::SealFlag {
public:
    explicit NodeFlag(PyObject *inst) : SealFlag(inst), inst_(inst) {}
    // A seal of a sealed node walks its children again (construction seeds
    // the flag before it seals).
    bool settled() const noexcept override { return false; }
    Maybe<bool> sealed() override
    {
        Ref now = node_get(inst_, SEALED);
        return now ? truth(now.get()) : Maybe<bool>(error);
    }
    Status set(bool is_seal) override { return node_set(inst_, SEALED, py_bool(is_seal)); }

private:
    PyObject *inst_;
};

// The container's seal core over the node's flag.
Status seal_node(PyObject *inst, bool is_seal, containers::container_topology::SealWalk &walk)
{
    NodeFlag flag(inst);
    return containers::container_topology::seal_node(flag, is_seal, walk);
}

// A SymObject's field values, walked from a snapshot; else its view. A
// Record's view when it keeps one; else its symbolic fields' cells.
Status seal_with_children(PyObject *inst, bool is_seal)
{
    if (SymObject::check(inst)) {
        Ref fields = SymObject::inline_storage(inst);
        if (!fields) {
            ViewSeal walk(inst);
            return seal_node(inst, is_seal, walk);
        }
        containers::container_topology::MemberSeal walk(FieldValues{inst, Ref(), std::nullopt, {}});
        return seal_node(inst, is_seal, walk);
    }
    const Maybe<bool> materialized = record_is_materialized(inst);
    if (!materialized) {
        return error;
    }
    if (*materialized) {
        ViewSeal walk(inst);
        return seal_node(inst, is_seal, walk);
    }
    containers::container_topology::MemberSeal walk(CellPairs{inst, Ref()});
    return seal_node(inst, is_seal, walk);
}

// The records and paths whose store this thread runs the children's walk
// for, innermost last; compared by identity only, never dereferenced.
thread_local std::vector<std::pair<PyObject *, PyObject *>> record_walks;

// `inst._update_children_paths(old, new_path)` for a record, marked as the
// walk of the store of `new_path` for as long as it runs.
Status record_walk_hook(PyObject *inst, PyObject *update, PyObject *old, PyObject *new_path)
{
    record_walks.emplace_back(inst, new_path);
    const Status done = call_hook(inst, update, old, new_path);
    record_walks.pop_back();
    return done;
}

}  // namespace

bool record_path_store_walking(PyObject *inst, PyObject *path) noexcept
{
    for (const auto &[walked, given] : record_walks) {
        if (walked == inst && given == path) {
            return true;
        }
    }
    return false;
}

Status facts_require_sym_mode(PyObject *inst, const std::optional<TopoFacts> &facts, const char *operation)
{
    if (facts && facts->topo_sym) {
        return Status::ok;
    }
    if (!SymObject::check(inst)) {
        // The host's check is Python code, which may re-path the record again.
        RecursionGuard depth(" while checking the symbolic mode");
        if (depth.failed()) {
            return error;
        }
        Ref text = new_str(operation);
        return text && call_method(inst, interned<"_require_sym_mode">(), text.get()) ? Status::ok
                                                                                      : Status::error;
    }
    const Maybe<bool> sym = SymObject::sym_mode_of(type_of(inst));
    if (!sym) {
        return error;
    }
    if (*sym) {
        return Status::ok;
    }
    Ref cls_name = nodes::class_name_text(type_of(inst));
    Ref message = cls_name
                      ? Ref::steal(PyUnicode_FromFormat(
                            "`%s` requires a symbolic tree, but %U was declared with `sym=False`. Declare "
                            "the class with `sym=True` to use it.",
                            operation, cls_name.get()))
                      : Ref();
    return message ? nodes::raise_symbolic_mode_error(message.get()) : error;
}

Status topo_setpath_impl(PyObject *inst, PyObject *path, const std::optional<TopoFacts> &facts)
{
    if (failed(facts_require_sym_mode(inst, facts, "sym_setpath")) || failed(blank_node_guard(inst))) {
        return error;
    }
    Ref old = node_get(inst, PATH);
    if (!old) {
        return error;
    }
    PyObject *new_path = none_if_null(path);
    const Maybe<bool> changed = path_changed(old.get(), new_path);
    if (!changed) {
        return error;
    }
    if (!*changed) {
        return Status::ok;
    }
    if (failed(node_set(inst, PATH, new_path))) {
        return error;
    }
    PyObject *const update = interned<"_update_children_paths">();
    Maybe<bool> custom =
        overrides(inst, facts, &TopoFacts::update_children_paths_overridden, update,
                  facts ? nullptr : nodes::object_bridge::get().default_update_children_paths);
    if (!custom) {
        return error;
    }
    if (!SymObject::check(inst)) {
        return record_walk_hook(inst, update, old.get(), new_path);
    }
    if (*custom) {
        return call_hook(inst, update, old.get(), new_path);
    }
    const Maybe<bool> is_path = is_instance(new_path, nodes::object_bridge::get().keypath_cls);
    if (!is_path) {
        return error;
    }
    if (!*is_path) {
        PyErr_SetNone(PyExc_AssertionError);
        return error;
    }
    const Maybe<bool> repathed = update_children_paths_native(inst, new_path);
    if (!repathed) {
        return error;
    }
    if (!*repathed) {
        return call_hook(inst, update, old.get(), new_path);
    }
    custom = overrides(inst, facts, &TopoFacts::path_change_overridden, interned<"on_sym_path_change">(),
                       facts ? nullptr : nodes::object_bridge::get().default_on_sym_path_change);
    if (!custom) {
        return error;
    }
    return *custom ? call_hook(inst, interned<"on_sym_path_change">(), old.get(), new_path) : Status::ok;
}

Status topo_setparent_impl(PyObject *inst, PyObject *parent, const std::optional<TopoFacts> &facts)
{
    if (failed(facts_require_sym_mode(inst, facts, "sym_setparent"))) {
        return error;
    }
    Ref old = node_get(inst, PARENT);
    PyObject *new_parent = none_if_null(parent);
    if (!old || failed(node_set(inst, PARENT, new_parent))) {
        return error;
    }
    if (old.get() == new_parent) {
        return Status::ok;
    }
    Maybe<bool> custom =
        overrides(inst, facts, &TopoFacts::parent_change_overridden, interned<"on_sym_parent_change">(),
                  facts ? nullptr : nodes::object_bridge::get().default_on_sym_parent_change);
    if (!custom) {
        return error;
    }
    return *custom ? call_hook(inst, interned<"on_sym_parent_change">(), old.get(), new_parent) : Status::ok;
}

Status topo_setorigin(PyObject *inst, const containers::container_topology::OriginArgs &args)
{
    if (failed(blank_node_guard(inst))) {
        return error;
    }
    Ref recorded = node_get(inst, ORIGIN);
    if (!recorded || failed(containers::container_topology::check_origin_source(null_if_none(recorded.get()),
                                                                                args.source))) {
        return error;
    }
    Ref origin = containers::container_topology::build_origin(nodes::object_bridge::get().origin_cls, args);
    return origin ? node_set(inst, ORIGIN, origin.get()) : Status::error;
}

Status topo_seal(PyObject *inst, bool is_seal)
{
    return failed(blank_node_guard(inst)) ? Status::error : seal_with_children(inst, is_seal);
}

std::optional<Ref> sym_object_parent(PyObject *node)
{
    if (SymObject::check(node)) {
        ObjectFields &f = SymObject::fields(node);
        SharedBorrow hold(f.borrow, OnConflict::Panic);
        return none_if_null(f.node.parent);
    }
    if (kernel::kernel_type_of(Py_TYPE(node)) == nullptr) {
        return std::nullopt;
    }
    Maybe<Ref> parent = record_parent_cell(node);
    return parent ? none_if_null(*parent) : Ref();
}

std::optional<Ref> sym_object_path(PyObject *node)
{
    if (SymObject::check(node)) {
        ObjectFields &f = SymObject::fields(node);
        SharedBorrow hold(f.borrow, OnConflict::Panic);
        return none_if_null(f.node.path);
    }
    if (kernel::kernel_type_of(Py_TYPE(node)) == nullptr) {
        return std::nullopt;
    }
    // A record whose root region keeps no path has none.
    if (kernel::record_cells::root_reserved_of(node).value_or(0) <= PATH) {
        return Ref::borrow(Py_None);
    }
    Maybe<Ref> path = kernel::record_cells::_slot_node_get(node, PATH);
    return path ? none_if_null(*path) : Ref();
}

std::optional<bool> sym_object_holds(PyObject *node, PyObject *value)
{
    if (SymObject::check(node)) {
        ObjectFields &f = SymObject::fields(node);
        SharedBorrow hold(f.borrow, OnConflict::Panic);
        PyObject *dict = f.sym_dict.get();
        Py_ssize_t pos = 0;
        PyObject *member = nullptr;
        while (dict != nullptr && PyDict_Next(dict, &pos, nullptr, &member)) {
            if (member == value) {
                return true;
            }
        }
        return false;
    }
    if (kernel::kernel_type_of(Py_TYPE(node)) == nullptr) {
        return std::nullopt;
    }
    return kernel::record_cells::any_field_holds(node, value);
}

}  // namespace norv::objects::object_topology
