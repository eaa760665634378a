// SymList: the native base of the host's symbolic list class. A `list`
// subclass whose elements are the list's own items (read and written only
// with the interpreter's list functions, never through methods a host
// subclass may override), carrying its native fields in the data region the
// type appends to every instance (`PyObject_GetTypeData`).
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>

#include "core/error.hpp"
#include "core/ref.hpp"
#include "containers/binding.hpp"
#include "containers/container.hpp"

namespace norv::containers {

namespace adopt {
class FillScreen;
}

struct SymList {
    // The class (created on first use); NULL with the error set when
    // creating it failed.
    static PyTypeObject *type();

    // An instance of the class or of a subclass. False before the class exists.
    static bool check(PyObject *o) noexcept;

    static ContainerFields &fields(PyObject *self) noexcept;

    // What binding a spec to a list means: a `List` spec, list messages.
    static const binding::Kind KIND;

    // What refuses a write into a sealed list through its item or slice
    // assignment (decorated with the path): an apply's write-back and the
    // answer of its spec's transform meet it too.
    static constexpr const char *SEALED_WRITE = "Cannot set item for a sealed List.";

    // ---- reads --------------------------------------------------------------

    // The instance itself, as its list storage.
    static PyObject *storage(PyObject *self);

    // Whether `key` is an int naming a stored position (negative from the
    // end): what `sym_hasattr` answers. An int outside the signed 64-bit range
    // raises the conversion's OverflowError.
    static Maybe<bool> holds(PyObject *self, PyObject *key);

    // A new plain list of the raw elements, in index order.
    static Ref snapshot(PyObject *self);

    // The element stored at `idx` (a Python int, negative from the end);
    // empty when `idx` names no stored position. Never fails.
    static Ref held_at(PyObject *self, PyObject *idx);

    // An iterator over `snapshot(self)`.
    static Ref sym_values(PyObject *self);

    // The element at storage position `i`, read with a bounded read (the
    // interpreter's IndexError outside the list), resolved.
    static Ref read_index(PyObject *self, std::int64_t i);

    // `list[index]`: an int (negative from the end) gives the element
    // resolved, a slice a plain list of the selected elements resolved.
    static Ref getitem(PyObject *self, PyObject *index);

    // The node's path, None when absent.
    static Ref path_arg(PyObject *self);

    // The bound spec; empty when the list is schemaless.
    static Ref bound_spec(PyObject *self);

    // Whether `spec` (nullptr: none) is the bound spec.
    static bool is_bound(PyObject *self, PyObject *spec);

    // The bound spec's `element` (its element Field), read through Python;
    // empty when no spec is bound.
    static Maybe<Ref> element_of(PyObject *self);

    // The bound spec's `element.key.max_value` as it is; empty when no spec
    // is bound.
    static Maybe<Ref> max_value(PyObject *self);

    // The bound spec's `min_size`; none when no spec is bound.
    static Maybe<std::optional<std::int64_t>> min_size_val(PyObject *self);

    // The bound spec's `element.key.max_value`; none when no spec is bound or
    // the value is None.
    static Maybe<std::optional<std::int64_t>> max_size_val(PyObject *self);

    // The same read from `spec`, a bound spec.
    static Maybe<std::optional<std::int64_t>> max_size_of(PyObject *spec);

    // ---- spec binding and construction ---------------------------------------

    // The calling thread's allow-partial scope when forced, else the node's.
    static bool accepts_partial(PyObject *self);

    // Binds (None: unbinds) a List spec for a construction, as the dict's
    // does; a refusal keeps the list bound.
    static Ref use_value_spec(PyObject *self, PyObject *value_spec, bool allow_partial);

    // The one-pass construct of a list of scalars of exactly the element
    // spec's leaf type: appends `elements` (a list) and binds `spec` without
    // calling its `apply` or `custom_apply`. False, having written nothing,
    // for any input it does not own. Refused while a sort holds the list, or
    // once Python code the spec's reads ran bound it to another spec.
    static Maybe<bool> try_fused_typed_construct(PyObject *self, PyObject *spec, PyObject *elements);

