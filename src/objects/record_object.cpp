#include "objects/record_object.hpp"

#include <cstdint>
#include <memory>
#include <utility>

#include "core/none.hpp"
#include "core/args.hpp"
#include "core/boundary.hpp"
#include "core/names.hpp"
#include "core/recursion.hpp"
#include "core/truth.hpp"
#include "scopes/flags.hpp"
#include "kernel/layout.hpp"
#include "kernel/record_cells.hpp"
#include "containers/adopt.hpp"
#include "containers/container_topology.hpp"
#include "containers/dict.hpp"
#include "nodes/object_bridge.hpp"
#include "objects/sym_object.hpp"
#include "objects/object_topology.hpp"
#include "nodes/class_reads.hpp"
#include "topology/keypath.hpp"

namespace norv::objects {

namespace {

using Role = kernel::node_state::Role;

// Whether the kernel cell of `role` holds an object.
Maybe<bool> node_cell_filled(PyObject *inst, std::size_t role)
{
    Maybe<Ref> occupant = kernel::record_cells::_slot_node_get(inst, role);
    if (!occupant) {
        return error;
    }
    return bool(*occupant);
}

// Whether the construction ran, told by the first init-field name (nullptr:
// the class has none).
Maybe<bool> initialised_by(PyObject *inst, PyObject *first)
{
    if (first != nullptr) {
        if (!PyUnicode_Check(first)) {
            return raise_not_instance(first, "str");
        }
        return kernel::record_cells::record_field_written(inst, first);
    }
    const Maybe<std::size_t> reserved = record_reserved_count(type_of(inst));
    if (!reserved) {
        return error;
    }
    return *reserved == 0 ? Maybe<bool>(true) : node_cell_filled(inst, Role::ALLOW_PARTIAL);
}

// The truth of a node-state flag as the view takes it: an empty cell, or a
// truth test that raises an ordinary error, is false.
Maybe<bool> flag_truth(PyObject *inst, std::size_t role)
{
    Ref value = object_topology::node_get(inst, role);
    if (!value) {
        return error;
    }
    const Maybe<bool> on = truth(value.get());
    if (!on && failed(discard_ordinary_error())) {
        return error;
    }
    return on && *on;
}

Error blank_view_error(PyObject *type)
{
    Ref name = nodes::class_name_text(type);
    return name ? raise_format(PyExc_AttributeError, "'%U' object has no attribute '_sym_attributes'",
                               name.get())
                : error;
}

Error short_region_error(PyObject *type, std::size_t reserved)
{
    Ref name = nodes::class_name_text(type);
    return name
               ? raise_format(PyExc_RuntimeError,
                              "slot record: materialize requires the full production reserved region (%zu "
                              "slots %s the node-state roles plus the __weakref__ cell); %U carries %zu %s a "
                              "kernel probe Record has no view slot (#461)",
                              kernel::TOPOLOGY_RESERVED, "\u2014", name.get(), reserved, "\u2014")
               : error;
}

// How often a view is built again while host code its build ran keeps writing the cells.
constexpr int MATERIALIZE_ROUNDS = 8;

// A view of `values` (what the cells held), its members owned by the record,
// at the record's path as read into `path`.
Ref build_view(PyObject *inst, PyObject *type, PyObject *values, Ref &path)
{
    Ref spec = class_attr<"sym_fields">(type);
    Ref mode = spec ? class_attr<"sym_mode">(type) : Ref();
    const Maybe<bool> sym_mode = mode ? truth(mode.get()) : Maybe<bool>(error);
    if (!sym_mode) {
        return error;
    }
    (void)nodes::object_bridge::get();
    Maybe<Ref> read = kernel::record_cells::_slot_node_get(inst, Role::PATH);
    if (!read) {
        return error;
    }
    path = std::move(*read);
    return containers::SymDict::build_object_attrs(values, spec.get(), false, false, *sym_mode, path.get(),
                                                   false, inst);
}

// After a discarded build gave the members it read from the cells
// (`values`) paths under `given`: when the record's path cell holds another
// path now, each that still names the record and sits in its cell takes the
// path under that one (`given` becomes it), so no path a build wrote outlives
// a re-path that landed meanwhile. Whether the cell held `given` already; a
// caller that hears false asks again, since a re-path may have landed during
// this one's calls.
Maybe<bool> follow_record_path(PyObject *inst, PyObject *names, PyObject *values, Ref &given)
{
    namespace rec = kernel::record_cells;
    auto path_now = [&]() -> Ref {
        Maybe<Ref> now = rec::_slot_node_get(inst, Role::PATH);
        return now ? Ref::borrow(none_if_null(now->get())) : Ref();
    };
    Ref now = path_now();
    if (!now) {
        return error;
    }
    if (now.get() == none_if_null(given.get())) {
        return true;
    }
    Ref offsets = rec::record_field_offsets(type_of(inst));
    if (!offsets) {
        return error;
    }
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(names); ++i) {
        PyObject *name = PySequence_Fast_GET_ITEM(names, i);
        PyObject *found = nullptr;
        if (PyDict_GetItemRef(values, name, &found) < 0) {
            return error;
        }
        const Ref member = Ref::steal(found);
        if (!member || member.get() == Py_None) {
            continue;
        }
        const Status followed = containers::container_topology::follow_moved_path(
            member.get(), inst, none_if_null(given.get()), path_now,
            [&](PyObject *path) { return keypath::child_key_path(name, path); },
            [&]() -> Maybe<bool> {
                const Maybe<Ref> in_cell = rec::read_field_slot(inst, offsets.get(), name);
                return in_cell ? Maybe<bool>(in_cell->get() == member.get()) : Maybe<bool>(error);
            });
        if (failed(followed)) {
            return error;
        }
    }
    given = std::move(now);
    return false;
}

// The view takes the record as its parent and the record's flags.
Status finish_view(PyObject *inst, PyObject *view)
{
    if (!call_method(view, interned<"sym_setparent">(), inst)) {
        return error;
    }
    const Maybe<bool> sealed = flag_truth(inst, Role::SEALED);
    const Maybe<bool> allow_partial = sealed ? flag_truth(inst, Role::ALLOW_PARTIAL) : Maybe<bool>(error);
    if (!allow_partial || PyObject_SetAttr(view, interned<"_sealed">(), py_bool(*sealed)) < 0 ||
        PyObject_SetAttr(view, interned<"_allow_partial">(), py_bool(*allow_partial)) < 0) {
        return error;
    }
    return Status::ok;
}

// ---- the module functions -------------------------------------------------------------------

const Signature MATERIALIZE_SIG{"_slot_record_materialize", {arg("inst"), arg("field_names")}};
const Signature INIT_NODE_SIG{"_slot_record_init_node_state",
                              {arg("inst"), opt("allow_partial"), opt("sealed"), opt("root_path")}};
const Signature IS_MATERIALIZED_SIG{"_slot_record_is_materialized", {arg("inst")}};
const Signature NODE_READ_SIG{"_slot_record_node_read", {arg("inst"), arg("role")}};

Ref materialize(PyObject *, FastArgs a)
{
    Bound b;
    if (failed(MATERIALIZE_SIG.bind(a, b))) {
        return error;
    }
    Ref names = convert_arg("field_names", [&] { return to_str_list(b[1]); });
    return names ? record_materialize(b[0], names.get()) : Ref();
}

Ref init_node_state(PyObject *, FastArgs a)
{
    Bound b;
    if (failed(INIT_NODE_SIG.bind(a, b))) {
        return error;
    }
    const Maybe<bool> allow_partial = bool_arg("allow_partial", b[1], false, ArgCause::Conversion);
    const Maybe<std::optional<bool>> sealed = allow_partial
                                                  ? opt_bool_arg("sealed", b[2], ArgCause::Conversion)
                                                  : Maybe<std::optional<bool>>(error);
    if (!sealed) {
        return error;
    }
    PyObject *root_path = b.null_if_none(3);
    SeededCells seeded;
    seeded.before(b[0]);
    const Status seeding = record_init_node_state(b[0], *allow_partial, *sealed, root_path);
    seeded.after(b[0]);
    if (failed(seeding)) {
        (void)seeded.take_back(b[0]);
        return error;
    }
    record_hand_seeding_over(b[0], std::move(seeded));
    return none();
}

Ref is_materialized(PyObject *, FastArgs a)
{
    Bound b;
    if (failed(IS_MATERIALIZED_SIG.bind(a, b))) {
        return error;
    }
    const Maybe<bool> kept = record_is_materialized(b[0]);
    return kept ? new_bool(*kept) : Ref();
}

// A foreign instance is refused before anything of it is read: the class
// attributes that steer the blank guard are anyone's to set.
Ref node_read(PyObject *, FastArgs a)
{
    Bound b;
    const Maybe<std::size_t> role = kernel::record_cells::bind_role(NODE_READ_SIG, a, b);
    if (!role || failed(kernel::record_cells::require_record(b[0])) ||
        failed(require_initialized_record(b[0]))) {
        return error;
    }
    return kernel::record_cells::node_slot_or_none(b[0], *role);
}

}  // namespace

