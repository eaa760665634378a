// What the object layer does with a Record instance beyond its kernel cells:
// the reserved count its class reports, whether its construction ran,
// seeding its node state, its attribute view, its symbolic children and its
// construction. Cells are reached only through the kernel's checked
// accessors.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <optional>

#include "core/error.hpp"
#include "core/ref.hpp"
#include "containers/write.hpp"
#include "kernel/record_cells.hpp"

namespace norv::objects {

struct CloneContext;

// `type.__slot_reserved__` as a count; 0 when it is missing or no count (the
// ordinary error dropped).
Maybe<std::size_t> record_reserved_count(PyObject *type);

// Passes for a Record whose construction ran: its first init field written
// (`__slot_field_names__`), or, without init fields, its allow-partial cell
// filled; ValueError "{}.__init__ should call `super().__init__`." otherwise.
Status require_initialized_record(PyObject *inst);

// Whether the Record's construction has not run, told by the first of
// `names` (a list of str) as `require_initialized_record` tells it.
Maybe<bool> record_blank_by_names(PyObject *inst, PyObject *names);

// Whether the Record keeps its attribute view: an instance of a kernel type,
// a full reserved region and a filled view cell. Only an error that is not
// an ordinary one (an interrupt) escapes.
Maybe<bool> record_is_materialized(PyObject *inst);

// What the record's fields of `names` (a list or tuple of str) hold, as a
// dict: each cell's value (None when empty), or, for a record that keeps its
// attribute view, the view's entry where it has one, as the field reads answer.
Ref record_held_fields(PyObject *inst, PyObject *names);

// A list of (name, value) for each name of `__slot_symbolic_field_names__`,
// in order, the value the field cell's object or None.
Ref record_symbolic_children(PyObject *inst);

// `sealed` when given, else the truth of the class options' `frozen`.
Maybe<bool> sealed_or_frozen(PyObject *options, std::optional<bool> sealed);

// The record's parent as its cell holds it: an empty Ref when it has none
// (an empty cell or None), or when the record has no such cell (the seeding
// reports that).
Maybe<Ref> record_parent_cell(PyObject *inst);

// What a record's fields of `names` held before a construction writes the
// cells anew (`record_held_fields`); empty for a record never constructed.
Maybe<Ref> record_former_fields(PyObject *inst, PyObject *names);

// The end of a record's construction, accepted or refused: each of
// `leavers` the fields of `names` no longer hold (`record_held_fields`)
// leaves the tree (the one detach step of every construction).
Status record_detach_leavers(PyObject *inst, PyObject *names, containers::write::Leavers &leavers);

// The host's Python driver constructs a record in separate calls: its
// construct step hands its adoption step what the cells held before the
// write (`former`, may be nullptr) and the nodes the construction may leave
// behind, so a refused adoption restores the cells it did not reach and the
// construction detaches once, at its end. One hand-over per thread, taken by
// the next adoption step of that record; the next hand-over first ends one
// left pending, detaching its leavers.
Status record_hand_to_adoption(PyObject *inst, PyObject *former, const containers::write::Leavers &leavers);
// Ends every hand-over of this thread that no adoption step took.
Status record_end_pending_hand_over();
// What the construct step handed over for `inst`: false when nothing.
Maybe<bool> record_take_from_construct(PyObject *inst, Ref &former, containers::write::Leavers &leavers);

// Between a construction's write of the cells and the end of their
// adoption, the cells hold values the record has not adopted (free ones,
// not yet its children). Another thread's read of the fields for a copy
// (`_slot_record_inline_fields`) then answers what they held before the
// write (`former`, as `record_former_fields` read it), so the copy is made
// from one state of the record and never takes a value the construction is
// about to adopt. The native routes mark the window around their adoption;
// the host's driver from its construct step to the end of its adoption step
// (or of a hand-over no adoption step took). Nothing is marked for a first
// construction (no former fields; no other thread holds the record yet).
void record_cells_unadopted(PyObject *inst, PyObject *former);
// Ends this thread's latest window of `inst` (`latest` false: its earliest,
// that of a hand-over no adoption step took).
void record_cells_adopted(PyObject *inst, bool latest = true) noexcept;
// What another thread's open window of `inst` says the fields of `names`
// held (None for one it does not name), or empty when there is none.
Ref record_fields_before_adoption(PyObject *inst, PyObject *names);

// Every field name of the record's class (`__slot_field_names__`): the
// cells that count for what the record holds.
Ref record_field_names(PyObject *inst);

// Whether the record's construction adopts: its `sym_mode`.
Maybe<bool> record_adopts(PyObject *inst);

// Seeds node-state roles 0..5: a record that names a parent keeps it and
// its path; any other takes no parent and the path (`root_path`, else the
// host's empty path), sealed (`sealed`, else the class's `frozen`),
// `allow_partial`, accessor-writable from the class's `attr_write`, and an
// origin only under origin tracking. The view and caches stay.
Status record_init_node_state(PyObject *inst, bool allow_partial, std::optional<bool> sealed,
                              PyObject *root_path);

// The node-state cells (roles 0 to 5) a record's seeding replaces, read
// before the seeding and after it, each read running no Python code. A
// construction again (the record was seeded before) refused before its
// cells are written takes the seeding back: each cell that still holds what
// the seeding stored gets its former occupant again, while one that Python
// code wrote since keeps that write. Only while nothing was placed under the
// seeding: once code the construction ran wrote a field (as `stored` tells
// for this thread, or into a view built since), the record keeps the seeding
// its members were placed under, and a seal stored since stays with the
// members it walked. A view a reader built since from the seeded cells is
// dropped, and the members it gave the seeded path take the path taken back.
// A first construction keeps its seeding, and a record without the full
// node-state cells reads nothing.
// What this thread's code stored into a record since its seeding.
struct StoredSinceSeeding {
    bool fields = false;
    bool seal = false;
};

class SeededCells {
public:
    void before(PyObject *inst);
    void after(PyObject *inst);
    // Whether the seeding was one of a record seeded before: one to take back.
    bool again() const noexcept { return reads_ == 2; }
    // The error in flight, if any, is kept unless a graver one replaces it.
    Status take_back(PyObject *inst, StoredSinceSeeding stored = {});

private:
    static constexpr std::size_t ROLES = 6;

