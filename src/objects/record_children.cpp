// A record's children: the symbolic values in its field cells, whose parent
// is the record itself and whose paths extend the record's path. Adoption
// after construction, re-pathing and the plain read of the cells work on the
// cells without building the attribute view.
#include <algorithm>
#include <vector>

#include "core/none.hpp"
#include "core/args.hpp"
#include "core/dict_keys.hpp"
#include "core/boundary.hpp"
#include "core/names.hpp"
#include "core/truth.hpp"
#include "kernel/layout.hpp"
#include "kernel/record_cells.hpp"
#include "containers/adopt.hpp"
#include "containers/container_topology.hpp"
#include "containers/copy_session.hpp"
#include "containers/write.hpp"
#include "nodes/markers.hpp"
#include "nodes/object_bridge.hpp"
#include "objects/object_topology.hpp"
#include "objects/record_object.hpp"
#include "topology/keypath.hpp"
#include "typing/field/field_meta.hpp"

namespace norv::objects {

namespace {

// The path the record's path cell must hold for its walk to give a child
// `new_path`: that very path when a store of it runs the walk (a walk that
// starts after a newer store gives nothing: the newer one's walk covers the
// children); else, a direct call, the cell as it is now.
Ref walk_gives_while(PyObject *inst, PyObject *new_path)
{
    if (object_topology::record_path_store_walking(inst, new_path)) {
        return Ref::borrow(new_path);
    }
    return kernel::record_cells::node_slot_or_none(inst, kernel::node_state::PATH);
}

// Each child that follows its own tree gets its path under `new_path`, from
// a snapshot of the cells: only while the cell still holds it, it still
// names the record and the record's path is still `own` (a newer re-path
// walks again and covers the rest), read in place right before its call.
Status repath_cells(PyObject *inst, PyObject *new_path)
{
    const Ref own = walk_gives_while(inst, new_path);
    Ref children = own ? record_symbolic_children(inst) : Ref();
    Ref offsets = children ? kernel::record_cells::record_field_offsets(type_of(inst)) : Ref();
    if (!offsets) {
        return error;
    }
    PyObject *keypath_cls = nodes::object_bridge::get().keypath_cls;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(children.get()); ++i) {
        PyObject *pair = PyList_GET_ITEM(children.get(), i);
        PyObject *name = PyTuple_GET_ITEM(pair, 0);
        PyObject *value = PyTuple_GET_ITEM(pair, 1);
        const Maybe<bool> in_tree = nodes::markers::in_tree(value);
        if (!in_tree) {
            return error;
        }
        if (!*in_tree) {
            continue;
        }
        PyObject *args[] = {name, new_path};
        Ref path = Ref::steal(PyObject_Vectorcall(keypath_cls, args, 2, nullptr));
        Maybe<Ref> held =
            path ? kernel::record_cells::read_field_slot(inst, offsets.get(), name) : Maybe<Ref>(error);
        Ref path_now = held ? kernel::record_cells::node_slot_or_none(inst, kernel::node_state::PATH) : Ref();
        if (!path_now) {
            return error;
        }
        if (path_now.get() != own.get()) {
            break;
        }
        const Maybe<bool> named = none_if_null(held->get()) == value
                                      ? containers::container_topology::names_holder(value, inst)
                                      : false;
        if (!named) {
            return error;
        }
        if (*named && !call_method(value, interned<"sym_setpath">(), path.get())) {
            return error;
        }
    }
    return Status::ok;
}

Status rewalk_record(PyObject *inst);

}  // namespace