// Module functions; module_functions.cpp lists them in the host's order.
PyMethodDef RECORD_MATERIALIZE_DEF =
    method<materialize>("_slot_record_materialize",
                        "_slot_record_materialize($module, /, inst, field_names)\n--\n\n"
                        "The record's attribute view, built from its field cells on first request and kept.");
PyMethodDef RECORD_INIT_NODE_STATE_DEF = method<init_node_state>(
    "_slot_record_init_node_state",
    "_slot_record_init_node_state($module, /, inst, allow_partial=False, sealed=None, root_path=None)\n--\n\n"
    "Seed a record's node state for construction.");
PyMethodDef RECORD_IS_MATERIALIZED_DEF =
    method<is_materialized>("_slot_record_is_materialized",
                            "_slot_record_is_materialized($module, /, inst)\n--\n\n"
                            "Whether the record keeps its attribute view.");
PyMethodDef RECORD_NODE_READ_DEF =
    method<node_read>("_slot_record_node_read",
                      "_slot_record_node_read($module, /, inst, role)\n--\n\n"
                      "The object in a constructed record's node-state cell, None when it is empty.");

Maybe<bool> sealed_or_frozen(PyObject *options, std::optional<bool> sealed)
{
    return sealed ? Maybe<bool>(*sealed) : truth_attr<"frozen">(options);
}