    std::array<Ref, ROLES> was_;
    std::array<Ref, ROLES> now_;
    Ref view_;  // the view the record kept before the seeding
    int reads_ = 0;
};

// What this thread's code stores into a record constructed again, watched
// from right after its seeding; nothing is watched for a first one.
class SeedingWatch {
public:
    SeedingWatch(PyObject *inst, bool again) noexcept;
    StoredSinceSeeding stored() const noexcept;

private:
    std::optional<kernel::record_cells::CellWatch> watch_;
    kernel::record_cells::CellWatch::Marks at_{};
};

// The host's Python driver seeds a record in a call of its own
// (`_slot_record_init_node_state`), which hands the cells it replaced to the
// driver's construct step, so that a refused construct step takes the
// seeding back as the native `tp_init` does. One hand-over per thread, held
// until the next construct step (taken when it constructs that record,
// dropped otherwise) or replaced by the next seeding.
void record_hand_seeding_over(PyObject *inst, SeededCells seeded);
// What the seeding handed over for `inst`, if anything; any other hand-over ends.
std::optional<SeededCells> record_take_seeding(PyObject *inst);

// Carries the record's new path to its children (`_slot_record_repath_children`):
// through its view when it keeps one, else to each child in its cells.
Status record_repath_children(PyObject *inst, PyObject *new_path);

// The Record's attribute view, built from its cells and installed on first
// request; the same view on every later one.
Ref record_materialize(PyObject *inst, PyObject *field_names);

// Ends a write made into `view`, the object's attribute view when the write
// began. A record whose construction wrote the cells meanwhile dropped that
// view: the entry the write placed at `key` then leaves the record unless it
// holds it. Nothing for an object that is no record.
Status record_settle_view_write(PyObject *inst, PyObject *view, PyObject *key);

// Stores the entries of `values` (a dict) in the cells of `names` (a list
// or tuple of str). A view the record kept is dropped: the cells hold its fields
// again, and a later request builds the view from them. What the dropped view
// held goes to `dropped` when given, for the detach step to judge.
Status record_write_fields(PyObject *inst, PyObject *names, PyObject *values,
                           containers::write::Leavers *dropped = nullptr);
// The view dropped after the cells were written anew, as `record_write_fields` does.
Status record_drop_kept_view(PyObject *inst, containers::write::Leavers *dropped = nullptr);

// Makes each symbolic value in the cells of `names` (a list or tuple of
// str) a child of the record (cloned when it belongs elsewhere) and stores
// it back; nothing for a record whose `sym_mode` is off. When adoption
// fails, the cells it reached keep what it made of them, and those it did
// not reach hold what `former` (a dict; may be nullptr) says they held
// before the construction: no cell keeps a node another tree holds. A
// record that was `blank` before the construction keeps nothing of a failed
// adoption: every cell is emptied again, as a refused object keeps no field
// dict. The values it replaces go to `leavers` (nullptr: they are detached
// when it ends, as a construction of its own).
Status record_adopt_children(PyObject *inst, PyObject *names, PyObject *former = nullptr,
                             containers::write::Leavers *leavers = nullptr, bool blank = false);

// The construction core: the keywords classified by `names` (a list or
// tuple of str) and screened,
// validated against the class's `sym_fields.schema`, missing fields refused,
// the values screened for a cycle, the cells written. The screening removes
// what a class that ignores unexpected keywords drops from `kwargs`
// (nullptr: none) itself; `kwargs_owned` says that no caller can see that
// dict, so no host code can change it while validation runs. What the cells
// held before the write goes to `leavers` and `former` when given;
// without `leavers` the ones left behind are detached when it ends, as a
// construction of its own.
Status record_construct(PyObject *inst, PyObject *names, PyObject *kwargs, bool kwargs_owned,
                        bool allow_partial, PyObject *child_transform, PyObject *root_path,
                        containers::write::Leavers *leavers = nullptr, Ref *former = nullptr);

// The shared tail: the non-symbolic fields seeded (or cloned from the
// clone's source), `on_sym_post_init` unless the class says it is a no-op,
// the seal when `sealed`.
Status record_finish(PyObject *inst, PyObject *cls, bool sealed, const CloneContext &clone);

// The body of the native record `tp_init`.
Status record_tp_init_body(PyObject *obj, PyObject *args, PyObject *kwargs);

// Module functions, listed in module_functions.cpp.
extern PyMethodDef RECORD_MATERIALIZE_DEF;      // _slot_record_materialize
extern PyMethodDef RECORD_INIT_NODE_STATE_DEF;  // _slot_record_init_node_state
extern PyMethodDef RECORD_INLINE_FIELDS_DEF;    // _slot_record_inline_fields
extern PyMethodDef RECORD_IS_MATERIALIZED_DEF;  // _slot_record_is_materialized
extern PyMethodDef RECORD_ADOPT_CHILDREN_DEF;   // _slot_record_adopt_children
extern PyMethodDef RECORD_REPATH_CHILDREN_DEF;  // _slot_record_repath_children
extern PyMethodDef RECORD_NODE_READ_DEF;        // _slot_record_node_read
extern PyMethodDef RECORD_CONSTRUCT_DEF;        // _slot_record_construct

}  // namespace norv::objects
