// What the containers' write paths share: the host's decoration of their
// messages, the permission gates and the change notification.
#pragma once

#include <Python.h>

#include "core/dict_stamp.hpp"
#include "core/error.hpp"
#include "core/ref.hpp"
#include "core/scope_chain.hpp"
#include "core/undo.hpp"
#include "containers/container.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace norv::containers::write {

// The host's `message_on_path(text, path)`, whatever it returns.
Ref decorate(PyObject *text, PyObject *path);

// The same for a container whose path is `path` (None when it has none); a
// result that is not a str fails.
Ref error_message(PyObject *path, PyObject *text);

// The same for a container's own path.
Ref error_message(ContainerFields &f, PyObject *text);

// Raises `exc` with `error_message(f, text)`; a null `text` (its formatting
// failed) passes its error on.
Error raise_decorated(ContainerFields &f, PyObject *exc, Ref text);

// Raises the instance `write_permission_error(text)` returns.
Error raise_permission(PyObject *text);

// What a gate refuses with: its text, and whether the host decorates it.
struct Refusal {
    const char *text;
    bool decorated;
};

// The two gates of a write through item assignment or deletion: the effective
// sealed flag (the thread's scope when forced, else the node's), then the
// effective accessor-writable flag.
Status check_writable(ContainerFields &f, Refusal sealed, Refusal not_writable);

// The one gate of an operation that consults no other flag: the effective
// sealed flag.
Status check_unsealed(ContainerFields &f, Refusal sealed);

// `self._notify_field_updates(updates)`, the result dropped: where native
// code sends change records to the host, so a write-back an apply named
// among them is noted as reported (`write_back::note_sent`), whichever
// write sent it.
Status notify(PyObject *self, PyObject *updates);

// `notify` with the one change record `update` (null: the error its making
// set is passed on).
Status notify_one(PyObject *self, Ref update);

// Whether a dict's write reports `update` (the rule of its item assignment):
// unless notification is off and the update's target does not ask for its
// validation hooks.
Maybe<bool> reports(PyObject *update);

// `update` to the host in a one-element list, if `reports` says so.
Status notify_update(PyObject *self, PyObject *update);

// `dict.get(key, absent)` by a plain lookup (no `__getitem__` override
// runs); `present` (optional) tells whether the key is there.
Ref stored_or(PyObject *dict, PyObject *key, PyObject *absent, bool *present = nullptr);

// A replaced child in the tree (topology-aware and in symbolic mode) leaves
// it: no parent, then a new empty path made by `keypath_cls`.
Status detach_child(PyObject *old, PyObject *keypath_cls);

// The Python calls a node leaving a refused write or construction may nest
// while a RecursionError unwinds (`OverflowCleanup`): the host's own
// `sym_setparent` and the hook it calls.
inline constexpr int LEAVING_ROOM = 2;

// `node`, when it is in a tree and its own parent link still names `parent`,
// leaves it as a replaced child does; any other node stays as it is (another
// parent took it meanwhile). It takes `path` (nullptr: a new empty one).
Status leave_if_named(PyObject *node, PyObject *parent, PyObject *keypath_cls, PyObject *path = nullptr);

// What became of `replace_member`'s store, the error set unless `Done`.
enum class Replaced {
    Done,
    // Nothing stored: the key refused the store, or the displaced child
    // refused to leave and its slot took it back.
    Refused,
    // Stored, but the displaced child refused to leave and other code
    // stored into the dict meanwhile: the store stands.
    Stored,
};

// Stores `now` under `key` in `dict` (a field dict or a dict's storage) in
// place of `old` (what the slot held), and only then detaches `old` (unless
// it is `now`). A displaced child that refuses to leave refuses the write:
// `old` goes back into its slot, unless other code stored into the dict
// since. The caller takes back what it gave `now` when nothing was stored.
Replaced replace_member(PyObject *dict, PyObject *key, PyObject *now, PyObject *old, PyObject *keypath_cls);

// The one detach step of a construction: the nodes it may leave behind
// (every member at its start, every value its own stores displaced, which
// covers what a nested `__init__`, a hook, a transform or a member's
// `sym_setparent` stored meanwhile), and, when it ends, accepted or
// refused, the detaching of each one the node no longer holds.
class Leavers {
public:
    // A value that may have been a child (scalars are skipped).
    void add(PyObject *value);
    // Each value of `values`: a dict's values, a list's or tuple's items.
    void add_all(PyObject *values);
    bool empty() const noexcept { return nodes_.empty(); }
    // The dict a construction stores into, once its members at the start are
    // gathered: until other code changes it, a store displaces only those.
    void watch(PyObject *dict) noexcept { stamp_ = dict_stamp(dict); }
    // The gathered nodes as a new list, for a step that ends in another call.
    Ref to_list() const;

    // Each gathered node that `held` (a dict, or a list read in its storage,
    // of what the node holds now; nullptr: nothing) does not hold, by identity, and that is in a
    // tree and still names `parent`, leaves it as a replaced child does. One
    // that fails to leave does not stop the others: the first error is
    // raised, or the construction's own error in flight is kept.
    Status detach(PyObject *held, PyObject *parent, PyObject *keypath_cls);

    // `dict[key] = value` in a construction, a value it displaces gathered.
    // While no other code has changed the watched dict, a displaced value is
    // a member it had at the start, already gathered: the store is a plain one.
    // A store the key's own hashing or equality refuses gathers the value,
    // adopted but never held.
    Status store(PyObject *dict, PyObject *key, PyObject *value)
    {
        if (!same_stamp(stamp_, dict_stamp(dict))) {
            return store_after_others(dict, key, value);
        }
        if (PyDict_SetItem(dict, key, value) < 0) {
            add(value);
            return error;
        }
        stamp_ = dict_stamp(dict);
        return Status::ok;
    }

private:
    // The store once other code stored into the watched dict.
    Status store_after_others(PyObject *dict, PyObject *key, PyObject *value);

