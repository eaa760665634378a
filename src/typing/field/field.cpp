/*
 * Implements the native Field type, a schema entry that binds a key spec to a value spec together
 * with a description, origin, metadata dict, validator, alias and a set of tri-state switches.
 * Every read and write of the per-object State goes through its ThreadBorrowFlag: shared holds for
 * reads and snapshots, exclusive holds for stores, with any displaced object released only after
 * the hold ends. A cached classification record lives in a separate MetaCell and is dropped
 * whenever the key, value spec, validator, enable_init, validation or wrap settings change, so
 * later consumers rebuild it from current state. The constructor and from_json both build through
 * field_new, while copies start from alloc_field directly. apply runs the value spec, then an
 * optional transform, then the validator, all inside an undo scope.
 */
#include "typing/field/field.hpp"

#include <cstdint>
#include <new>

#include "core/args.hpp"
#include "core/borrow.hpp"
#include "core/boundary.hpp"
#include "core/none.hpp"
#include "core/names.hpp"
#include "core/undo.hpp"
#include "core/recursion.hpp"
#include "core/registry.hpp"
#include "core/truth.hpp"
#include "formatting/format.hpp"
#include "formatting/options.hpp"
#include "topology/keypath.hpp"
#include "typing/bridge/typing_bridge.hpp"
#include "typing/field/field_meta.hpp"
#include "typing/value_specs/base.hpp"
#include "typing/value_specs/engine.hpp"
#include "typing/value_specs/helpers.hpp"

