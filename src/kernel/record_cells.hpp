// The kernel's accessors of Record cells: the node-state roles by number and
// the fields by name. They are the only code that addresses a Record's cells
// by position, and each checks, before it touches memory, that the instance
// is a Record whose layout has that cell: anything else is a RuntimeError
// "slot record: ...", never a read or write outside the object.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/args.hpp"
#include "core/error.hpp"
#include "core/ref.hpp"

namespace norv::kernel::record_cells {

// Passes for an instance of a kernel-built Record type; otherwise the
// RuntimeError "slot record: '{}' object is not an inline-slot Record".
Status require_record(PyObject *inst);

// The reserved cells of the root region of `inst`'s Record hierarchy (where
// the node-state roles live), or nothing when `inst` is no Record.
std::optional<std::size_t> root_reserved_of(PyObject *inst) noexcept;

// The object in the role's cell, an empty Ref for an empty cell, or the
// error: a role of 8 or more, an instance that is no Record, a role past its
// root region's reserved cells.
Maybe<Ref> _slot_node_get(PyObject *inst, std::size_t role);

// The cells of roles 0 to `count` - 1 of `inst` as they are (an empty Ref
// for an empty cell), found with one check: false, with nothing read and no
// error set, when `inst` is no Record whose root region reserves them, or
// when the cell of role `filled` (one of them) is empty.
bool read_node_cells(PyObject *inst, Ref *out, std::size_t count, std::size_t filled);

// As `_slot_node_get`, an empty cell read as None.
Ref node_slot_or_none(PyObject *inst, std::size_t role);

// Stores `value` (nullptr empties the cell) in the role's cell, then
// releases the previous occupant.
Status set_node_slot(PyObject *inst, std::size_t role, PyObject *value);

// The role cell's occupant, `value` stored first when the cell is empty.
Ref set_node_slot_if_absent(PyObject *inst, std::size_t role, PyObject *value);

// A node-state role and the object its cell must still hold (nullptr or
// None: empty), compared by identity.
struct RoleHolds {
    std::size_t role;
    PyObject *held;
};

// As `set_node_slot_if_absent`, and only while the cell of each name of
// `names` still holds what `read` (a dict, as `read_record_slots` gave it)
// says and each of `roles` what it names. The cells are found first, which
// may run code; the comparison and the store run none. An empty Ref when a
// cell changed.
Maybe<Ref> set_node_slot_if_cells_hold(PyObject *inst, std::size_t role, PyObject *value, PyObject *names,
                                       PyObject *read, std::span<const RoleHolds> roles);

// `type.__slot_field_offsets__`, which must be a dict.
Ref record_field_offsets(PyObject *type);

// The offset `offsets` gives the field `name` (a str).
Maybe<std::size_t> field_slot_offset(PyObject *offsets, PyObject *name);

// A new dict of each name of `names` (a list or tuple of str), in order, to its
// cell's object or None: the raw stored values, read in one step.
Ref read_record_slots(PyObject *inst, PyObject *names);

// Stores, for each name of `names` in order that the dict `values` holds,
// that value in the name's cell. The first error stops; cells already
// written keep their values.
Status write_record_slots(PyObject *inst, PyObject *names, PyObject *values);

// Empties the cell of each name of `names` (a list or tuple of str), as a
// construction that never ran leaves it.
Status empty_record_slots(PyObject *inst, PyObject *names);

// As `write_record_slots`, each name's value (borrowed; nullptr: none) given
// by `value_of(context, name)`, which runs no code.
using ValueOf = PyObject *(*)(void *context, PyObject *name) noexcept;
Status write_record_slots_by(PyObject *inst, PyObject *names, ValueOf value_of, void *context);

// Counts, while it lives, the stores this thread makes into one record's
// cells (fields and node state; installing or dropping the attribute view,
// which writes nothing the record holds, is no such store). A reader that
// builds from the cells while running code tells by it its own thread's
// stores (which may repeat for good) from other threads' (which end); a
// refused construction tells by it what code it ran wrote into the record.
// Watches nest; one that finds none of the thread's few places free takes
// every store as made. Keyed by address only, so a SymObject's node-state
// stores count for a watch of it too.
class CellWatch {
public:
    explicit CellWatch(PyObject *inst) noexcept;
    ~CellWatch();
    CellWatch(const CellWatch &) = delete;
    CellWatch &operator=(const CellWatch &) = delete;

    // The counts at one moment: every store, the field stores, the seal stores.
    struct Marks {
        std::uint64_t stores = 0;
        std::uint64_t fields = 0;
        std::uint64_t seals = 0;
    };

    std::uint64_t mark() const noexcept;
    Marks marks() const noexcept;
    // Whether this thread stored into the record's cells since `mark()` gave `mark`.
    bool stored_since(std::uint64_t mark) const noexcept;
    // Whether this thread stored into a field cell, or into the sealed role, since `marks()` gave `at`.
    bool fields_stored_since(const Marks &at) const noexcept;
    bool seal_stored_since(const Marks &at) const noexcept;

private:
    std::size_t slot_;
};

// What a counted store wrote: a field cell, or the node-state cell of a role.
inline constexpr std::size_t FIELD_STORE = static_cast<std::size_t>(-1);

// Counts a store into a cell of `inst` for this thread's watches of it.
void count_store(const PyObject *inst, std::size_t role = FIELD_STORE) noexcept;

// Whether the field's cell holds a value.
Maybe<bool> record_field_written(PyObject *inst, PyObject *name);

// Whether any field cell of the instance, of any region, holds a value: none
// does before a construction first writes them. Reads no class attribute.
Maybe<bool> any_field_written(PyObject *inst);

// Whether a field cell of the record `inst`, of any region, holds `value`
// (identity). Reads no class attribute; false for anything but a record.
bool any_field_holds(PyObject *inst, PyObject *value) noexcept;

// The object in the cell of the field `name` (a str), found through
// `offsets` (as `record_field_offsets` answers it); an empty Ref for an
// empty cell.
Maybe<Ref> read_field_slot(PyObject *inst, PyObject *offsets, PyObject *name);

// Binds the arguments of a node-state seam, `(inst, role, ...)`, and
// converts its role.
Maybe<std::size_t> bind_role(const Signature &sig, FastArgs a, Bound &b);

// Module functions, listed in module_functions.cpp.
extern PyMethodDef NODE_GET_DEF;            // _slot_node_get
extern PyMethodDef NODE_SET_DEF;            // _slot_node_set
extern PyMethodDef NODE_SET_IF_ABSENT_DEF;  // _slot_node_set_if_absent

}  // namespace norv::kernel::record_cells