Maybe<std::size_t> record_reserved_count(PyObject *type)
{
    Ref reserved = nodes::record_class_reads().read_class(reinterpret_cast<PyTypeObject *>(type),
                                                          nodes::ClassReads::SlotReserved);
    Maybe<std::size_t> count = reserved ? to_usize(reserved.get()) : Maybe<std::size_t>(error);
    if (!count && failed(discard_ordinary_error())) {
        return error;
    }
    return count ? *count : 0;
}

Status require_initialized_record(PyObject *inst)
{
    Maybe<Ref> names =
        nodes::record_class_reads().read_class_optional(Py_TYPE(inst), nodes::ClassReads::SlotFieldNames);
    if (!names) {
        return error;
    }
    if (!*names) {
        return Status::ok;
    }
    Ref first;
    if (PyTuple_CheckExact(names->get())) {
        // What iterating the tuple would give first.
        if (PyTuple_GET_SIZE(names->get()) > 0) {
            first = Ref::borrow(PyTuple_GET_ITEM(names->get(), 0));
        }
    }
    else {
        Ref it = Ref::steal(PyObject_GetIter(names->get()));
        first = it ? Ref::steal(PyIter_Next(it.get())) : Ref();
        if (!first && PyErr_Occurred()) {
            return error;
        }
    }
    const Maybe<bool> initialised = initialised_by(inst, first.get());
    if (!initialised) {
        return error;
    }
    return *initialised ? Status::ok : Status(nodes::blank_object_error(Py_TYPE(inst)));
}