    std::vector<Ref> nodes_;
    std::optional<std::uint64_t> stamp_;  // the watched dict's after the last store; none once others stored
};

// The free values a construction adopted as they are (never a clone), each
// with the parent adoption gave it and the path it had before: what a
// refused construction does not keep. It takes them out of the node it
// stored them in and lets them go again, so that a value its caller still
// holds names no node the refusal dropped (a later store would take a clone
// of it), has its former path, and is held nowhere. Accepted, the
// construction keeps them, unless the operation that built it refuses later
// (`Unreceived`).
class Unreceived;

class Taken {
public:
    // `value`, free until adoption gave it `parent`; `path` its path then.
    void add(PyObject *value, PyObject *parent, Ref path);
    bool empty() const noexcept { return entries_.empty(); }

    // A construction's end: refused (`built` failed, its error set), the
    // values are taken out of `holder` (a SymDict or SymList the construction
    // stored them in, nullptr: none that outlives the refusal), the elements
    // after them in a list re-pathed to the indices they move to; then each
    // whose own parent link still names the parent it was given, read right
    // before, leaves it and takes its former path back; any other stays
    // (other code took it meanwhile). One that fails to leave does not stop
    // the others; the construction's own error is kept unless a graver one
    // replaces it. Accepted, nothing changes. `keypath_cls()` gives the
    // bridge's path class, read only when a value leaves.
    // Accepted, an operation that awaits the node built (`Unreceived`)
    // takes the values over: refused, it lets them go in turn.
    template <class KeypathCls>
    Status settle(Status built, KeypathCls &&keypath_cls, PyObject *holder = nullptr)
    {
        if (entries_.empty()) {
            return built;
        }
        if (failed(built)) {
            return let_go(keypath_cls(), holder);
        }
        hand_over();
        return built;
    }

private:
    friend class Unreceived;

    // The refusal's steps of `settle`, with the error in flight.
    Status let_go(PyObject *keypath_cls, PyObject *holder);
    Status take_out_of(PyObject *holder) const;
    // Accepted: the entries go to the operation awaiting the node built, if any.
    void hand_over();
    // The entries go to `to` (may be nullptr: they stay).
    void give_to(Taken *to);

    struct Entry {
        Ref value;
        Ref parent;
        Ref path;
    };
    std::vector<Entry> entries_;
};

// An operation that builds a node its caller receives only when it is
// accepted (`+`, `*`, a copy): refused, it drops the node, and nothing of the
// caller's may stay as the node's steps left it, as a refused construction
// leaves nothing. One undo scope spans the whole operation, and the node's own
// native methods that it calls (`call`) join it, so a refusal takes back the
// bindings and write-backs its steps made on the caller's values; and the
// free values the node takes as they are, in its construction (handed over
// once that is accepted) or in a write into it, are recorded. Refused, the
// log is restored, then those values leave the node and take their former
// paths back (`Taken`). Accepted, the node keeps them, and an enclosing
// operation awaiting this node takes the record over. One open per thread
// and nesting level; the innermost awaits a node until `made`.
class Unreceived {
public:
    Unreceived();
    Unreceived(const Unreceived &) = delete;
    Unreceived &operator=(const Unreceived &) = delete;

    // The node, once made: what its construction took is kept, and from
    // here on a write into it records what it takes.
    void made(PyObject *node);

    // `node.<name>(*args)` through its Python method (a host override is
    // honoured), the node's own native method joining the operation.
    Ref call(PyObject *name, PyObject *const *args, std::size_t nargsf, PyObject *kwnames = nullptr) const;

    // The operation's end: `built` failed (its error set), the log is
    // restored and the values taken let go, the error kept unless a graver
    // one replaces it; accepted, the record goes to an enclosing operation
    // awaiting the node.
    Status settle(Status built);

    // Where adoption records the free values it takes under `parent`: the
    // open operation's whose node it is, or nullptr.
    static Taken *taking(PyObject *parent) noexcept;

    // What code the operation runs reaches through the thread's chain.
    struct Open {
        Taken taken;
        PyObject *node = nullptr;
    };

private:
    friend class Taken;
    // What the innermost operation still awaiting its node took, or nullptr.
    static Taken *awaiting() noexcept;

    undo::Scope undo_;
    scope_chain::Linked<Open> open_;
};

// The effective sealed flag the gates read (the thread's scope when forced,
// else the node's), for a step that decides on it without refusing. No
// Python code runs.
bool is_sealed(ContainerFields &f);

}  // namespace norv::containers::write

namespace norv::containers::write {

// The gates a write's entry passed (`check_writable`), which it reads again
// right before its store.
struct Gates {
    Refusal sealed;
    Refusal not_writable;
};

// `check_writable` read again with no Python code: the refusal it raises
// now, or nullptr when the node takes the store.
const Refusal *refusal_at_store(ContainerFields &f, const Gates &gates);

// Raises what `check_writable` raises for `r`; the host may decorate it.
Error refuse_store(ContainerFields &f, const Refusal &r);

// Detaches `removed`, just taken out of `dict` (a field dict or a dict's
// storage) under `key`, by a removal or a store in its place. A child that
// refuses to leave refuses that step: it goes back under `key` unless other
// code stored into the dict since; `Stored` then means the step stands.
Replaced detach_removed(PyObject *dict, PyObject *key, PyObject *removed, PyObject *keypath_cls);

}  // namespace norv::containers::write
