#include "kernel/record_cells.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/none.hpp"
#include "core/args.hpp"
#include "core/boundary.hpp"
#include "core/dict_keys.hpp"
#include "core/dict_stamp.hpp"
#include "core/names.hpp"
#include "kernel/layout.hpp"
#include "kernel/quoted.hpp"

namespace norv::kernel::record_cells {

namespace {

// The records this thread's live watches count stores into, with their
// counts; plain data, no reference held (a watch's caller holds the record).
struct Watched {
    const PyObject *inst = nullptr;
    CellWatch::Marks counts{};
};
constexpr std::size_t WATCH_SLOTS = 8;
constinit thread_local std::array<Watched, WATCH_SLOTS> WATCHED{};
constinit thread_local std::size_t WATCHING = 0;

}  // namespace

CellWatch::CellWatch(PyObject *inst) noexcept : slot_(WATCH_SLOTS)
{
    for (std::size_t i = 0; i < WATCH_SLOTS; ++i) {
        if (WATCHED[i].inst == nullptr) {
            WATCHED[i] = Watched{inst, {}};
            slot_ = i;
            ++WATCHING;
            return;
        }
    }
}

CellWatch::~CellWatch()
{
    if (slot_ < WATCH_SLOTS) {
        WATCHED[slot_] = Watched{};
        --WATCHING;
    }
}

std::uint64_t CellWatch::mark() const noexcept
{
    return slot_ < WATCH_SLOTS ? WATCHED[slot_].counts.stores : 0;
}

CellWatch::Marks CellWatch::marks() const noexcept
{
    return slot_ < WATCH_SLOTS ? WATCHED[slot_].counts : Marks{};
}

bool CellWatch::stored_since(std::uint64_t mark) const noexcept
{
    return slot_ == WATCH_SLOTS || WATCHED[slot_].counts.stores != mark;
}

bool CellWatch::fields_stored_since(const Marks &at) const noexcept
{
    return slot_ == WATCH_SLOTS || WATCHED[slot_].counts.fields != at.fields;
}

bool CellWatch::seal_stored_since(const Marks &at) const noexcept
{
    return slot_ == WATCH_SLOTS || WATCHED[slot_].counts.seals != at.seals;
}

void count_store(const PyObject *inst, std::size_t role) noexcept
{
    if (WATCHING == 0 || role == node_state::VIEW) [[likely]] {
        return;
    }
    for (Watched &w : WATCHED) {
        if (w.inst == inst) {
            ++w.counts.stores;
            w.counts.fields += role == FIELD_STORE;
            w.counts.seals += role == node_state::SEALED;
        }
    }
}

namespace {

// The most-derived kernel type of the instance, or the refusal.
PyTypeObject *record_type_of(PyObject *inst)
{
    if (PyTypeObject *kt = kernel_type_of(Py_TYPE(inst))) {
        return kt;
    }
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(inst)));
    if (name) {
        (void)raise_format(PyExc_RuntimeError, "slot record: '%U' object is not an inline-slot Record",
                           name.get());
    }
    return nullptr;
}

// The role's cell in `inst`, after every check.
PyObject **node_cell(PyObject *inst, std::size_t role)
{
    if (role >= node_state::COUNT) {
        (void)raise_format(
            PyExc_RuntimeError,
            "slot record: node-state role %zu out of range (0..8; the reserved region's trailing "
            "cell is the CPython-owned __weakref__ list head, #452)",
            role);
        return nullptr;
    }
    PyTypeObject *kt = record_type_of(inst);
    if (kt == nullptr) {
        return nullptr;
    }
    const std::size_t reserved = record_of(kt).root_reserved;
    if (role >= reserved) {
        Ref name = Ref::steal(PyType_GetName(Py_TYPE(inst)));
        if (name) {
            (void)raise_format(
                PyExc_RuntimeError,
                "slot record: node-state role %zu is not a reserved cell of '%U' (its root region "
                "reserves %zu)",
                role, name.get(), reserved);
        }
        return nullptr;
    }
    return &cell_at(inst, root_region_start() + CELL * role);
}