    // `cls.__new__(cls)` holding the already validated elements of `value`,
    // bound to `value_spec` unchecked, at `root_path`, its non-scalar
    // elements adopted once `screen` (may be nullptr) passed every one of
    // them; `parent` (may be nullptr) is set last. No `__init__`.
    static Ref build_wrap_node(PyObject *cls, PyObject *value, PyObject *value_spec, bool allow_partial,
                               PyObject *root_path, PyObject *parent,
                               const adopt::FillScreen *screen = nullptr);

    // What a construction checks right before each store, with no Python code
    // between: no sort holds the storage (it would drop what is stored), and
    // the list is still bound to `found`, what the construction found bound
    // when it began (`binding::check_construction_binding`).
    static Status check_construction_store(PyObject *self, PyObject *found);

    // Makes the elements of `answer` (a list) the list's own, in order, each
    // adopted at its index; the members left out leave the list. What a
    // binding stores when its spec answered another list. A sealed list
    // takes only an answer that holds its own elements in order (nothing to
    // rewrite) and refuses any other as its item assignment does, on entry
    // and again right before the store.
    static Status take_answer(PyObject *self, PyObject *answer);

    // ---- writes ---------------------------------------------------------------

    // Whether `value` is an instance of the host's `Insertion` class.
    static Maybe<bool> is_insertion(PyObject *value);

    // The member stored for `value` under `idx` (a Python int): a scalar
    // unchanged while no spec is bound, anything else formalised against the
    // bound spec's element field and adopted. `seen` may be nullptr. A child
    // of the list is kept in place only when it is the element stored at
    // `idx` and the write replaces it (`inserts` false). A construction's
    // `taken` (may be nullptr) as `adopt::relocate_if_symbolic` takes it.
    static Ref _formalized_value(PyObject *self, PyObject *idx, PyObject *value, PyObject *seen,
                                 bool inserts = false, write::Taken *taken = nullptr);

    // `_formalized_value` in two steps, for a write that checks several
    // values before it stores any: the value validated as the element at
    // `idx`, not adopted; then, as it is stored, adopted there (`inserts`: it
    // adds a slot rather than replacing the element at `idx`).
    static Ref validated_value(PyObject *self, PyObject *idx, PyObject *value, bool inserts);
    static Ref adopt_validated(PyObject *self, PyObject *idx, PyObject *value, bool inserts);

    // The write itself, with no permission check, no max size check and no
    // notification (the Python `_set_item_without_permission_check` checks
    // the max size): at or past the end an append (nothing for a missing
    // value), an `Insertion` inserted before `index`, else a replacement. The
    // change record, or empty when nothing changed.
    static Maybe<Ref> write_unbounded(PyObject *self, std::int64_t index, PyObject *value);

    // The core write at the end for an element copied from a list: a missing
    // value there is a padded slot, stored like any element instead of being
    // skipped as the core write skips it.
    static Maybe<Ref> append_copied(PyObject *self, PyObject *value);

    // Deletes the element at `i` through the base list and reports it, unless
    // notification is off. No permission check.
    static Status delete_and_notify(PyObject *self, std::int64_t i);

    // `delete_and_notify` in two steps: the element at `i` read and deleted
    // with no Python code between (returned as stored), then reported as
    // deleted from `i`.
    // `expected`, when given, is the element the caller found at `i`: another
    // one there refuses ("list modified during remove").
    static Ref take_out(PyObject *self, std::int64_t i, PyObject *expected = nullptr);
    static Status notify_deleted(PyObject *self, std::int64_t i, PyObject *old);

    // The permission gates of a deletion (a sort holding the list first).
    static Status check_deletable(PyObject *self);

    // The item deletion `del list[key]`: the permission gates, the key's
    // type and bounds, then `delete_and_notify`.
    static Status delete_item(PyObject *self, PyObject *key);