Maybe<bool> record_blank_by_names(PyObject *inst, PyObject *names)
{
    const Maybe<bool> initialised =
        initialised_by(inst, PyList_GET_SIZE(names) > 0 ? PyList_GET_ITEM(names, 0) : nullptr);
    return initialised ? Maybe<bool>(!*initialised) : Maybe<bool>(error);
}

Maybe<bool> record_is_materialized(PyObject *inst)
{
    // Within the cells the instance has: a class may claim more reserved cells than its root region holds.
    const std::optional<std::size_t> cells = kernel::record_cells::root_reserved_of(inst);
    if (!cells || *cells <= Role::VIEW) {
        return false;
    }
    const Maybe<std::size_t> reserved = record_reserved_count(type_of(inst));
    if (!reserved) {
        return error;
    }
    return *reserved < kernel::TOPOLOGY_RESERVED ? Maybe<bool>(false) : node_cell_filled(inst, Role::VIEW);
}

Ref record_held_fields(PyObject *inst, PyObject *names)
{
    Ref values = kernel::record_cells::read_record_slots(inst, names);
    const Maybe<bool> kept = values ? record_is_materialized(inst) : Maybe<bool>(error);
    if (!kept) {
        return error;
    }
    if (!*kept) {
        return values;
    }
    Maybe<Ref> view = kernel::record_cells::_slot_node_get(inst, Role::VIEW);
    if (!view) {
        return error;
    }
    if (!*view || !PyDict_Check(view->get())) {
        return values;
    }
    // Writes go to the view once it exists, so its entries are what the field reads answer.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(names); ++i) {
        PyObject *name = PySequence_Fast_GET_ITEM(names, i);
        PyObject *found = nullptr;
        if (PyDict_GetItemRef(view->get(), name, &found) < 0) {
            return error;
        }
        Ref entry = Ref::steal(found);
        if (entry && PyDict_SetItem(values.get(), name, entry.get()) < 0) {
            return error;
        }
    }
    return values;
}

Ref record_symbolic_children(PyObject *inst)
{
    Ref names = class_attr<"__slot_symbolic_field_names__">(type_of(inst));
    Ref out = names ? Ref::steal(PyList_New(0)) : Ref();
    if (!out) {
        return error;
    }
    // Read on the first name: a record without symbolic fields needs none.
    Ref offsets;
    const Status walked = for_each_item(names.get(), [&](PyObject *name) -> Status {
        if (!PyUnicode_Check(name)) {
            return raise_not_instance(name, "str");
        }
        if (!offsets && !(offsets = kernel::record_cells::record_field_offsets(type_of(inst)))) {
            return error;
        }
        Maybe<Ref> value = kernel::record_cells::read_field_slot(inst, offsets.get(), name);
        if (!value) {
            return error;
        }
        Ref pair = Ref::steal(PyTuple_Pack(2, name, none_if_null(value->get())));
        return pair ? check(PyList_Append(out.get(), pair.get())) : Status::error;
    });
    if (failed(walked)) {
        return error;
    }
    return out;
}

Maybe<Ref> record_parent_cell(PyObject *inst)
{
    if (kernel::record_cells::root_reserved_of(inst).value_or(0) <= Role::PARENT) {
        return Ref();
    }
    Maybe<Ref> parent = kernel::record_cells::_slot_node_get(inst, Role::PARENT);
    if (parent && parent->get() == Py_None) {
        return Ref();
    }
    return parent;
}

Maybe<bool> record_adopts(PyObject *inst)
{
    return truth_attr<"sym_mode">(inst);
}