Status record_repath_children(PyObject *inst, PyObject *new_path)
{
    const Maybe<bool> is_path = is_instance(new_path, nodes::object_bridge::get().keypath_cls);
    if (!is_path || !*is_path) {
        if (is_path) {
            PyErr_SetNone(PyExc_AssertionError);
        }
        return error;
    }
    const Maybe<bool> sym = truth_attr<"sym_mode">(inst);
    if (!sym || !*sym) {
        return sym ? Status::ok : Status::error;
    }
    if (containers::copy_session::defer_walk(inst, rewalk_record)) {
        return Status::ok;
    }
    const Maybe<bool> kept = record_is_materialized(inst);
    if (!kept) {
        return error;
    }
    if (!*kept) {
        return repath_cells(inst, new_path);
    }
    // The view is authoritative: it re-paths the children itself, and stores
    // its path with no Python code after the check, so a newer re-path of
    // the record re-paths the view after this one.
    Ref view = attr<"_sym_attributes">(inst);
    if (!view) {
        return error;
    }
    if (object_topology::record_path_store_walking(inst, new_path)) {
        Ref now = kernel::record_cells::node_slot_or_none(inst, kernel::node_state::PATH);
        if (!now) {
            return error;
        }
        if (now.get() != new_path) {
            return Status::ok;
        }
    }
    return call_method(view.get(), interned<"sym_setpath">(), new_path) ? Status::ok : Status::error;
}

namespace {

// A walk a copy owes, made with the path the record has when it finishes.
Status rewalk_record(PyObject *inst)
{
    Ref path = kernel::record_cells::node_slot_or_none(inst, kernel::node_state::PATH);
    if (!path) {
        return error;
    }
    return path.get() == Py_None ? Status::ok : record_repath_children(inst, path.get());
}

// What the fields of `names` hold, None for a blank record.
Ref record_inline_fields(PyObject *inst, PyObject *names)
{
    const Maybe<bool> blank = record_blank_by_names(inst, names);
    if (!blank) {
        return error;
    }
    if (*blank) {
        return none();
    }
    // A construction on another thread between its write and its adoption: what the fields held before.
    Ref before = record_fields_before_adoption(inst, names);
    if (before || PyErr_Occurred()) {
        return before;
    }
    return record_held_fields(inst, names);
}

// After adoption wrote the cells back: the children it adopted under the
// record's path when it began (`given`, the path cell then, None when empty) take the path
// under the record's path now when a re-path landed since, each only while
// it names the record and its cell holds it, both read right before its
// `sym_setpath`.
Status follow_moved_path(PyObject *inst, PyObject *names, PyObject *offsets, PyObject *given,
                         const std::vector<Ref> &adopted)
{
    using kernel::node_state::Role;
    namespace rec = kernel::record_cells;
    // An empty path cell (a record never seeded) reads as None, as `given` does.
    auto path_now = [&]() -> Ref { return rec::node_slot_or_none(inst, Role::PATH); };
    for (std::size_t i = 0; i < adopted.size(); ++i) {
        PyObject *child = adopted[i].get();
        if (child == nullptr) {
            continue;
        }
        PyObject *name = PySequence_Fast_GET_ITEM(names, static_cast<Py_ssize_t>(i));
        const Status followed = containers::container_topology::follow_moved_path(
            child, inst, given, path_now, [&](PyObject *now) { return keypath::child_key_path(name, now); },
            [&]() -> Maybe<bool> {
                const Maybe<Ref> in_cell = rec::read_field_slot(inst, offsets, name);
                return in_cell ? Maybe<bool>(in_cell->get() == child) : Maybe<bool>(error);
            });
        if (failed(followed)) {
            return error;
        }
    }
    return Status::ok;
}

// ---- the module functions -------------------------------------------------------------------

const Signature ADOPT_SIG{"_slot_record_adopt_children", {arg("inst"), arg("field_names")}};
const Signature REPATH_SIG{"_slot_record_repath_children", {arg("inst"), opt("new_path")}};
const Signature INLINE_SIG{"_slot_record_inline_fields", {arg("inst"), arg("field_names")}};

// `(inst, field_names)` bound, the names as a list of str.
Ref bind_names(const Signature &sig, FastArgs a, Bound &b)
{
    if (failed(sig.bind(a, b))) {
        return error;
    }
    return convert_arg("field_names", [&] { return to_str_list(b[1]); });
}

// The driver's adoption step: with what its construct step handed over, it
// ends the construction (the cells it does not reach restored when it fails,
// the nodes left behind detached).
Ref adopt_children(PyObject *, FastArgs a)
{
    Bound b;
    Ref names = bind_names(ADOPT_SIG, a, b);
    if (!names) {
        return error;
    }
    Ref former;
    containers::write::Leavers leavers;
    const Maybe<bool> handed = record_take_from_construct(b[0], former, leavers);
    if (!handed) {
        return error;
    }
    if (!*handed) {
        return failed(record_adopt_children(b[0], names.get())) ? Ref() : none();
    }
    // Every cell counts for what the record still holds.
    Ref held_names = record_field_names(b[0]);
    if (!held_names) {
        return error;
    }
    const Status adopted = record_adopt_children(b[0], names.get(), former.get(), &leavers);
    record_cells_adopted(b[0]);
    return failed(record_detach_leavers(b[0], held_names.get(), leavers)) || failed(adopted) ? Ref() : none();
}

Ref repath_children(PyObject *, FastArgs a)
{
    Bound b;
    if (failed(REPATH_SIG.bind(a, b))) {
        return error;
    }
    // The default None is refused like any other value.
    return failed(record_repath_children(b[0], b.none_if_absent(1))) ? Ref() : none();
}

Ref inline_fields(PyObject *, FastArgs a)
{
    Bound b;
    Ref names = bind_names(INLINE_SIG, a, b);
    return names ? record_inline_fields(b[0], names.get()) : Ref();
}

}  // namespace