// The cell of the field `name` at `offset`, when that is one of the field
// cells of the instance's layout: the offsets come from a writable class
// attribute, so they are checked against the kernel's own record of every
// region.
PyObject **field_cell(PyObject *inst, std::size_t offset, PyObject *name)
{
    PyTypeObject *kt = record_type_of(inst);
    if (kt == nullptr) {
        return nullptr;
    }
    for (PyTypeObject *t = kt; t != nullptr; t = kernel_type_of(t->tp_base)) {
        if (record_of(t).layout.holds_field(offset)) {
            return &cell_at(inst, offset);
        }
    }
    Ref q = quoted(name);
    Ref type_name = q ? Ref::steal(PyType_GetName(Py_TYPE(inst))) : Ref();
    if (type_name) {
        (void)raise_format(PyExc_RuntimeError,
                           "slot record: field %U is at offset %zu, which is not a field cell of '%U'",
                           q.get(), offset, type_name.get());
    }
    return nullptr;
}

// The cell of the field `name` of `inst`, found through `offsets`.
PyObject **named_cell(PyObject *inst, PyObject *offsets, PyObject *name)
{
    const Maybe<std::size_t> offset = field_slot_offset(offsets, name);
    return offset ? field_cell(inst, *offset, name) : nullptr;
}

Ref offsets_of(PyObject *inst)
{
    return record_field_offsets(reinterpret_cast<PyObject *>(Py_TYPE(inst)));
}

// Runs `step(name, cell)` for each name of `names` in order, the cell found
// through the offsets of the instance's type; the first error stops. The
// list is read afresh at each step, as a step may run code.
template <class Step>
Status for_each_field_cell(PyObject *inst, PyObject *names, Step &&step)
{
    Ref offsets = offsets_of(inst);
    if (!offsets) {
        return error;
    }
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(names); ++i) {
        Ref name = Ref::borrow(PySequence_Fast_GET_ITEM(names, i));
        PyObject **cell = named_cell(inst, offsets.get(), name.get());
        if (cell == nullptr || failed(step(name.get(), cell))) {
            return error;
        }
    }
    return Status::ok;
}

void store(PyObject *inst, PyObject **cell, PyObject *value, std::size_t role = FIELD_STORE) noexcept
{
    count_store(inst, role);
    Ref previous = Ref::steal(std::exchange(*cell, Py_XNewRef(value)));
}

// ---- the Python seams -----------------------------------------------------------------------

const Signature GET_SIG{"_slot_node_get", {arg("inst"), arg("role")}};
const Signature SET_SIG{"_slot_node_set", {arg("inst"), arg("role"), opt("value")}};
const Signature IF_ABSENT_SIG{"_slot_node_set_if_absent", {arg("inst"), arg("role"), arg("value")}};

Ref node_get(PyObject *, FastArgs a)
{
    Bound b;
    const Maybe<std::size_t> role = bind_role(GET_SIG, a, b);
    return role ? node_slot_or_none(b[0], *role) : Ref();
}

Ref node_set(PyObject *, FastArgs a)
{
    Bound b;
    const Maybe<std::size_t> role = bind_role(SET_SIG, a, b);
    if (!role || failed(set_node_slot(b[0], *role, b.null_if_none(2)))) {
        return error;
    }
    return none();
}

Ref node_set_if_absent(PyObject *, FastArgs a)
{
    Bound b;
    const Maybe<std::size_t> role = bind_role(IF_ABSENT_SIG, a, b);
    return role ? set_node_slot_if_absent(b[0], *role, b[2]) : Ref();
}

}  // namespace

// Module functions; module_functions.cpp lists them in the host's order.
PyMethodDef NODE_GET_DEF =
    method<node_get>("_slot_node_get",
                     "_slot_node_get($module, /, inst, role)\n--\n\n"
                     "The object in a Record's node-state cell, None when it is empty.");
PyMethodDef NODE_SET_DEF = method<node_set>("_slot_node_set",
                                            "_slot_node_set($module, /, inst, role, value=None)\n--\n\n"
                                            "Store a value in a Record's node-state cell; None empties it.");
