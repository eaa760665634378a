// Topology and sealing of SymDict.
#include <cstdint>
#include <optional>

#include "core/args.hpp"
#include "core/dict_stamp.hpp"
#include "core/recursion.hpp"
#include "nodes/container_bridge.hpp"
#include "containers/dict.hpp"
#include "containers/dict_faces.hpp"
#include "nodes/markers.hpp"
#include "containers/container_topology.hpp"
#include "containers/write.hpp"
#include "core/names.hpp"
#include "core/none.hpp"

namespace norv::containers {

namespace {

// A snapshot of the values, in storage order.
Ref values_snapshot(PyObject *self)
{
    return Ref::steal(PyDict_Values(SymDict::storage(self)));
}

// Whether `dict` still holds `value` under `key`: at once while the dict
// is unchanged since `since` (the stamp read before the pair was), else by
// a plain lookup, which may run the key's own code.
Maybe<bool> held_at(PyObject *dict, PyObject *key, PyObject *value, const std::optional<std::uint64_t> &since)
{
    if (same_stamp(since, dict_stamp(dict))) {
        return true;
    }
    Ref now = write::stored_or(dict, key, nullptr);
    if (!now && PyErr_Occurred()) {
        return error;
    }
    return now.get() == value;
}

// The node the dict's children name, read in place: the dict, or for an
// object's attributes its object (None when it has none).
PyObject *holder_in_place(PyObject *self) noexcept
{
    DictFields &f = SymDict::fields(self);
    SharedBorrow hold(f.borrow, OnConflict::Panic);
    if (!f.as_object_attributes_container) {
        return self;
    }
    return none_if_null(f.node.parent.get());
}

PyObject *path_in_place(PyObject *self) noexcept
{
    DictFields &f = SymDict::fields(self);
    SharedBorrow hold(f.borrow, OnConflict::Panic);
    return none_if_null(f.node.path.get());
}

// What the seal walks: the dict's values in storage order.
struct DictValues {
    PyObject *self;
    std::optional<std::uint64_t> since;
    container_topology::DictHolds held{};

    Ref members()
    {
        since = dict_stamp(SymDict::storage(self));
        return values_snapshot(self);
    }
    static PyObject *value(PyObject *member) noexcept { return member; }
    bool holds(PyObject *value) { return held(SymDict::storage(self), value, since); }
    bool unchanged() const noexcept { return same_stamp(since, dict_stamp(SymDict::storage(self))); }
};

}  // namespace

Ref SymDict::_sym_parent_for_children(PyObject *self)
{
    DictFields &f = fields(self);
    SharedBorrow hold(f.borrow, OnConflict::Panic);
    return f.as_object_attributes_container ? none_if_null(f.node.parent) : Ref::borrow(self);
}

Ref SymDict::sym_seal(PyObject *self, bool is_seal)
{
    container_topology::MemberSeal walk(DictValues{self, std::nullopt, {}});
    return container_topology::seal(self, fields(self), is_seal, walk);
}

Status SymDict::_update_children_paths(PyObject *self, PyObject *new_path)
{
    // A walk a copy owes is made with the path the dict has when it finishes.
    auto rewalk = [](PyObject *self_) -> Status {
        Ref path = container_topology::path_in_place(fields(self_));
        return path.get() == Py_None ? Status::ok : _update_children_paths(self_, path.get());
    };
    return container_topology::update_children(
        self, fields(self), new_path,
        [](PyObject *self_, PyObject *path) -> Status {
            // A child is given its path only while it still names the dict's
            // holder, sits at its key and the dict's path is the one this walk
            // began with: a child moved away is not re-pathed, and a newer
            // re-path of the dict walks again and covers the rest.
            const Ref own = Ref::borrow(path_in_place(self_));
            PyObject *dict = storage(self_);
            const std::optional<std::uint64_t> since = dict_stamp(dict);
            Ref items = sym_items(self_);
            if (!items) {
                return error;
            }
            bool stopped = false;
            while (Ref item = Ref::steal(PyIter_Next(items.get()))) {
                PyObject *key = PyTuple_GET_ITEM(item.get(), 0);
                PyObject *value = PyTuple_GET_ITEM(item.get(), 1);
                Maybe<bool> in_tree = nodes::markers::in_tree(value);
                if (!in_tree) {
                    return error;
                }
                if (!*in_tree) {
                    continue;
                }
                const Maybe<bool> given =
                    container_topology::repath_child_if(value, key, path, [&]() -> Maybe<bool> {
                        const Maybe<bool> held = held_at(dict, key, value, since);
                        if (!held || !*held) {
                            return held;
                        }
                        stopped = path_in_place(self_) != own.get();
                        if (stopped) {
                            return false;
                        }
                        PyObject *holder = holder_in_place(self_);
                        return holder == Py_None || container_topology::names_holder(value, holder);
                    });
                if (!given) {
                    return error;
                }
                if (stopped) {
                    return Status::ok;
                }
            }
            return PyErr_Occurred() ? Status::error : Status::ok;
        },
        rewalk);
}

namespace dict_faces {

Ref sym_setparent(PyObject *self, FastArgs a)
{
    DictFields &f = SymDict::fields(self);
    PyObject *parent = container_topology::set_parent(f, a);
    if (parent == nullptr) {
        return error;
    }
    {
        SharedBorrow hold(f.borrow, OnConflict::Panic);
        if (!f.as_object_attributes_container || !f.sym_mode) {
            return none();
        }
    }
    // The children of an object's attributes take the object as their
    // parent, so the container's new parent is theirs too.
    RecursionGuard depth(" while re-parenting a symbolic tree");
    if (depth.failed()) {
        return error;
    }
    Ref values = values_snapshot(self);
    if (!values || failed(container_topology::call_children(values.get(), nodes::markers::in_tree,
                                                            interned<"sym_setparent">(), parent))) {
        return error;
    }
    return none();
}

Ref sym_parent_for_children(PyObject *self)
{
    return SymDict::_sym_parent_for_children(self);
}

}  // namespace dict_faces

}  // namespace norv::containers