    // `_notify_field_updates(updates)` unless `updates` (a list) is empty or
    // notification is off.
    static Status notify(PyObject *self, PyObject *updates);

    // `notify` of the one update a core write made, if it made one.
    static Status notify_update(PyObject *self, Maybe<Ref> update);

    // ---- what Python code may change under a write --------------------------

    // A value adopted for a store that was then refused leaves the list
    // again (no parent, an empty path) when it names the list, unless the
    // list holds it (host code the store ran put it there); a scalar is left
    // alone. Keeps a refusal in flight.
    static Status take_back(PyObject *self, PyObject *adopted);

    // Whether the list holds `value` at a position other than `except` (-1:
    // at any). Reads the storage only.
    static bool holds_elsewhere(PyObject *self, PyObject *value, Py_ssize_t except) noexcept;

    // Refuses ("list modified during the write") to store `value`, a native
    // node naming the list as its parent, when Python code stored into the
    // list since `since` (its `stamp`) and put `value` at a position other
    // than `except`: one node is never held at two indices (any other value
    // may be, as in a plain list). No Python code runs.
    static Status check_stored_since(PyObject *self, PyObject *value, std::uint64_t since, Py_ssize_t except);

    // A stored value whose path is not the one its place gives (its index
    // moved on while it was formalised, or the list's own path changed
    // meanwhile) takes the path of `idx`, the index it got, under the list's
    // path as it is now: only while, read right before its `sym_setpath`
    // call, it names the list as its parent, the list holds it, and the
    // list's path is still the one the new path was made from (a newer
    // re-path of the list walks the elements it holds, this one included).
    static Status repath_placed(PyObject *self, PyObject *value, PyObject *idx);

    // Whether `list.sort` holds the storage: the interpreter empties the list
    // it sorts and marks it so until the sort ends, then puts back what it
    // sorted and drops whatever was written meanwhile.
    static bool being_sorted(PyObject *self) noexcept
    {
        return reinterpret_cast<PyListObject *>(self)->allocated == -1;
    }

    // What a copy takes of the list's binding: `container::spec_state`,
    // except while a sort holds the storage, or a member's. A list a sort
    // holds reads empty, as a plain list does, and its binding was earned by
    // the members the sort holds, not by that (an empty list may not answer
    // to it: a min size): its copy is unbound, as the copy of a binding not
    // earned is, and so is the copy of a list holding it, whose element spec
    // may refuse that member's empty copy. Reads in place, no Python code.
    static container::SpecState copied_binding(PyObject *self);

    // The list's mutation stamps. `stamp` is renewed by every native change
    // of the storage (a store, an insertion, a deletion, a clear, a sort when
    // it starts and when it ends, a reverse, a construction's or a binding's
    // stores); `order_stamp` only by those that may move an element to
    // another index (a store in place and an append keep it). Two equal
    // stamps of one list mean that no native route changed (or moved) an
    // element in between, whatever Python code ran. The inherited `list`
    // methods called on the instance write at C level and renew neither, so a
    // store still checks its slot and the length itself.
    static std::uint64_t stamp(PyObject *self) noexcept { return fields(self).changes; }
    static std::uint64_t order_stamp(PyObject *self) noexcept { return fields(self).moves; }
    static void changed(PyObject *self) noexcept { ++fields(self).changes; }
    static void moved(PyObject *self) noexcept
    {
        ContainerFields &f = fields(self);
        ++f.changes;
        ++f.moves;
    }

    // `order_stamp` of a SymList; nothing for anything else (the engine's
    // reach through `hooks::LIST_ORDER_HOOK`).
    static std::optional<std::uint64_t> order_of(PyObject *o) noexcept;

    // Refuses a write or a binding that decided a position before Python
    // code ran, when the list no longer matches what it decided: RuntimeError
    // "list modified during {what}".
    [[gnu::cold]] static Error refuse_modified(const char *what);