PyMethodDef NODE_SET_IF_ABSENT_DEF =
    method<node_set_if_absent>("_slot_node_set_if_absent",
                               "_slot_node_set_if_absent($module, /, inst, role, value)\n--\n\n"
                               "The occupant of a Record's node-state cell, `value` stored first when "
                               "the cell is empty.");

Status require_record(PyObject *inst)
{
    return record_type_of(inst) != nullptr ? Status::ok : Status::error;
}

std::optional<std::size_t> root_reserved_of(PyObject *inst) noexcept
{
    PyTypeObject *kt = kernel_type_of(Py_TYPE(inst));
    if (kt == nullptr) {
        return std::nullopt;
    }
    return record_of(kt).root_reserved;
}

Maybe<std::size_t> bind_role(const Signature &sig, FastArgs a, Bound &b)
{
    if (failed(sig.bind(a, b))) {
        return error;
    }
    return convert_arg("role", [&] { return to_usize(b[1]); });
}

Maybe<Ref> _slot_node_get(PyObject *inst, std::size_t role)
{
    PyObject **cell = node_cell(inst, role);
    if (cell == nullptr) {
        return error;
    }
    return Ref::borrow(*cell);
}

bool read_node_cells(PyObject *inst, Ref *out, std::size_t count, std::size_t filled)
{
    PyTypeObject *kt = kernel_type_of(Py_TYPE(inst));
    if (kt == nullptr || filled >= count || count > node_state::COUNT ||
        record_of(kt).root_reserved < count ||
        cell_at(inst, root_region_start() + CELL * filled) == nullptr) {
        return false;
    }
    for (std::size_t role = 0; role < count; ++role) {
        out[role] = Ref::borrow(cell_at(inst, root_region_start() + CELL * role));
    }
    return true;
}

Ref node_slot_or_none(PyObject *inst, std::size_t role)
{
    Maybe<Ref> value = _slot_node_get(inst, role);
    if (!value) {
        return error;
    }
    return *value ? std::move(*value) : none();
}

Status set_node_slot(PyObject *inst, std::size_t role, PyObject *value)
{
    PyObject **cell = node_cell(inst, role);
    if (cell == nullptr) {
        return error;
    }
    store(inst, cell, value, role);
    return Status::ok;
}

Ref set_node_slot_if_absent(PyObject *inst, std::size_t role, PyObject *value)
{
    PyObject **cell = node_cell(inst, role);
    if (cell == nullptr) {
        return error;
    }
    if (*cell == nullptr) {
        store(inst, cell, value, role);
    }
    return Ref::borrow(*cell);
}

Maybe<Ref> set_node_slot_if_cells_hold(PyObject *inst, std::size_t role, PyObject *value, PyObject *names,
                                       PyObject *read, std::span<const RoleHolds> roles)
{
    std::vector<std::pair<PyObject **, Ref>> expected;
    if (failed(for_each_field_cell(inst, names, [&](PyObject *name, PyObject **cell) -> Status {
            PyObject *found = nullptr;
            if (PyDict_GetItemRef(read, name, &found) < 0) {
                return error;
            }
            expected.emplace_back(cell, Ref::steal(found));
            return Status::ok;
        }))) {
        return error;
    }
    std::vector<std::pair<PyObject **, PyObject *>> node_expected;
    for (const RoleHolds &r : roles) {
        PyObject **cell = node_cell(inst, r.role);
        if (cell == nullptr) {
            return error;
        }
        node_expected.emplace_back(cell, r.held);
    }
    PyObject **slot = node_cell(inst, role);
    if (slot == nullptr) {
        return error;
    }
    // No code runs from here to the store.
    if (*slot != nullptr) {
        return Ref::borrow(*slot);
    }
    for (const auto &[cell, was] : expected) {
        if (none_if_null(*cell) != none_if_null(was.get())) {
            return Ref();
        }
    }
    for (const auto &[cell, was] : node_expected) {
        if (none_if_null(*cell) != none_if_null(was)) {
            return Ref();
        }
    }
    store(inst, slot, value, role);
    return Ref::borrow(value);
}