Status record_init_node_state(PyObject *inst, bool allow_partial, std::optional<bool> sealed,
                              PyObject *root_path)
{
    Ref options = nodes::record_class_reads().read_class(Py_TYPE(inst), nodes::ClassReads::SymOptions);
    const Maybe<bool> writable = options ? truth_attr<"attr_write">(options.get()) : Maybe<bool>(error);
    const Maybe<bool> seal = writable ? sealed_or_frozen(options.get(), sealed) : Maybe<bool>(error);
    if (!seal) {
        return error;
    }
    // The one place fact: a record that names a parent keeps it and its path.
    const Maybe<Ref> parent = record_parent_cell(inst);
    if (!parent) {
        return error;
    }
    const bool kept = bool(*parent);
    PyObject *path = root_path != nullptr ? root_path : nodes::object_bridge::get().empty_key_path;
    namespace rec = kernel::record_cells;
    if (failed(rec::set_node_slot(inst, Role::ALLOW_PARTIAL, py_bool(allow_partial))) ||
        failed(rec::set_node_slot(inst, Role::ACCESSOR_WRITABLE, py_bool(*writable))) ||
        failed(rec::set_node_slot(inst, Role::SEALED, py_bool(*seal))) ||
        (!kept && (failed(rec::set_node_slot(inst, Role::PATH, path)) ||
                   failed(rec::set_node_slot(inst, Role::PARENT, nullptr))))) {
        return error;
    }
    Ref origin;
    if (flags::origin_tracking_on()) {
        PyObject *args[] = {Py_None, interned<"__init__">()};
        origin = Ref::steal(PyObject_Vectorcall(nodes::object_bridge::get().origin_cls, args, 2, nullptr));
        if (!origin) {
            return error;
        }
    }
    return rec::set_node_slot(inst, Role::ORIGIN, origin.get());
}

namespace {

// The record's view cell as it is: empty for none, or for a record without
// the full node-state cells. Runs no code.
Ref view_cell(PyObject *inst)
{
    std::array<Ref, Role::VIEW + 1> cells;
    return kernel::record_cells::read_node_cells(inst, cells.data(), cells.size(), Role::ALLOW_PARTIAL)
               ? std::move(cells[Role::VIEW])
               : Ref();
}

// Whether `view` holds, under each of `names`, what its cell holds (None for
// an empty cell), and nothing else: no write went into it since it was
// built from them. Runs no code for str names.
Maybe<bool> view_holds_cells(PyObject *inst, PyObject *view, PyObject *names)
{
    Ref cells = kernel::record_cells::read_record_slots(inst, names);
    if (!cells) {
        return error;
    }
    if (!PyDict_Check(view) || PyDict_GET_SIZE(view) > PySequence_Fast_GET_SIZE(names)) {
        return false;
    }
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(names); ++i) {
        PyObject *name = PySequence_Fast_GET_ITEM(names, i);
        PyObject *found = nullptr;
        if (PyDict_GetItemRef(view, name, &found) < 0) {
            return error;
        }
        const Ref held = Ref::steal(std::exchange(found, nullptr));
        if (PyDict_GetItemRef(cells.get(), name, &found) < 0) {
            return error;
        }
        const Ref was = Ref::steal(found);
        if (none_if_null(held.get()) != none_if_null(was.get())) {
            return false;
        }
    }
    return true;
}

}  // namespace

void SeededCells::before(PyObject *inst)
{
    // Every seeding fills the allow-partial cell: a record seeded for the
    // first time has nothing to take back, and reads nothing.
    if (kernel::record_cells::read_node_cells(inst, was_.data(), ROLES, Role::ALLOW_PARTIAL)) {
        view_ = view_cell(inst);
        reads_ = 1;
    }
}

void SeededCells::after(PyObject *inst)
{
    if (reads_ == 1 && kernel::record_cells::read_node_cells(inst, now_.data(), ROLES, Role::ALLOW_PARTIAL)) {
        reads_ = 2;
    }
}