// Module functions; module_functions.cpp lists them in the host's order.
PyMethodDef RECORD_ADOPT_CHILDREN_DEF =
    method<adopt_children>("_slot_record_adopt_children",
                           "_slot_record_adopt_children($module, /, inst, field_names)\n--\n\n"
                           "Make the symbolic values of the named field cells children of the record.");
PyMethodDef RECORD_REPATH_CHILDREN_DEF =
    method<repath_children>("_slot_record_repath_children",
                            "_slot_record_repath_children($module, /, inst, new_path=None)\n--\n\n"
                            "Carry the record's new path to its children.");
PyMethodDef RECORD_INLINE_FIELDS_DEF = method<inline_fields>(
    "_slot_record_inline_fields",
    "_slot_record_inline_fields($module, /, inst, field_names)\n--\n\n"
    "A dict of the named fields' stored values; None for a record whose construction never ran.");

// The values are adopted from one reading of the cells and written back only
// where adoption changed something and the cell still holds what was read: a
// cell that code run by the adoption wrote meanwhile keeps that write.
Status record_adopt_children(PyObject *inst, PyObject *names, PyObject *former,
                             containers::write::Leavers *leavers, bool blank)
{
    const Maybe<bool> sym = record_adopts(inst);
    if (!sym || !*sym) {
        return sym ? Status::ok : Status::error;
    }
    // The path is read through the instance, as the host does; the children
    // go under the path cell read after it, with no Python code between that
    // read and adoption's start: a re-path that landed inside the attribute
    // read is covered, one that lands while adoption runs host code replaces
    // the cell and is followed at the end.
    if (!attr<"sym_path">(inst)) {
        return error;
    }
    const Maybe<Ref> began = kernel::record_cells::_slot_node_get(inst, kernel::node_state::Role::PATH);
    const Ref path = began ? Ref::borrow(none_if_null(began->get())) : Ref();
    Ref seen = path ? Ref::steal(PySet_New(nullptr)) : Ref();
    Ref offsets = seen ? kernel::record_cells::record_field_offsets(type_of(inst)) : Ref();
    if (!offsets) {
        return error;
    }
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(names);
    std::vector<Ref> read;
    read.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        Maybe<Ref> value =
            kernel::record_cells::read_field_slot(inst, offsets.get(), PySequence_Fast_GET_ITEM(names, i));
        if (!value) {
            return error;
        }
        read.push_back(std::move(*value));
    }
    std::vector<Ref> adopted;
    adopted.reserve(read.size());
    Status adopting = Status::ok;
    // The free values taken, which a record that keeps nothing lets go with their former paths.
    containers::write::Taken taken;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *value = none_if_null(read[static_cast<std::size_t>(i)].get());
        Ref placed =
            containers::adopt::relocate_if_symbolic(PySequence_Fast_GET_ITEM(names, i), value, true,
                                                    path.get(), inst, inst, seen.get(), std::nullopt, &taken);
        if (!placed) {
            adopting = Status::error;
            break;
        }
        adopted.push_back(std::move(placed));
    }
    containers::write::Leavers own;
    containers::write::Leavers &out = leavers != nullptr ? *leavers : own;
    // A blank record's failed construction keeps no cell: those that still
    // hold what was read or what adoption made are emptied, and what
    // adoption placed leaves the record.
    auto empty_all = [&]() -> Status {
        Ref emptied = Ref::steal(PyList_New(0));
        if (!emptied) {
            return error;
        }
        for (Py_ssize_t i = 0; i < count; ++i) {
            const std::size_t at = static_cast<std::size_t>(i);
            PyObject *name = PySequence_Fast_GET_ITEM(names, i);
            Maybe<Ref> current = kernel::record_cells::read_field_slot(inst, offsets.get(), name);
            if (!current) {
                return error;
            }
            const bool placed = at < adopted.size() && current->get() == adopted[at].get();
            if ((placed || current->get() == read[at].get()) && PyList_Append(emptied.get(), name) < 0) {
                return error;
            }
        }
        return kernel::record_cells::empty_record_slots(inst, emptied.get());
    };
    // Written back: what adoption made of the cells it reached, and, when it
    // failed, what the cells it did not reach held before the construction.
    auto write_back = [&]() -> Status {
        Ref changed;
        for (Py_ssize_t i = 0; i < count; ++i) {
            const std::size_t at = static_cast<std::size_t>(i);
            PyObject *name = PySequence_Fast_GET_ITEM(names, i);
            const Ref &was = read[at];
            Ref now;
            if (at < adopted.size()) {
                now = Ref::borrow(adopted[at].get());
            }
            else if (former != nullptr) {
                now = containers::write::stored_or(former, name, nullptr);
                if (!now && PyErr_Occurred()) {
                    return error;
                }
            }
            const bool placed = at < adopted.size() && !typing::funnel::is_scalar_value(now.get());
            // An empty cell counts as changed once adopted: it holds None afterwards.
            if (!now || (now.get() == was.get() && !placed)) {
                continue;
            }
            Maybe<Ref> current = kernel::record_cells::read_field_slot(inst, offsets.get(), name);
            if (!current) {
                return error;
            }
            if (current->get() != was.get() || now.get() == was.get()) {
                // Host code the adoption ran wrote the cell meanwhile: what
                // adoption placed there is not held and leaves the record.
                if (placed && current->get() != now.get()) {
                    out.add(now.get());
                }
                continue;
            }
            if ((!changed && !(changed = Ref::steal(PyDict_New()))) ||
                PyDict_SetItem(changed.get(), name, now.get()) < 0) {
                return error;
            }
        }
        // A view that code the adoption ran built meanwhile holds what the
        // cells held then: it is dropped, and what it held the record no
        // longer holds leaves it.
        return changed ? record_write_fields(inst, names, changed.get(), &out) : Status::ok;
    };
    // What adoption replaced may be left behind (a member it cloned, given
    // again at another place); what it kept in place is held.
    for (std::size_t i = 0; i < read.size(); ++i) {
        if (read[i] && (i >= adopted.size() || adopted[i].get() != read[i].get())) {
            out.add(read[i].get());
        }
    }
    const bool keeps_nothing = failed(adopting) && blank;
    if (keeps_nothing) {
        for (const Ref &placed : adopted) {
            if (placed) {
                out.add(placed.get());
            }
        }
    }
    Status written = !failed(adopting) ? write_back()
                     : keeps_nothing   ? cleanup_keeping_error(empty_all)
                                       : cleanup_keeping_error(write_back);
    if (!failed(written) && !failed(adopting)) {
        written = follow_moved_path(inst, names, offsets.get(), path.get(), adopted);
    }
    if (keeps_nothing) {
        written = taken.settle(written, [] { return nodes::object_bridge::get().keypath_cls; });
    }
    // A view that code the adoption ran built from the cells and kept (no
    // cell was written back) is what the record holds, whatever was written
    // into it meanwhile: what adoption placed that it does not hold leaves.
    const Maybe<bool> viewed = failed(written) ? Maybe<bool>(false) : record_is_materialized(inst);
    if (!viewed) {
        return error;
    }
    if (*viewed) {
        for (const Ref &placed : adopted) {
            out.add(placed.get());
        }
    }
    if (leavers != nullptr) {
        return written;
    }
    return failed(record_detach_leavers(inst, names, own)) ? Status::error : written;
}

}  // namespace norv::objects