Ref record_field_offsets(PyObject *type)
{
    Ref offsets = class_attr<"__slot_field_offsets__">(type);
    if (offsets && !PyDict_Check(offsets.get())) {
        return raise(PyExc_RuntimeError,
                     "slot record: `__slot_field_offsets__` is not a dict — not an inline-slot Record");
    }
    return offsets;
}

Maybe<std::size_t> field_slot_offset(PyObject *offsets, PyObject *name)
{
    PyObject *found = nullptr;
    if (PyDict_GetItemRef(offsets, name, &found) < 0) {
        return error;
    }
    Ref offset = Ref::steal(found);
    if (!offset) {
        Ref q = quoted(name);
        return q ? raise_format(PyExc_RuntimeError,
                                "slot record: field %U is not in the Record's inline-slot layout", q.get())
                 : error;
    }
    return to_usize(offset.get());
}

Ref read_record_slots(PyObject *inst, PyObject *names)
{
    // The cells are found first (a str subclass's name may run code as it is
    // looked up), then read in one step, then stored by name (hashing again):
    // the values are the record's at one moment.
    std::vector<std::pair<Ref, PyObject **>> cells;
    if (failed(for_each_field_cell(inst, names, [&](PyObject *name, PyObject **cell) {
            cells.emplace_back(Ref::borrow(name), cell);
            return Status::ok;
        }))) {
        return error;
    }
    std::vector<Ref> values;
    values.reserve(cells.size());
    for (const auto &[name, cell] : cells) {
        values.push_back(Ref::borrow(none_if_null(*cell)));
    }
    Ref out = Ref::steal(PyDict_New());
    if (!out) {
        return error;
    }
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (PyDict_SetItem(out.get(), cells[i].first.get(), values[i].get()) < 0) {
            return error;
        }
    }
    return out;
}

Status write_record_slots(PyObject *inst, PyObject *names, PyObject *values)
{
    return for_each_field_cell(inst, names, [&](PyObject *name, PyObject **cell) -> Status {
        PyObject *found = nullptr;
        if (PyDict_GetItemRef(values, name, &found) < 0) {
            return error;
        }
        if (found != nullptr) {
            // The lookup may have run code; the cell is where it was, since
            // the instance keeps its layout for life.
            Ref value = Ref::steal(found);
            store(inst, cell, value.get());
        }
        return Status::ok;
    });
}

Status empty_record_slots(PyObject *inst, PyObject *names)
{
    return for_each_field_cell(inst, names, [inst](PyObject *, PyObject **cell) -> Status {
        store(inst, cell, nullptr);
        return Status::ok;
    });
}

namespace {

// The cells a tuple of field names lands in, found once and kept for an
// instance type (by its version tag, which changes with its bases and
// attributes), its offsets dict as last modified (a new dict starts with a
// stamp of its own) and the very names tuple (held, so that its address
// names no other). Kept only where finding them ran no code: exact str
// names and offset keys, exact int offsets.
struct CellPlan {
    PyTypeObject *type = nullptr;
    unsigned int version = 0;
    PyObject *offsets = nullptr;
    std::uint64_t stamp = 0;
    Ref names;
    std::vector<std::size_t> cells;
};

CellPlan &plan_of(PyTypeObject *tp) noexcept
{
    // Never released: an entry may hold a tuple at exit.
    static auto *const plans = new std::array<CellPlan, 8>();
    return (*plans)[static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(tp) * 0x9E3779B97F4A7C15ULL) >>
                                             61)];
}

const CellPlan *current_plan(PyObject *inst, PyObject *offsets, PyObject *names) noexcept
{
    PyTypeObject *tp = Py_TYPE(inst);
    const CellPlan &p = plan_of(tp);
    const std::optional<std::uint64_t> stamp = dict_stamp(offsets);
    return p.type == tp && p.version != 0 && p.version == tp->tp_version_tag && p.offsets == offsets &&
                   p.names.get() == names && stamp && *stamp == p.stamp
               ? &p
               : nullptr;
}