    // Refuses any write while the list is being sorted, with the
    // interpreter's own ValueError "list modified during sort".
    static Status check_not_sorted(PyObject *self)
    {
        if (being_sorted(self)) [[unlikely]] {
            return refuse_sorted();
        }
        return Status::ok;
    }
    [[gnu::cold]] static Error refuse_sorted();

    // What a write that grows the list was first checked against: the max
    // size and the spec it was read from (empty when schemaless), and which
    // message refuses it.
    struct SizeCheck {
        Ref spec;
        std::optional<std::int64_t> max;
        bool extends = false;
    };

    // Refuses one element more on a list at the bound spec's max size
    // (ValueError "List reached its max size {}.").
    static Maybe<SizeCheck> check_room(PyObject *self);

    // Refuses a write that would take the list to `total` elements, past the
    // bound spec's max size (ValueError "Cannot extend List: ...").
    static Maybe<SizeCheck> check_growth(PyObject *self, std::int64_t total);

    // The same check made again right before a store that adds `ahead`
    // elements (this one and those the write still adds), with no Python code
    // between it and the store: host code the write ran since the first check
    // may have grown the list, or sorted it. A spec bound since then has its
    // max size read again first.
    static Status check_at_store(PyObject *self, const SizeCheck &first, std::int64_t ahead);

    // The permission gate a write passed at its entry (the seal, and for an
    // item assignment the accessor-writable flag), read again right before
    // the store: a list sealed meanwhile refuses the store with the entry's
    // own error. While it lets the write go on, no Python code runs.
    using Gate = Status (*)(PyObject *self);

    // The core write of a list method that checked the max size first
    // (`first`) and passed `gate`, both checked again at the store with
    // `ahead` elements to add; `copied` keeps a missing value at the end as
    // `append_copied` does.
    static Maybe<Ref> write_checked(PyObject *self, std::int64_t index, PyObject *value,
                                    const SizeCheck &first, std::int64_t ahead, Gate gate,
                                    bool copied = false);

    // ---- mutators -------------------------------------------------------------

    // `type(self)(plain copy of the elements, value_spec=bound spec or None)`,
    // with `allow_partial=True` when the list's own flag is set.
    static Ref copy(PyObject *self);

    // `self * n`: a new list of the class, extended `n` times by `self`
    // through its Python `extend` (not at all when `self` is empty), then
    // bound to `self`'s spec through its Python `use_value_spec`; a partial
    // list's class and `use_value_spec` are both given `allow_partial=True`.
    // A result whose storage could not be allocated is refused with
    // MemoryError first.
    static Ref repeat(PyObject *self, std::int64_t n);

    // ---- seams ----------------------------------------------------------------

    // A clone in one pass when every element is a scalar; None otherwise.
    static Ref _clone_if_primitive(PyObject *self);

    // Adoption of `value` as the element at `idx` (a Python int), the list
    // being owner and parent; a child of the list stays in place only when it
    // is the element stored at `idx`.
    static Ref _relocate_if_symbolic(PyObject *self, PyObject *idx, PyObject *value, PyObject *seen);

    // ---- topology -----------------------------------------------------------

    // What the walks over the elements leave to a sort that holds them (they
    // read empty until it ends): the children's seal and their paths, done
    // with the list's state when the sort ends (`settle_after_sort`).
    static constexpr std::uint8_t OWED_SEAL = 1;
    static constexpr std::uint8_t OWED_PATHS = 2;
    static void owe(PyObject *self, std::uint8_t walks) noexcept;
    // `node`, which a write or a construction would have detached had the
    // list been readable, leaves it when the sort ends unless the list holds
    // it then.
    static Status owe_leaving(PyObject *self, PyObject *node);
    static Status settle_after_sort(PyObject *self);

    // Seals (or unseals) the symbolic elements, then the list; nothing when
    // the list is already in that state. Returns the list.
    static Ref sym_seal(PyObject *self, bool is_seal);

    // Gives every element in the tree its path under `new_path`, by index.
    static Status _update_children_paths(PyObject *self, PyObject *new_path);
};

}  // namespace norv::containers