namespace norv::typing {

namespace field {

namespace {

// Indices into State::slots; the declared order is the storage order, and N_SLOTS sizes every
// array that mirrors it.
enum Slot : int { KEY, VALUE, DESCRIPTION, ORIGIN, METADATA, VALIDATOR, ALIAS, N_SLOTS };
// Tri-state switches in storage order.
enum Switch : int { REPR, COMPARE, HASH, CLONE, VALIDATION, WRAP, N_SWITCHES };
// Marks a switch that was never given; stored bools are 0 and 1, so 2 cannot be confused with
// either, and resolved getters fall back to enable_init when they meet it.
constexpr std::uint8_t UNSET = 2;

// Indexed by Switch, so each string must keep its enumerator's position; the names serve as
// argument names in errors, JSON keys and formatter labels.
const char *const SWITCH_NAMES[N_SWITCHES] = {"enable_repr",  "enable_compare",    "enable_hash",
                                              "enable_clone", "enable_validation", "enable_wrap"};

struct State {
    // Guards slots, switches and enable_init: readers take a SharedBorrow, writers an
    // ExclusiveBorrow, and a conflicting hold either raises or faults depending on the OnConflict
    // mode.
    ThreadBorrowFlag borrow;
    // Never empty while the field is alive: None stands for "absent", and the
    // collector's clear leaves None behind.
    Ref slots[N_SLOTS];
    // Each entry is 0, 1 or UNSET; a fresh field leaves all six unset.
    std::uint8_t switches[N_SWITCHES] = {UNSET, UNSET, UNSET, UNSET, UNSET, UNSET};
    // Not tri-state: it always holds a bool, and it is the fallback for every unset switch in the
    // resolved getters and the validation rule.
    bool enable_init = true;
};

// The record cell comes first (`FieldHead`), where the funnel reads it in place.
struct FieldObject {
    FieldHead head;
    State s;
};

// Lazily built heap type; type() creates it on first use, while is_field only peeks at it.
TypeCell TYPE;

State &state(PyObject *self) noexcept
{
    // Valid only for objects of this type; callers either check the type first or receive self
    // from the type's own slots.
    return reinterpret_cast<FieldObject *>(self)->s;
}

PyObject *tri_obj(std::uint8_t v) noexcept
{
    // Maps UNSET to None and 0 or 1 to False or True, the Python view of a raw switch.
    return v == UNSET ? Py_None : py_bool(v);
}

// The record is released only after the cell is empty again: its references'
// finalizers may reach this field.
void drop_meta(PyObject *self) noexcept
{
    // Swapping into a local empties the cell before anything is released; the local's destructor
    // then releases the old record at return.
    MetaCell &cell = meta_cell(self);
    MetaPtr old;
    old.swap(cell.meta);
    // The generation rises on every call, even when the cell was already empty.
    ++cell.generation;
}

// A blank field: every slot None, switches unset, enable_init True.
Ref alloc_field()
{
    // A failure to create the type leaves its Python error set.
    PyTypeObject *tp = type();
    if (tp == nullptr) {
        return error;
    }
    Ref self = Ref::steal(tp->tp_alloc(tp, 0));
    if (!self) {
        return error;
    }
    // The allocator zeroed the memory and tracked the object; traverse meets
    // only empty Refs until the state is built here, before any Python runs.
    new (&meta_cell(self.get())) MetaCell();
    new (&state(self.get())) State();
    // Slots start as None so the never-empty rule holds before any caller fills them.
    for (Ref &r : state(self.get()).slots) {
        r = none();
    }
    return self;
}

// ---- access -------------------------------------------------------------------------------

// A copy of one slot under a shared access; the receiver's conflict is a
// RuntimeError (or a fault with OnConflict::Panic).
Ref read_slot(PyObject *self, Slot i, OnConflict mode = OnConflict::Raise)
{
    // Several shared holds can coexist, but one fails against an active exclusive hold.
    SharedBorrow hold(state(self).borrow, mode);
    if (hold.failed()) {
        return error;
    }
    // Returns a new reference, so the caller keeps the object alive even if the slot is
    // overwritten after the hold ends.
    return Ref::borrow(state(self).slots[i].get());
}

// Stores `value` under exclusive access; the displaced object is released
// only after the access ends, since its finalizer may read this field.
Status write_slot(PyObject *self, Slot i, PyObject *value, OnConflict mode)
{
    // The new reference is taken before the hold; after the swap `old` owns the displaced object,
    // released only when the function returns.
    Ref old = Ref::borrow(value);
    {
        ExclusiveBorrow hold(state(self).borrow, mode);
        // On failure nothing is stored, and `old` merely drops the extra reference to value.
        if (hold.failed()) {
            return error;
        }
        std::swap(old, state(self).slots[i]);
    }
    return Status::ok;
}

// ---- construction ---------------------------------------------------------------------------

Error raise_assertion(PyObject *arg)
{
    // Builds AssertionError(arg) and sets it as the current exception; if building it fails, that
    // failure's own error stays set instead.
    Ref exc = Ref::steal(PyObject_CallOneArg(PyExc_AssertionError, arg));
    if (exc) {
        PyErr_SetRaisedException(exc.release());
    }
    return error;
}

Status check_alias(PyObject *alias)
{
    // Only a str of at least one character passes; an empty string or any other type raises
    // TypeError naming the value.
    if (PyUnicode_Check(alias) && PyUnicode_GET_LENGTH(alias) > 0) {
        return Status::ok;
    }
    return raise_format(PyExc_TypeError, "`alias` must be a non-empty string. Encountered: %R.", alias);
}

// Parsed constructor input shared by field_tp_new and field_from_json; nullptr in an optional
// member means absent and is stored as None.
struct Args {
    PyObject *key = nullptr;
    PyObject *value = nullptr;
    PyObject *description = nullptr;  // nullptr: None
    PyObject *metadata = nullptr;
    PyObject *origin = nullptr;
    std::uint8_t switches[N_SWITCHES] = {UNSET, UNSET, UNSET, UNSET, UNSET, UNSET};
    bool enable_init = true;
    PyObject *alias = nullptr;
};

// Every check runs before allocation, so a failure never leaves a half-built field.
Ref field_new(const Args &a)
{
    const bridge::TypingBridge &br = bridge::get();
    Ref key = Ref::borrow(a.key);
    // A plain string key is converted through the key spec class's from_str first, so a key given
    // as a str reaches the type check as a key spec instance.
    if (PyUnicode_Check(key.get())) {
        key = Ref::steal(PyObject_CallMethod(br.key_spec_cls, "from_str", "O", key.get()));
        if (!key) {
            return error;
        }
    }
    const Maybe<bool> is_key = is_instance(key.get(), br.key_spec_cls);
    if (!is_key) {
        return error;
    }
    // A key that is still not a key spec instance is rejected with AssertionError carrying the key
    // itself.
    if (!*is_key) {
        return raise_assertion(key.get());
    }
    Ref metadata;
    // Absent metadata counts as falsy; any falsy value, such as an empty dict, is replaced by a
    // new empty dict.
    const Maybe<bool> truthy = truth_or(a.metadata, false);
    if (!truthy) {
        return error;
    }
    if (!*truthy) {
        metadata = Ref::steal(PyDict_New());
        if (!metadata) {
            return error;
        }
    }
    else if (PyDict_Check(a.metadata)) {
        // A non-empty dict is stored as given and stays shared with the caller; it is not copied.
        metadata = Ref::borrow(a.metadata);
    }
    else {
        // A truthy non-dict, such as a list with items, is refused.
        return raise(PyExc_ValueError, "metadata must be a dict.");
    }
    if (a.alias != nullptr && failed(check_alias(a.alias))) {
        return error;
    }
    Ref self = alloc_field();
    if (!self) {
        return error;
    }
    State &s = state(self.get());
    s.slots[KEY] = std::move(key);
    s.slots[VALUE] = Ref::borrow(a.value);
    s.slots[DESCRIPTION] = Ref::borrow(none_if_null(a.description));
    s.slots[ORIGIN] = Ref::borrow(none_if_null(a.origin));
    s.slots[METADATA] = std::move(metadata);
    // The validator slot is not set here; it stays None from alloc_field until set_validator or
    // _validator stores one.
    s.slots[ALIAS] = Ref::borrow(none_if_null(a.alias));
    for (int i = 0; i < N_SWITCHES; ++i) {
        s.switches[i] = a.switches[i];
    }
    s.enable_init = a.enable_init;
    return self;
}

// A switch: None (unset) or a bool.
Maybe<std::uint8_t> tri_arg(PyObject *v, const char *name)
{
    // None gives an empty optional and maps to UNSET; True and False map to 1 and 0.
    Maybe<std::optional<bool>> b = opt_bool_arg(name, v, ArgCause::ConversionCause);
    if (!b) {
        return error;
    }
    return *b ? static_cast<std::uint8_t>(**b) : UNSET;
}

// Positions here fix the indices read from Bound below: key_spec at 0 through alias at 12, with
// enable_init at 8 between enable_hash and enable_clone.
const Signature NEW_SIG{
    "Field",
    {arg("key_spec"), arg("value_spec"), opt("description"), opt("metadata"), opt("origin"),
     kwopt("enable_repr"), kwopt("enable_compare"), kwopt("enable_hash"), kwopt("enable_init"),
     kwopt("enable_clone"), kwopt("enable_validation"), kwopt("enable_wrap"), kwopt("alias")}};

PyObject *field_tp_new(PyTypeObject *, PyObject *args, PyObject *kwargs)
{
    return guard([&]() -> Ref {
        Bound b;
        if (failed(NEW_SIG.bind_tuple(args, kwargs, b))) {
            return error;
        }
        Args a;
        a.key = b[0];
        a.value = b[1];
        a.description = b.null_if_none(2);
        a.metadata = b.null_if_none(3);
        a.origin = b.null_if_none(4);
        // Parameter order: repr, compare, hash, init, clone, validation, wrap.
        const int at[N_SWITCHES] = {5, 6, 7, 9, 10, 11};
        // at[] maps each Switch to its parameter index and skips 8, so CLONE, switch 3, reads
        // b[9]; enable_init is converted during the HASH turn so that arguments convert in
        // parameter order and the first bad one is the one reported.
        for (int i = 0; i < N_SWITCHES; ++i) {
            Maybe<std::uint8_t> t = tri_arg(b[at[i]], SWITCH_NAMES[i]);
            if (!t) {
                return error;
            }
            a.switches[i] = *t;
            if (i == HASH) {
                // Unlike the switches, enable_init is a plain bool that defaults to True when not
                // given.
                Maybe<bool> init = bool_arg("enable_init", b[8], true, ArgCause::ConversionCause);
                if (!init) {
                    return error;
                }
                a.enable_init = *init;
            }
        }
        a.alias = b.null_if_none(12);
        return field_new(a);
    });
}

// ---- apply ----------------------------------------------------------------------------------

const Signature APPLY_SIG{
    "apply",
    {arg("value"), opt("allow_partial"), opt("transform_fn"), opt("root_path"), opt("inplace")},
    {.method = true}};

// Binds the arguments with allow_partial defaulting to False and inplace to True, then hands off
// to apply with None for absent transform and root path.
Ref field_apply(PyObject *self, FastArgs fa)
{
    Bound b;
    if (failed(APPLY_SIG.bind(fa, b))) {
        return error;
    }
    const Maybe<bool> allow_partial = bool_arg("allow_partial", b[1], false, ArgCause::ConversionCause);
    if (!allow_partial) {
        return error;
    }
    const Maybe<bool> inplace = bool_arg("inplace", b[4], true, ArgCause::ConversionCause);
    if (!inplace) {
        return error;
    }
    return apply(self, b[0], *allow_partial, b.null_if_none(2), b.null_if_none(3), *inplace);
}

// ---- extend ---------------------------------------------------------------------------------

Status store(PyObject *self, Slot i, PyObject *value)
{
    // Mutating methods store with PanicOnReentry, whereas the generic property setters store with
    // Raise.
    return write_slot(self, i, value, OnConflict::PanicOnReentry);
}

Ref field_extend(PyObject *self, PyObject *base)
{
    // Only an exact Field is accepted as the base.
    if (Py_TYPE(base) != type()) {
        return raise_not_instance(base, "Field");
    }
    // self is read in Raise mode and base in Panic mode; a failed read ends the merge before any
    // store.
    Ref key = read_slot(self, KEY), base_key = read_slot(base, KEY, OnConflict::Panic);
    if (!key || !base_key) {
        return error;
    }
    // The key spec's extend is called with the base key spec; an error from it aborts before the
    // value spec is touched.
    Ref extended_key = Ref::steal(PyObject_CallMethod(key.get(), "extend", "O", base_key.get()));
    if (!extended_key) {
        return error;
    }
    Ref value = read_slot(self, VALUE, OnConflict::Panic),
        base_value = read_slot(base, VALUE, OnConflict::Panic);
    if (!value || !base_value) {
        return error;
    }
    // The merged value spec replaces self's own; the merge stores step by step, and an error in a
    // later step keeps the stores already made.
    Ref extended = Ref::steal(PyObject_CallMethod(value.get(), "extend", "O", base_value.get()));
    if (!extended || failed(store(self, VALUE, extended.get()))) {
        return error;
    }
    // The cached classification describes the value spec just replaced: drop
    // it now, so a failure of a later step cannot leave it standing.
    drop_meta(self);

    Ref description = read_slot(self, DESCRIPTION, OnConflict::Panic);
    const Maybe<bool> has_description = truth(description.get());
    if (!has_description) {
        return error;
    }
    // A falsy description, such as None or an empty string, is replaced by the base's, even when
    // the base's is None too.
    if (!*has_description) {
        Ref d = read_slot(base, DESCRIPTION, OnConflict::Panic);
        if (failed(store(self, DESCRIPTION, d.get()))) {
            return error;
        }
    }

    Ref base_metadata = read_slot(base, METADATA, OnConflict::Panic);
    const Maybe<bool> base_has_metadata = truth(base_metadata.get());
    if (!base_has_metadata) {
        return error;
    }
    // The merge starts from a shallow copy of the base metadata and updates it with self's, so
    // self's keys win: base {a: 1, b: 2} with own {b: 3} gives {a: 1, b: 3}.
    if (*base_has_metadata) {
        Ref copy = Ref::steal(PyImport_ImportModule("copy"));
        if (!copy) {
            return error;
        }
        Ref merged = Ref::steal(PyObject_CallMethod(copy.get(), "copy", "O", base_metadata.get()));
        if (!merged) {
            return error;
        }
        Ref own = read_slot(self, METADATA, OnConflict::Panic);
        Ref updated = Ref::steal(PyObject_CallMethod(merged.get(), "update", "O", own.get()));
        if (!updated || failed(store(self, METADATA, merged.get()))) {
            return error;
        }
    }

    {
        State &s = state(self);
        const State &bs = state(base);
        // All switches are merged under one exclusive hold, so no reader sees them half merged.
        ExclusiveBorrow hold(s.borrow, OnConflict::PanicOnReentry);
        if (hold.failed()) {
            return error;
        }
        for (int i = 0; i < N_SWITCHES; ++i) {
            // Only an explicit False in the base is inherited, and only into an unset switch; a
            // base True, or a self switch already holding either bool, leaves self unchanged.
            if (bs.switches[i] == 0 && s.switches[i] == UNSET) {
                s.switches[i] = 0;
            }
        }
        // A False enable_init in the base overrides self's in every case.
        if (!bs.enable_init) {
            s.enable_init = false;
        }
    }
    // Validator and alias are inherited only when self's own is None.
    for (Slot i : {VALIDATOR, ALIAS}) {
        Ref own = read_slot(self, i, OnConflict::Panic);
        if (own.get() == Py_None) {
            Ref inherited = read_slot(base, i, OnConflict::Panic);
            if (failed(store(self, i, inherited.get()))) {
                return error;
            }
        }
    }
    // Dropped a second time because the validator may have been inherited after the first drop.
    drop_meta(self);
    // Returns self so that calls can chain.
    return Ref::borrow(self);
}

// ---- equality ---------------------------------------------------------------------------------

struct Snapshot {
    // A detached copy of State taken under one shared hold, so comparisons and copies work from
    // consistent values after the hold ends.
    Ref slots[N_SLOTS];
    std::uint8_t switches[N_SWITCHES];
    bool enable_init;
};

Status snapshot(PyObject *self, Snapshot &out, OnConflict mode)
{
    State &s = state(self);
    SharedBorrow hold(s.borrow, mode);
    if (hold.failed()) {
        return error;
    }
    for (int i = 0; i < N_SLOTS; ++i) {
        // New references keep the objects alive regardless of later writes to the field.
        out.slots[i] = Ref::borrow(s.slots[i].get());
    }
    for (int i = 0; i < N_SWITCHES; ++i) {
        out.switches[i] = s.switches[i];
    }
    out.enable_init = s.enable_init;
    return Status::ok;
}

Maybe<bool> field_eq(PyObject *self, PyObject *other)
{
    // Identity short-circuits before any hold is taken.
    if (self == other) {
        return true;
    }
    // Any other type compares unequal here instead of deferring to the other operand.
    if (Py_TYPE(other) != type()) {
        return false;
    }
    Snapshot a, b;
    // Taken in Raise mode, so comparing a field that is being written raises instead of faulting.
    if (failed(snapshot(self, a, OnConflict::Raise)) || failed(snapshot(other, b, OnConflict::Raise))) {
        return error;
    }
    // Both fields stay held for reading while the parts compare, so a
    // comparison that writes to either field is refused.
    SharedBorrow hold_self(state(self).borrow), hold_other(state(other).borrow);
    if (hold_self.failed() || hold_other.failed()) {
        return error;
    }
    // Origin takes no part in equality; each part compares through eq_truth, stopping at the first
    // inequality or error.
    for (Slot i : {KEY, VALUE, DESCRIPTION, METADATA}) {
        const Maybe<bool> eq = eq_truth(a.slots[i].get(), b.slots[i].get());
        if (!eq || !*eq) {
            return eq;
        }
    }
    // Switches compare in raw tri-state form, so an unset switch differs from an explicit value
    // even when both resolve alike.
    for (Switch i : {REPR, COMPARE, HASH}) {
        if (a.switches[i] != b.switches[i]) {
            return false;
        }
    }
    if (a.enable_init != b.enable_init) {
        return false;
    }
    for (Switch i : {CLONE, VALIDATION, WRAP}) {
        if (a.switches[i] != b.switches[i]) {
            return false;
        }
    }
    // Validators compare through the bridge's callable equality instead of plain ==.
    const Maybe<bool> validators = bridge::callable_eq(a.slots[VALIDATOR].get(), b.slots[VALIDATOR].get());
    if (!validators || !*validators) {
        return validators;
    }
    return eq_truth(a.slots[ALIAS].get(), b.slots[ALIAS].get());
}

PyObject *field_richcompare(PyObject *self, PyObject *other, int op)
{
    return guard([&]() -> Ref {
        // Ordering operators give NotImplemented; != is the negation of field_eq.
        if (op != Py_EQ && op != Py_NE) {
            return not_implemented();
        }
        const Maybe<bool> eq = field_eq(self, other);
        if (!eq) {
            return error;
        }
        return new_bool(*eq == (op == Py_EQ));
    });
}

// ---- setters and small methods ------------------------------------------------------------

Ref field_set_description(PyObject *self, PyObject *v)
{
    // No type check on the description and no classification drop, unlike set_validator.
    if (failed(write_slot(self, DESCRIPTION, v, OnConflict::Raise))) {
        return error;
    }
    return none();
}

Ref field_set_origin(PyObject *self, PyObject *v)
{
    if (failed(write_slot(self, ORIGIN, v, OnConflict::Raise))) {
        return error;
    }
    return none();
}

Ref field_set_validator(PyObject *self, PyObject *v)
{
    // None clears the validator; any other value must be callable.
    if (v != Py_None && !PyCallable_Check(v)) {
        return raise_format(PyExc_TypeError, "`validator` must be a single-arg callable. Encountered: %R.",
                            v);
    }
    if (failed(store(self, VALIDATOR, v))) {
        return error;
    }
    // Whether a validator exists feeds the entry rule, so the cached classification is dropped.
    drop_meta(self);
    return Ref::borrow(self);
}

Ref field_set_alias(PyObject *self, PyObject *v)
{
    // None clears the alias; the alias does not enter the classification, so no drop follows.
    if (v != Py_None && failed(check_alias(v))) {
        return error;
    }
    if (failed(store(self, ALIAS, v))) {
        return error;
    }
    return Ref::borrow(self);
}

const Signature FROM_ANNOTATION_SIG{"from_annotation",
                                    {arg("key"), arg("annotation"), opt("description"), opt("metadata"),
                                     opt("auto_typing"), opt("parent_module")}};

// Static method that forwards six positional arguments to the bridge's factory, with None for each
// absent optional and auto_typing converted to a bool defaulting to True.
Ref field_from_annotation(PyObject *, FastArgs fa)
{
    Bound b;
    if (failed(FROM_ANNOTATION_SIG.bind(fa, b))) {
        return error;
    }
    const Maybe<bool> auto_typing = bool_arg("auto_typing", b[4], true, ArgCause::ConversionCause);
    if (!auto_typing) {
        return error;
    }
    PyObject *factory = bridge::field_from_annotation_fn();
    PyObject *args[] = {
        b[0], b[1], none_if_null(b[2]), none_if_null(b[3]), py_bool(*auto_typing), none_if_null(b[5])};
    return Ref::steal(PyObject_Vectorcall(factory, args, 6, nullptr));
}

Ref field_materialize_strict(PyObject *self)
{
    // The stored spec object itself is never changed: a deep copy is materialized and stored in
    // its place, so other holders of the old spec see no change.
    Ref spec = read_slot(self, VALUE);
    if (!spec) {
        return error;
    }
    Ref copy = Ref::steal(PyImport_ImportModule("copy"));
    if (!copy) {
        return error;
    }
    Ref strict = Ref::steal(PyObject_CallMethod(copy.get(), "deepcopy", "O", spec.get()));
    if (!strict) {
        return error;
    }
    // Only the failure of _materialize_strict matters; its return value is discarded.
    Ref done = Ref::steal(PyObject_CallMethod(strict.get(), "_materialize_strict", nullptr));
    if (!done || failed(store(self, VALUE, strict.get()))) {
        return error;
    }
    drop_meta(self);
    return none();
}

// ---- text forms -------------------------------------------------------------------------------

Ref render(PyObject *self, const formatting::FormatOptions &options, PyObject *extra,
           std::optional<std::int64_t> list_wrap_threshold)
{
    Ref label = new_str("Field");
    if (!label) {
        return error;
    }
    // Keywords come from the options, the extra kwargs and the label; only str and repr pass a
    // list wrap threshold.
    Ref kwargs = formatting::kvlist_keywords({.extra = extra,
                                              .label = label.get(),
                                              .options = options,
                                              .list_wrap_threshold = list_wrap_threshold});
    if (!kwargs) {
        return error;
    }
    State &s = state(self);
    // The hold spans both the gathering of entries and the final formatting call, so no write
    // lands in between.
    SharedBorrow hold(s.borrow);
    if (hold.failed()) {
        return error;
    }
    Ref empty = Ref::steal(PyDict_New());
    Ref items = Ref::steal(PyList_New(0));
    if (!empty || !items) {
        return error;
    }
    // Each entry is a (name, value, default) triple; defaults are None except the empty dict for
    // metadata and True for enable_init.
    auto add = [&](const char *name, PyObject *value, PyObject *dflt) -> Status {
        Ref k = new_str(name);
        if (!k) {
            return error;
        }
        Ref entry = Ref::steal(PyTuple_Pack(3, k.get(), value, dflt));
        return entry ? check(PyList_Append(items.get(), entry.get())) : Status(error);
    };
    if (failed(add("key", s.slots[KEY].get(), Py_None)) ||
        failed(add("value", s.slots[VALUE].get(), Py_None)) ||
        failed(add("description", s.slots[DESCRIPTION].get(), Py_None)) ||
        failed(add("metadata", s.slots[METADATA].get(), empty.get())) ||
        failed(add("origin", s.slots[ORIGIN].get(), Py_None))) {
        return error;
    }
    // Entries follow constructor parameter order, which puts enable_init between enable_hash and
    // enable_clone.
    for (Switch i : {REPR, COMPARE, HASH}) {
        if (failed(add(SWITCH_NAMES[i], tri_obj(s.switches[i]), Py_None))) {
            return error;
        }
    }
    if (failed(add("enable_init", py_bool(s.enable_init), Py_True))) {
        return error;
    }
    for (Switch i : {CLONE, VALIDATION, WRAP}) {
        if (failed(add(SWITCH_NAMES[i], tri_obj(s.switches[i]), Py_None))) {
            return error;
        }
    }
    if (failed(add("validator", s.slots[VALIDATOR].get(), Py_None)) ||
        failed(add("alias", s.slots[ALIAS].get(), Py_None))) {
        return error;
    }
    return formatting::call_kvlist_str(items.get(), kwargs.get());
}

const Signature FORMAT_SIG{
    "format", {opt("compact"), opt("verbose"), opt("root_indent")}, {.var_kwargs = true, .method = true}};

Ref field_format(PyObject *self, FastArgs fa)
{
    Bound b;
    if (failed(FORMAT_SIG.bind(fa, b))) {
        return error;
    }
    const Maybe<formatting::FormatOptions> options =
        formatting::format_options(b[0], b[1], b[2], ArgCause::ConversionCause);
    if (!options) {
        return error;
    }
    // format gives no wrap threshold, unlike str and repr.
    return render(self, *options, b.varkw.get(), std::nullopt);
}

Ref text_form(PyObject *self, bool compact)
{
    // str renders non-compact and repr compact, both wrapping lists at a threshold of 80.
    return render(self, {.compact = compact}, nullptr, 80);
}

PyObject *field_str(PyObject *self)
{
    return guard([&] { return text_form(self, false); });
}

PyObject *field_repr(PyObject *self)
{
    return guard([&] { return text_form(self, true); });
}

// ---- JSON -------------------------------------------------------------------------------------

const Signature TO_JSON_SIG{"to_json", {}, {.var_kwargs = true, .method = true}};

// Emits a dict tagged with _type and always holding the encoded key and value specs; description,
// metadata, set switches, a False enable_init and alias appear only when they differ from their
// defaults, and origin and validator are not written.
Ref field_to_json(PyObject *self, FastArgs fa)
{
    Bound b;
    if (failed(TO_JSON_SIG.bind(fa, b))) {
        return error;
    }
    (void)bridge::get();
    State &s = state(self);
    SharedBorrow hold(s.borrow);
    if (hold.failed()) {
        return error;
    }
    Ref out = Ref::steal(PyDict_New());
    Ref type_key = new_str("norv.typing.Field");
    if (!out || !type_key || PyDict_SetItemString(out.get(), "_type", type_key.get()) < 0) {
        return error;
    }
    auto put_encoded = [&](const char *name, PyObject *value) -> Status {
        Ref encoded = bridge::call_to_json(value, b.varkw.get());
        return encoded ? check(PyDict_SetItemString(out.get(), name, encoded.get())) : Status(error);
    };
    if (failed(put_encoded("key_spec", s.slots[KEY].get())) ||
        failed(put_encoded("value_spec", s.slots[VALUE].get()))) {
        return error;
    }
    if (s.slots[DESCRIPTION].get() != Py_None &&
        failed(put_encoded("description", s.slots[DESCRIPTION].get()))) {
        return error;
    }
    const Maybe<bool> has_metadata = truth(s.slots[METADATA].get());
    // Metadata is written only when truthy, so an empty dict is left out.
    if (!has_metadata || (*has_metadata && failed(put_encoded("metadata", s.slots[METADATA].get())))) {
        return error;
    }
    auto put_switch = [&](Switch i) -> Status {
        if (s.switches[i] == UNSET) {
            return Status::ok;
        }
        return check(PyDict_SetItemString(out.get(), SWITCH_NAMES[i], tri_obj(s.switches[i])));
    };
    for (Switch i : {REPR, COMPARE, HASH}) {
        if (failed(put_switch(i))) {
            return error;
        }
    }
    // enable_init is written only when False, since True is its constructor default.
    if (!s.enable_init && PyDict_SetItemString(out.get(), "enable_init", Py_False) < 0) {
        return error;
    }
    for (Switch i : {CLONE, VALIDATION, WRAP}) {
        if (failed(put_switch(i))) {
            return error;
        }
    }
    // The alias is written as stored, without going through the bridge encoder.
    if (s.slots[ALIAS].get() != Py_None &&
        PyDict_SetItemString(out.get(), "alias", s.slots[ALIAS].get()) < 0) {
        return error;
    }
    return out;
}

// json[name] (the dict's own storage), decoded through the bridge; empty when absent.
Maybe<Ref> json_entry(PyObject *json, const char *name, PyObject *kwargs, bool decode)
{
    PyObject *found = nullptr;
    // A result of 1 means found with a new reference, 0 absent, negative an error; absence returns
    // an empty Ref, which callers tell apart from failure by testing the Maybe first.
    const int rc = PyDict_GetItemStringRef(json, name, &found);
    if (rc < 0) {
        return error;
    }
    if (rc == 0) {
        return Ref();
    }
    Ref v = Ref::steal(found);
    // Switches, enable_init and alias are read raw; only specs, description and metadata are
    // decoded.
    if (!decode) {
        return v;
    }
    return some(bridge::call_from_json(v.get(), kwargs));
}

const Signature FROM_JSON_SIG{"from_json", {arg("json_value")}, {.var_kwargs = true, .method = true}};

// Class method mirroring to_json: key_spec and value_spec are required and decoded, a missing
// switch stays unset, a missing enable_init stays True, and field_new then applies the usual
// checks.
Ref field_from_json(PyObject *, FastArgs fa)
{
    Bound b;
    if (failed(FROM_JSON_SIG.bind(fa, b))) {
        return error;
    }
    PyObject *json = b[0];
    if (!PyDict_Check(json)) {
        return raise_not_instance(json, "dict");
    }
    (void)bridge::get();
    PyObject *kw = b.varkw.get();
    Maybe<Ref> key = json_entry(json, "key_spec", kw, true);
    if (!key) {
        return error;
    }
    if (!*key) {
        return raise(PyExc_ValueError, "Field json missing 'key_spec'.");
    }
    Maybe<Ref> value = json_entry(json, "value_spec", kw, true);
    if (!value) {
        return error;
    }
    if (!*value) {
        return raise(PyExc_ValueError, "Field json missing 'value_spec'.");
    }
    Maybe<Ref> description = json_entry(json, "description", kw, true);
    if (!description) {
        return error;
    }
    Maybe<Ref> metadata = json_entry(json, "metadata", kw, true);
    if (!metadata) {
        return error;
    }
    Args a;
    Maybe<Ref> init = json_entry(json, "enable_init", kw, false);
    if (!init) {
        return error;
    }
    if (*init) {
        Maybe<bool> v = to_bool(init->get());
        if (!v) {
            return error;
        }
        a.enable_init = *v;
    }
    for (int i = 0; i < N_SWITCHES; ++i) {
        Maybe<Ref> sw = json_entry(json, SWITCH_NAMES[i], kw, false);
        if (!sw) {
            return error;
        }
        if (*sw) {
            // Any value goes through to_bool, so a switch present in the JSON always becomes a
            // definite 0 or 1, never UNSET.
            Maybe<bool> v = to_bool(sw->get());
            if (!v) {
                return error;
            }
            a.switches[i] = static_cast<std::uint8_t>(*v);
        }
    }
    Maybe<Ref> alias = json_entry(json, "alias", kw, false);
    if (!alias) {
        return error;
    }
    a.key = key->get();
    a.value = value->get();
    // A decoded None becomes nullptr so field_new treats it as absent.
    a.description = null_if_none(description->get());
    a.metadata = null_if_none(metadata->get());
    a.alias = null_if_none(alias->get());
    return field_new(a);
}

// ---- copies -----------------------------------------------------------------------------------

Ref copy_with(PyObject *self, const Snapshot &snap)
{
    // The new field gets a fresh, empty classification cell, while its slots share the snapshot's
    // objects.
    Ref out = alloc_field();
    if (!out) {
        return error;
    }
    State &s = state(out.get());
    for (int i = 0; i < N_SLOTS; ++i) {
        s.slots[i] = Ref::borrow(snap.slots[i].get());
    }
    for (int i = 0; i < N_SWITCHES; ++i) {
        s.switches[i] = snap.switches[i];
    }
    s.enable_init = snap.enable_init;
    (void)self;
    return out;
}

// Shallow copy: the new field shares every slot object, including the metadata dict.
Ref field_copy(PyObject *self)
{
    Snapshot snap;
    if (failed(snapshot(self, snap, OnConflict::Raise))) {
        return error;
    }
    return copy_with(self, snap);
}

const Signature DEEPCOPY_SIG{"__deepcopy__", {arg("memo")}, {.method = true}};

Ref field_deepcopy(PyObject *self, FastArgs fa)
{
    Bound b;
    if (failed(DEEPCOPY_SIG.bind(fa, b))) {
        return error;
    }
    PyObject *memo = b[0];
    // The slots are copied through `copy.deepcopy`, which reaches this again
    // for a field nested in them.
    RecursionGuard depth(" while copying a field");
    if (depth.failed()) {
        return error;
    }
    Ref copy = Ref::steal(PyImport_ImportModule("copy"));
    if (!copy) {
        return error;
    }
    Ref deepcopy = getattr(copy.get(), "deepcopy");
    if (!deepcopy) {
        return error;
    }
    State &s = state(self);
    SharedBorrow hold(s.borrow);
    if (hold.failed()) {
        return error;
    }
    Snapshot snap;
    // The new field starts with switches and enable_init copied and every slot None; the slots are
    // filled one at a time below.
    for (int i = 0; i < N_SWITCHES; ++i) {
        snap.switches[i] = s.switches[i];
    }
    snap.enable_init = s.enable_init;
    for (int i = 0; i < N_SLOTS; ++i) {
        snap.slots[i] = none();
    }
    Ref out = copy_with(self, snap);
    if (!out) {
        return error;
    }
    // Registered before the slots are copied, so a slot that leads back to
    // this field copies to the new field instead of a second one.
    if (memo != Py_None) {
        // The key is the integer id of self, the same key the copy module uses in its memo.
        Ref id = Ref::steal(PyLong_FromVoidPtr(self));
        if (!id || PyObject_SetItem(memo, id.get(), out.get()) < 0) {
            return error;
        }
    }
    // Deep-copy order: key, value, description, origin, metadata, validator, alias.
    for (Slot i : {KEY, VALUE, DESCRIPTION, ORIGIN, METADATA, VALIDATOR, ALIAS}) {
        // A separate reference keeps the source alive for the duration of the deepcopy call.
        Ref source = Ref::borrow(s.slots[i].get());
        PyObject *args[] = {source.get(), memo};
        Ref copied = Ref::steal(PyObject_Vectorcall(deepcopy.get(), args, 2, nullptr));
        if (!copied) {
            return error;
        }
        state(out.get()).slots[i] = std::move(copied);
    }
    return out;
}

// ---- getset ------------------------------------------------------------------------------------

constexpr std::intptr_t INIT_SWITCH = N_SWITCHES;

// Getset closures carry an index cast to a pointer: a Slot for slot properties, a Switch for
// switch properties, or INIT_SWITCH, one past the last switch, for enable_init.
void *closure(std::intptr_t i) noexcept
{
    return reinterpret_cast<void *>(i);
}

std::intptr_t index_of(void *c) noexcept
{
    return reinterpret_cast<std::intptr_t>(c);
}

PyObject *get_slot(PyObject *self, void *c)
{
    // Raise mode: a read during a write raises.
    return guard([&] { return read_slot(self, static_cast<Slot>(index_of(c))); });
}

// Raw slot setters; the ones marked in `INVALIDATES` drop the cached classification.
int set_slot(PyObject *self, PyObject *v, void *c)
{
    // Deleting any of these properties is refused.
    if (v == nullptr) {
        return refuse_property_delete();
    }
    return guard_int([&]() -> Status {
        const Slot i = static_cast<Slot>(index_of(c));
        if (failed(write_slot(self, i, v, OnConflict::Raise))) {
            return error;
        }
        // Key, value and validator changes drop the classification; description, origin, metadata
        // and alias changes do not.
        if (i == KEY || i == VALUE || i == VALIDATOR) {
            drop_meta(self);
        }
        return Status::ok;
    });
}

PyObject *get_resolved(PyObject *self, void *c)
{
    return guard([&]() -> Ref {
        State &s = state(self);
        SharedBorrow hold(s.borrow);
        if (hold.failed()) {
            return error;
        }
        const std::uint8_t v = s.switches[index_of(c)];
        // An unset switch resolves to enable_init: with enable_init False and enable_repr unset,
        // enable_repr reads False; with enable_repr set to True it reads True either way.
        return new_bool(v == UNSET ? s.enable_init : v != 0);
    });
}

PyObject *get_raw(PyObject *self, void *c)
{
    return guard([&]() -> Ref {
        State &s = state(self);
        SharedBorrow hold(s.borrow);
        if (hold.failed()) {
            return error;
        }
        const std::intptr_t i = index_of(c);
        // Raw view: None for unset, so callers can tell an explicit value from a fallback.
        return Ref::borrow(i == INIT_SWITCH ? py_bool(s.enable_init) : tri_obj(s.switches[i]));
    });
}

int set_raw(PyObject *self, PyObject *v, void *c)
{
    if (v == nullptr) {
        return refuse_property_delete();
    }
    return guard_int([&]() -> Status {
        const std::intptr_t i = index_of(c);
        std::uint8_t stored;
        if (i == INIT_SWITCH) {
            // enable_init takes anything convertible to bool; the switches take None or a bool.
            Maybe<bool> b = bool_arg("v", v, true, ArgCause::ConversionCause);
            if (!b) {
                return error;
            }
            stored = *b;
        }
        else {
            Maybe<std::uint8_t> t = tri_arg(v, "v");
            if (!t) {
                return error;
            }
            stored = *t;
        }
        State &s = state(self);
        {
            ExclusiveBorrow hold(s.borrow);
            if (hold.failed()) {
                return error;
            }
            if (i == INIT_SWITCH) {
                s.enable_init = stored != 0;
            }
            else {
                s.switches[i] = stored;
            }
        }
        // An unset validation switch resolves through enable_init, so changing either can change
        // the classification, as can wrap.
        if (i == INIT_SWITCH || i == VALIDATION || i == WRAP) {
            drop_meta(self);
        }
        return Status::ok;
    });
}

// An attribute of the value spec, read while the field is held for reading.
Ref spec_attr(PyObject *self, const char *name)
{
    State &s = state(self);
    SharedBorrow hold(s.borrow);
    if (hold.failed()) {
        return error;
    }
    // The attribute is read while the hold is active, so the field cannot be written during the
    // lookup.
    return getattr(s.slots[VALUE].get(), name);
}

PyObject *get_frozen(PyObject *self, void *)
{
    return guard([&]() -> Ref {
        Ref v = spec_attr(self, "frozen");
        // frozen must come back as a bool; any other value raises.
        if (v && !PyBool_Check(v.get())) {
            return raise_not_instance(v.get(), "bool");
        }
        return v;
    });
}

PyObject *get_annotation(PyObject *self, void *)
{
    return guard([&] { return spec_attr(self, "annotation"); });
}

PyObject *get_default_value(PyObject *self, void *)
{
    return guard([&] { return spec_attr(self, "default"); });
}

// Each slot property carries its slot index as the closure.
#define NORV_SLOT(name, i, setter) {name, get_slot, setter, nullptr, closure(i)}

// Public slot names are read-only except key and value, and their underscore twins are writable;
// switch names resolve through enable_init, while their underscore twins show and accept the
// tri-state.
PyGetSetDef FIELD_GETSET[] = {
    NORV_SLOT("key", KEY, set_slot),
    NORV_SLOT("_key", KEY, set_slot),
    NORV_SLOT("value", VALUE, set_slot),
    NORV_SLOT("_value", VALUE, set_slot),
    NORV_SLOT("description", DESCRIPTION, nullptr),
    NORV_SLOT("_description", DESCRIPTION, set_slot),
    NORV_SLOT("origin", ORIGIN, nullptr),
    NORV_SLOT("_origin", ORIGIN, set_slot),
    NORV_SLOT("metadata", METADATA, nullptr),
    NORV_SLOT("_metadata", METADATA, set_slot),
    NORV_SLOT("validator", VALIDATOR, nullptr),
    NORV_SLOT("_validator", VALIDATOR, set_slot),
    NORV_SLOT("alias", ALIAS, nullptr),
    NORV_SLOT("_alias", ALIAS, set_slot),
    {"enable_repr", get_resolved, nullptr, nullptr, closure(REPR)},
    {"enable_compare", get_resolved, nullptr, nullptr, closure(COMPARE)},
    {"enable_hash", get_resolved, nullptr, nullptr, closure(HASH)},
    {"enable_clone", get_resolved, nullptr, nullptr, closure(CLONE)},
    {"enable_validation", get_resolved, nullptr, nullptr, closure(VALIDATION)},
    {"enable_wrap", get_resolved, nullptr, nullptr, closure(WRAP)},
    {"_enable_repr", get_raw, set_raw, nullptr, closure(REPR)},
    {"_enable_compare", get_raw, set_raw, nullptr, closure(COMPARE)},
    {"_enable_hash", get_raw, set_raw, nullptr, closure(HASH)},
    {"_enable_clone", get_raw, set_raw, nullptr, closure(CLONE)},
    {"_enable_validation", get_raw, set_raw, nullptr, closure(VALIDATION)},
    {"_enable_wrap", get_raw, set_raw, nullptr, closure(WRAP)},
    {"enable_init", get_raw, nullptr, nullptr, closure(INIT_SWITCH)},
    {"_enable_init", get_raw, set_raw, nullptr, closure(INIT_SWITCH)},
    {"frozen", get_frozen, nullptr, nullptr, nullptr},
    {"annotation", get_annotation, nullptr, nullptr, nullptr},
    {"default_value", get_default_value, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#undef NORV_SLOT

// Docstrings follow the name(...)\n--\n\n convention, from which Python derives each method's text
// signature.
PyMethodDef FIELD_METHODS[] = {
    method<field_apply>("apply",
                        "apply($self, value, allow_partial=False, transform_fn=None, root_path=None, "
                        "inplace=True)\n--\n\nApply the value spec, the transform and the validator."),
    method_onearg<field_extend>("extend", "extend($self, base_field, /)\n--\n\nMerge a base field in place."),
    method_onearg<field_set_description>("set_description", "set_description($self, description, /)\n--\n\n"),
    method_onearg<field_set_origin>("set_origin", "set_origin($self, origin, /)\n--\n\n"),
    method_onearg<field_set_validator>("set_validator", "set_validator($self, validator, /)\n--\n\n"),
    method_onearg<field_set_alias>("set_alias", "set_alias($self, alias, /)\n--\n\n"),
    method<field_from_annotation>("from_annotation",
                                  "from_annotation(key, annotation, description=None, metadata=None, "
                                  "auto_typing=True, parent_module=None)\n--\n\n",
                                  METH_STATIC),
    method_noargs<field_materialize_strict>("_materialize_strict", "_materialize_strict($self)\n--\n\n"),
    method<field_format>("format",
                         "format($self, compact=False, verbose=True, root_indent=0, **kwargs)\n--\n\n"),
    method<field_to_json>("to_json", "to_json($self, **kwargs)\n--\n\n"),
    method<field_from_json>("from_json", "from_json($cls, json_value, **kwargs)\n--\n\n", METH_CLASS),
    method_noargs<field_copy>("__copy__", "__copy__($self)\n--\n\n"),
    method<field_deepcopy>("__deepcopy__", "__deepcopy__($self, memo)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

// ---- lifecycle ---------------------------------------------------------------------------------

int field_traverse(PyObject *self, visitproc visit, void *arg)
{
    // Instances of a heap type must visit their type.
    Py_VISIT(Py_TYPE(self));
    for (const Ref &r : state(self).slots) {
        Py_VISIT(r.get());
    }
    // Only the cell visits its record: callers hold records briefly.
    const MetaPtr &meta = meta_cell(self).meta;
    return meta ? meta->traverse(visit, arg) : 0;
}

// Leaves None in every slot, so code that still reaches the field meets an
// empty but well-formed one.
int field_clear(PyObject *self)
{
    for (Ref &r : state(self).slots) {
        r = none();
    }
    drop_meta(self);
    return 0;
}

// Fields and specs alternate in a nested spec: both release long chains
// iteratively.
void destroy_state(PyObject *self) noexcept
{
    // Both parts were built by placement new in alloc_field, so their destructors are called
    // explicitly before the memory is freed.
    state(self).~State();
    meta_cell(self).~MetaCell();
}

// Hash uses the not-implemented handler, so fields are unhashable despite their custom equality.
PyType_Slot FIELD_SLOTS[] = {
    {Py_tp_doc,
     const_cast<char *>("Field(key_spec, value_spec, description=None, metadata=None, origin=None, *, "
                        "enable_repr=None, enable_compare=None, enable_hash=None, enable_init=True, "
                        "enable_clone=None, enable_validation=None, enable_wrap=None, alias=None)\n"
                        "--\n\nOne schema entry: a key spec bound to a value spec.")},
    {Py_tp_new, reinterpret_cast<void *>(field_tp_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(gc_dealloc<destroy_state>)},
    {Py_tp_traverse, reinterpret_cast<void *>(field_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(field_clear)},
    {Py_tp_richcompare, reinterpret_cast<void *>(field_richcompare)},
    {Py_tp_hash, reinterpret_cast<void *>(PyObject_HashNotImplemented)},
    {Py_tp_str, reinterpret_cast<void *>(field_str)},
    {Py_tp_repr, reinterpret_cast<void *>(field_repr)},
    {Py_tp_methods, FIELD_METHODS},
    {Py_tp_getset, FIELD_GETSET},
    {0, nullptr},
};

// Without the BASETYPE flag Python code cannot subclass Field, which makes the exact type checks
// elsewhere cover every instance; IMMUTABLETYPE forbids setting attributes on the type itself.
PyType_Spec FIELD_SPEC = {
    .name = "norv_core._native.Field",
    .basicsize = sizeof(FieldObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = FIELD_SLOTS,
};

Status init_class(PyTypeObject *tp)
{
    // The serialization tag matches the _type that to_json writes.
    return set_serializable_class_attrs(tp, "norv.typing.Field");
}

}  // namespace

PyTypeObject *type()
{
    // Builds the type from FIELD_SPEC on first call, with init_class finishing the class
    // attributes.
    return TYPE.get(&FIELD_SPEC, nullptr, init_class);
}

namespace {

Ref apply_steps(PyObject *self, PyObject *value, bool allow_partial, PyObject *transform_fn,
                PyObject *root_path, bool inplace)
{
    Ref spec = read_slot(self, VALUE);
    if (!spec) {
        return error;
    }
    Ref v;
    // Native final specs are applied directly; any other spec goes through its Python apply
    // method.
    if (base::is_final_native(spec.get())) {
        v = base::apply_native(spec.get(), value, allow_partial, transform_fn, root_path, inplace);
    }
    else {
        // Vector layout: spec as the receiver, value as the one positional argument, then four
        // keyword values in kwnames order; transform_fn reaches the spec as child_transform.
        PyObject *call[] = {spec.get(),
                            value,
                            py_bool(allow_partial),
                            none_if_null(transform_fn),
                            none_if_null(root_path),
                            py_bool(inplace)};
        // nargsf 2 counts the receiver and value, and the offset flag lets the callee reuse the
        // slot before the arguments.
        v = Ref::steal(
            PyObject_VectorcallMethod(interned<"apply">(), call, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                      kwnames<"allow_partial", "child_transform", "root_path", "inplace">()));
    }
    if (!v) {
        return error;
    }
    // The transform runs on the spec's result, not on the raw input.
    if (transform_fn != nullptr) {
        Ref path;
        const Maybe<bool> truthy = truth_or(root_path, false);
        if (!truthy) {
            return error;
        }
        // A falsy or absent root_path is replaced by what ensure_keypath gives for no path, so the
        // transform always receives a path.
        path = *truthy ? Ref::borrow(root_path) : engine::ensure_keypath(nullptr);
        if (!path) {
            return error;
        }
        // The transform receives (path, field, value), and its return value replaces the value.
        PyObject *targs[] = {path.get(), self, v.get()};
        v = Ref::steal(PyObject_Vectorcall(transform_fn, targs, 3, nullptr));
        if (!v) {
            return error;
        }
    }
    Ref validator = read_slot(self, VALIDATOR);
    if (!validator) {
        return error;
    }
    if (validator.get() != Py_None) {
        // The validator is skipped for the missing marker, so an entry left out of a partial value
        // is not validated.
        const Maybe<bool> missing = bridge::is_missing(v.get());
        if (!missing) {
            return error;
        }
        if (!*missing) {
            // The validator's return value is discarded; only an exception rejects the value, and
            // that exception is rewrapped with the root path text.
            Ref r = Ref::steal(PyObject_CallOneArg(validator.get(), v.get()));
            if (!r) {
                engine::PathText path(root_path);
                return engine::wrap_transform_error(path);
            }
        }
    }
    return v;
}

}  // namespace

Ref apply(PyObject *self, PyObject *value, bool allow_partial, PyObject *transform_fn, PyObject *root_path,
          bool inplace)
{
    // A value the transform or the validator refuses leaves unbound what the
    // spec's apply bound.
    return undo::within_scope(
        [&] { return apply_steps(self, value, allow_partial, transform_fn, root_path, inplace); });
}

bool is_field(PyObject *o) noexcept
{
    // peek does not create the type, so before type() runs nothing counts as a field.
    PyTypeObject *tp = TYPE.peek();
    return tp != nullptr && Py_TYPE(o) == tp;
}

Ref value_spec_of(PyObject *f)
{
    // Panic mode: a conflicting hold faults instead of raising.
    return read_slot(f, VALUE, OnConflict::Panic);
}

Maybe<ScalarRule> scalar_rule_of(PyObject *f)
{
    State &s = state(f);
    SharedBorrow hold(s.borrow);
    if (hold.failed()) {
        return error;
    }
    // Validation resolves as in the public getter: an unset switch follows enable_init.
    const std::uint8_t v = s.switches[VALIDATION];
    // The rule holds its own reference to the value spec, valid after the hold ends.
    return ScalarRule{v == UNSET ? s.enable_init : v != 0, Ref::borrow(s.slots[VALUE].get()),
                      s.slots[VALIDATOR].get() != Py_None};
}

// Classifies an entry as AsIs when validation is off, Apply when a validator is set, and Spec
// otherwise; for example, validation unset, enable_init True and a validator present gives Apply.
Maybe<EntryRule> entry_rule(PyObject *f)
{
    if (is_field(f)) {
        Maybe<ScalarRule> r = scalar_rule_of(f);
        if (!r) {
            return error;
        }
        return !r->validates ? EntryRule::AsIs : r->has_validator ? EntryRule::Apply : EntryRule::Spec;
    }
    // Other objects are classified by the same rule through their enable_validation attribute and
    // field_has_validator.
    const Maybe<bool> validates = truth_attr<"enable_validation">(f);
    if (!validates || !*validates) {
        return validates ? Maybe<EntryRule>(EntryRule::AsIs) : Maybe<EntryRule>(error);
    }
    const Maybe<bool> has_validator = field_has_validator(f);
    if (!has_validator) {
        return error;
    }
    return *has_validator ? EntryRule::Apply : EntryRule::Spec;
}

void invalidate_meta(PyObject *f) noexcept
{
    // Exposes the classification drop to other code that changes what the record depends on.
    drop_meta(f);
}

}  // namespace field

}  // namespace norv::typing