// Keeps `cells` as the plan of `names` when finding them ran no code and
// neither the type nor the offsets dict changed since (`version` and
// `stamp`, taken before).
void keep_plan(PyObject *inst, PyObject *offsets, PyObject *names, unsigned int version,
               std::optional<std::uint64_t> stamp, std::vector<std::size_t> &&cells)
{
    PyTypeObject *tp = Py_TYPE(inst);
    if (!stamp || !same_stamp(stamp, dict_stamp(offsets)) || version == 0 || tp->tp_version_tag != version ||
        !exact_str_keys(offsets)) {
        return;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); ++i) {
        PyObject *name = PyTuple_GET_ITEM(names, i);
        // No code runs: exact str keys on both sides.
        PyObject *offset = PyUnicode_CheckExact(name) ? PyDict_GetItemWithError(offsets, name) : nullptr;
        if (offset == nullptr || !PyLong_CheckExact(offset)) {
            return;
        }
    }
    plan_of(tp) = CellPlan{tp, version, offsets, *stamp, Ref::borrow(names), std::move(cells)};
}

}  // namespace

Status write_record_slots_by(PyObject *inst, PyObject *names, ValueOf value_of, void *context)
{
    auto put = [&](PyObject *name, PyObject **cell) {
        if (PyObject *value = value_of(context, name)) {
            // Held across the store, which may release the last reference to what the cell held.
            Ref held = Ref::borrow(value);
            store(inst, cell, held.get());
        }
    };
    Ref offsets = offsets_of(inst);
    if (!offsets) {
        return error;
    }
    if (const CellPlan *plan = current_plan(inst, offsets.get(), names)) {
        // The plan is the owner's: a store's finalizer may replace it, so its cells are copied.
        const std::vector<std::size_t> cells = plan->cells;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); ++i) {
            put(PyTuple_GET_ITEM(names, i), &cell_at(inst, cells[static_cast<std::size_t>(i)]));
        }
        return Status::ok;
    }
    const bool plannable = PyTuple_CheckExact(names);
    const unsigned int version = Py_TYPE(inst)->tp_version_tag;
    const std::optional<std::uint64_t> stamp = plannable ? dict_stamp(offsets.get()) : std::nullopt;
    std::vector<std::size_t> cells;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(names); ++i) {
        Ref name = Ref::borrow(PySequence_Fast_GET_ITEM(names, i));
        PyObject **cell = named_cell(inst, offsets.get(), name.get());
        if (cell == nullptr) {
            return error;
        }
        if (plannable) {
            cells.push_back(
                static_cast<std::size_t>(reinterpret_cast<char *>(cell) - reinterpret_cast<char *>(inst)));
        }
        put(name.get(), cell);
    }
    if (plannable) {
        keep_plan(inst, offsets.get(), names, version, stamp, std::move(cells));
    }
    return Status::ok;
}

Maybe<bool> record_field_written(PyObject *inst, PyObject *name)
{
    Ref offsets = offsets_of(inst);
    PyObject **cell = offsets ? named_cell(inst, offsets.get(), name) : nullptr;
    if (cell == nullptr) {
        return error;
    }
    return *cell != nullptr;
}

Maybe<bool> any_field_written(PyObject *inst)
{
    PyTypeObject *kt = record_type_of(inst);
    if (kt == nullptr) {
        return error;
    }
    for (PyTypeObject *t = kt; t != nullptr; t = kernel_type_of(t->tp_base)) {
        const Layout &region = record_of(t).layout;
        for (std::size_t i = 0; i < region.field_count; ++i) {
            if (cell_at(inst, region.field_offset(i)) != nullptr) {
                return true;
            }
        }
    }
    return false;
}

bool any_field_holds(PyObject *inst, PyObject *value) noexcept
{
    for (PyTypeObject *t = kernel_type_of(Py_TYPE(inst)); t != nullptr; t = kernel_type_of(t->tp_base)) {
        const Layout &region = record_of(t).layout;
        for (std::size_t i = 0; i < region.field_count; ++i) {
            if (cell_at(inst, region.field_offset(i)) == value) {
                return true;
            }
        }
    }
    return false;
}

Maybe<Ref> read_field_slot(PyObject *inst, PyObject *offsets, PyObject *name)
{
    PyObject **cell = named_cell(inst, offsets, name);
    if (cell == nullptr) {
        return error;
    }
    return Ref::borrow(*cell);
}

}  // namespace norv::kernel::record_cells