Status SeededCells::take_back(PyObject *inst, StoredSinceSeeding stored)
{
    if (reads_ != 2 || stored.fields) {
        return PyErr_Occurred() != nullptr ? Status::error : Status::ok;
    }
    return cleanup_keeping_error([&]() -> Status {
        // Read first: a class read may run code, and nothing below may until the stores are made.
        Ref names = record_field_names(inst);
        if (!names) {
            return error;
        }
        // A view installed since the seeding was built from the seeded cells
        // and placed its members under the seeded path and flags.
        const Ref view = view_cell(inst);
        const bool built_since = view && view.get() != view_.get();
        if (built_since) {
            const Maybe<bool> unwritten = view_holds_cells(inst, view.get(), names.get());
            if (!unwritten) {
                return error;
            }
            if (!*unwritten) {
                return Status::ok;
            }
        }
        for (std::size_t role = 0; role < ROLES; ++role) {
            if (role == Role::SEALED && stored.seal) {
                continue;
            }
            // Read and stored with no Python code between: what the store
            // releases runs its finalizer only after it.
            Maybe<Ref> held = kernel::record_cells::_slot_node_get(inst, role);
            if (!held) {
                return error;
            }
            if (held->get() == now_[role].get() &&
                failed(kernel::record_cells::set_node_slot(inst, role, was_[role].get()))) {
                return error;
            }
        }
        if (!built_since) {
            return Status::ok;
        }
        // The view goes, the cells hold its fields, and its members follow
        // the record's path; a later read builds the view at that path.
        Maybe<Ref> still = kernel::record_cells::_slot_node_get(inst, Role::VIEW);
        if (!still) {
            return error;
        }
        if (still->get() == view.get() &&
            failed(kernel::record_cells::set_node_slot(inst, Role::VIEW, nullptr))) {
            return error;
        }
        Ref path = kernel::record_cells::node_slot_or_none(inst, Role::PATH);
        if (!path) {
            return error;
        }
        return path.get() == Py_None ? Status::ok : record_repath_children(inst, path.get());
    });
}

SeedingWatch::SeedingWatch(PyObject *inst, bool again) noexcept
{
    if (again) {
        watch_.emplace(inst);
        at_ = watch_->marks();
    }
}

StoredSinceSeeding SeedingWatch::stored() const noexcept
{
    if (!watch_) {
        return {};
    }
    return {.fields = watch_->fields_stored_since(at_), .seal = watch_->seal_stored_since(at_)};
}

namespace {

// The driver's seeding hand-over: the record and the cells its seeding
// replaced. A plain pointer: never released at thread exit, when no
// interpreter lock may be held.
struct SeedingHandOver {
    Ref inst;
    SeededCells seeded;
};
thread_local SeedingHandOver *seeding_handed_over = nullptr;

}  // namespace

void record_hand_seeding_over(PyObject *inst, SeededCells seeded)
{
    auto *entry = new SeedingHandOver{Ref::borrow(inst), std::move(seeded)};
    // Released after the new one is in place: a finalizer it runs may seed again.
    std::unique_ptr<SeedingHandOver> ended(std::exchange(seeding_handed_over, entry));
}

std::optional<SeededCells> record_take_seeding(PyObject *inst)
{
    std::unique_ptr<SeedingHandOver> entry(std::exchange(seeding_handed_over, nullptr));
    if (!entry || entry->inst.get() != inst) {
        return std::nullopt;
    }
    return std::move(entry->seeded);
}

Ref record_materialize(PyObject *inst, PyObject *field_names)
{
    PyObject *type = type_of(inst);
    const Maybe<bool> blank = record_blank_by_names(inst, field_names);
    if (!blank) {
        return error;
    }
    if (*blank) {
        return blank_view_error(type);
    }
    const Maybe<std::size_t> reserved = record_reserved_count(type);
    if (!reserved) {
        return error;
    }
    if (*reserved < kernel::TOPOLOGY_RESERVED) {
        return short_region_error(type, *reserved);
    }
    // Building runs host code (a member's hook, another thread), which may
    // write the cells, re-path the record or install a view meanwhile: only a
    // view built from the cells and at the path they hold at the install is
    // kept, and a discarded build's members the record does not hold leave
    // it. The members the record holds take the view's path in place,
    // whatever path a re-path under way left them (never cloned), so the
    // build that is kept gave them the record's path at the install, and a
    // re-path storing after it walks the view. Only the rounds this thread's
    // own code overtook are counted: a hook that rewrites the record at every
    // build would loop for good, while other threads' writes end.
    const kernel::record_cells::CellWatch watch(inst);
    // The members a discarded build re-pathed, and the path it gave them.
    Ref stale_values, stale_path;
    for (int own_rounds = 0; own_rounds < MATERIALIZE_ROUNDS;) {
        const std::uint64_t mark = watch.mark();
        Maybe<Ref> kept = kernel::record_cells::_slot_node_get(inst, Role::VIEW);
        if (!kept) {
            return error;
        }
        if (*kept) {
            // Another caller's view: what this call's discarded build wrote
            // follows the record's path first.
            const Maybe<bool> settled =
                stale_values ? follow_record_path(inst, field_names, stale_values.get(), stale_path)
                             : Maybe<bool>(true);
            if (!settled) {
                return error;
            }
            if (*settled) {
                return std::move(*kept);
            }
            if (watch.stored_since(mark)) {
                ++own_rounds;
            }
            continue;
        }
        Ref path;
        Ref values = kernel::record_cells::read_record_slots(inst, field_names);
        Ref view = values ? build_view(inst, type, values.get(), path) : Ref();
        if (!view) {
            return error;
        }
        const Status finished = finish_view(inst, view.get());
        const kernel::record_cells::RoleHolds at_path[] = {{Role::PATH, path.get()}};
        Maybe<Ref> installed = failed(finished)
                                   ? Maybe<Ref>(error)
                                   : kernel::record_cells::set_node_slot_if_cells_hold(
                                         inst, Role::VIEW, view.get(), field_names, values.get(), at_path);
        if (installed && installed->get() == view.get()) {
            return view;
        }
        containers::write::Leavers built;
        built.add_all(view.get());
        if (failed(record_detach_leavers(inst, field_names, built)) || !installed) {
            return error;
        }
        stale_values = std::move(values);
        stale_path = std::move(path);
        if (watch.stored_since(mark)) {
            ++own_rounds;
        }
    }
    return raise(PyExc_RuntimeError,
                 "slot record: the record's fields kept changing while its view was built");
}

Status record_settle_view_write(PyObject *inst, PyObject *view, PyObject *key)
{
    if (!kernel::record_cells::root_reserved_of(inst) || !PyDict_Check(view)) {
        return Status::ok;
    }
    const Maybe<bool> kept = record_is_materialized(inst);
    const Maybe<Ref> now = !kept   ? Maybe<Ref>(error)
                           : *kept ? kernel::record_cells::_slot_node_get(inst, Role::VIEW)
                                   : Maybe<Ref>(Ref());
    if (!now) {
        return error;
    }
    if (now->get() == view) {
        return Status::ok;
    }
    PyObject *found = nullptr;
    if (PyDict_GetItemRef(view, key, &found) < 0) {
        return error;
    }
    Ref placed = Ref::steal(found);
    containers::write::Leavers leavers;
    if (placed) {
        leavers.add(placed.get());
    }
    Ref names = leavers.empty() ? Ref() : record_field_names(inst);
    return leavers.empty() ? Status::ok
           : names         ? record_detach_leavers(inst, names.get(), leavers)
                           : Status::error;
}

Status record_write_fields(PyObject *inst, PyObject *names, PyObject *values,
                           containers::write::Leavers *dropped)
{
    if (failed(kernel::record_cells::write_record_slots(inst, names, values))) {
        return error;
    }
    return record_drop_kept_view(inst, dropped);
}

Status record_drop_kept_view(PyObject *inst, containers::write::Leavers *dropped)
{
    const Maybe<bool> kept = record_is_materialized(inst);
    if (!kept) {
        return error;
    }
    if (!*kept) {
        return Status::ok;
    }
    if (dropped != nullptr) {
        Maybe<Ref> view = kernel::record_cells::_slot_node_get(inst, Role::VIEW);
        if (!view) {
            return error;
        }
        if (*view && PyDict_Check(view->get())) {
            dropped->add_all(view->get());
        }
    }
    return kernel::record_cells::set_node_slot(inst, Role::VIEW, nullptr);
}

}  // namespace norv::objects
