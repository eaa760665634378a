// What `SymDict` and `SymList` share: the native fields after their storage,
// the node-state properties over them, and the collector's view of them.
//
// The fields are guarded by the container's access flag. Native code holds it
// only around its own reads and writes, never while Python code runs, so a
// conflict is met only by the collector's slots or by a fault of ours.
// Properties refuse a conflict with RuntimeError; native operations on the
// container treat one as an internal fault.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string_view>

#include "core/args.hpp"
#include "core/borrow.hpp"
#include "core/boundary.hpp"
#include "core/none.hpp"
#include "core/ref.hpp"
#include "core/threads.hpp"
#include "core/undo.hpp"
#include "core/write_back.hpp"
#include "nodes/sym_node.hpp"
#include "nodes/node_properties.hpp"

namespace norv::containers {

struct ContainerFields {
    BorrowFlag borrow;
    Ref value_spec;         // the bound spec; absent: schemaless
    Ref onchange_callback;  // stored for the host, never called natively
    nodes::SymNode node;
    bool wrap = true;      // formalised members are wrapped into symbolic containers
    bool sym_mode = true;  // members are adopted; fixed at construction
    // The spec the members were last validated under as a whole (a binding
    // that applied it, a fused construct, a validated wrap node), compared by
    // identity only and never read through; cleared by every other change of
    // the binding. A copy of the container passes its members through only
    // while this is the bound spec.
    const PyObject *validated_for = nullptr;
    // Which logged change the binding and the allow-partial flag come from
    // (`undo::Stamp`): 0 unless an open operation may take them back. Every
    // change of either stores one.
    undo::Stamp undo_stamp = 0;
    // The allow-partial flag from before the open operation's first change
    // (`undo_stamp` not 0): what readers on other threads see meanwhile.
    bool settled_partial = false;
    // A list's stamps (`SymList::stamp`, `SymList::order_stamp`); a dict has
    // the interpreter's modification stamp instead.
    std::uint64_t changes = 0;
    std::uint64_t moves = 0;
    // What a list's walks left to the sort that held its elements
    // (`SymList::OWED_SEAL`, `OWED_PATHS`), and the nodes whose leaving it
    // could not judge then (a list, or empty), settled when that sort ends.
    std::uint8_t owed = 0;
    Ref owed_leavers;
};

namespace adopt {
class ConstructionScreen;
}  // namespace adopt

namespace write {
class Taken;
}  // namespace write

namespace container {

// The node's path, None when absent.
Ref path_arg(ContainerFields &f);

// Whether the binding and flag are earned, read in place with no Python code:
// no open operation may take them back, or the running one changed them. A
// binding another operation holds open (its members may not be checked yet,
// and it may be refused) is not shared by a copy.
inline bool binding_earned(const ContainerFields &f) noexcept
{
    return f.undo_stamp.id == 0 || undo::owned(f.undo_stamp);
}

// Whether the open operation that `stamp` names runs on another live thread:
// a writer of the container beside this thread. Another thread's binding is
// never waited for; a stamp of a thread gone (a fork's child, a thread ended
// without its cleanups) is this process's to settle, not another writer's.
inline bool bound_elsewhere(undo::Stamp stamp) noexcept
{
    return stamp.id != 0 && stamp.thread != threads::this_thread() && threads::lives(stamp.thread);
}

inline bool bound_elsewhere(const ContainerFields &f) noexcept
{
    return bound_elsewhere(f.undo_stamp);
}

// The binding as a thread reads it, under the caller's hold; the one reader
// of both. Another live thread's open operation holds a binding that is not
// earned yet (it may be refused): the thread reads no spec, and the
// allow-partial flag from before that operation. A writer meeting it is
// refused anyway. With no open operation, one load and a compare more.
inline PyObject *seen_spec(const ContainerFields &f) noexcept
{
    return bound_elsewhere(f) ? nullptr : f.value_spec.get();
}

inline bool seen_partial(const ContainerFields &f) noexcept
{
    return bound_elsewhere(f) ? f.settled_partial : f.node.allow_partial;
}

// Called in the exclusive hold of a logged change, before it is stored:
// the first change of this thread's open operation keeps the flag readers
// elsewhere go on seeing. A change over a stamp of this thread (its open
// operation's own, or one it has under way) keeps the one kept then.
inline void keep_settled_partial(ContainerFields &f) noexcept
{
    if (f.undo_stamp.id == 0 || f.undo_stamp.thread != threads::this_thread()) {
        f.settled_partial = f.node.allow_partial;
    }
}

// `seen_spec`, copied out in a shared hold; empty when schemaless.
Ref bound_spec(ContainerFields &f);

// The bound spec (empty when schemaless) with the node's own allow-partial
// flag, read in one shared hold: what a copy of the container takes;
// `validated`: the members were validated under that very spec. A binding
// not yet earned (`binding_earned`) reads as none: a copy does not share it.
struct SpecState {
    Ref spec;
    bool allow_partial;
    bool validated = false;
    bool wrap = true;
};
SpecState spec_state(ContainerFields &f);

// Records that the members were validated under `spec` as a whole, when it
// is still the bound spec.
void mark_validated(ContainerFields &f, PyObject *spec);

// Whether the members (`elements`, a plain list) of a list validated as a
// whole under `spec` still answer to its element spec as an apply of `spec`
// would find them: a scalar always; a symbolic dict or list only while its
// own binding (an earned one) is that element spec, or one candidate of an
// element union, and it is no more partial than `allow_partial` lets the
// list be (any binding under an `Any` element); any other value as its class
// keeps it. A member that changed its own binding since (Python code unbound
// it, a second construction reset it) fails. Reads in place: no Python code
// runs.
bool members_answer(PyObject *elements, PyObject *spec, bool allow_partial);

// Construction drops a missing value but writes an insertion where it
// stands: each padded slot of the plain list `elements` (any instance of the
// missing value's class) becomes the insertion of that value, so a copy or
// a rebuild made without a spec keeps it.
Status wrap_padded_slots(PyObject *elements);

// Binds `spec` to `list`, made of members taken as they were, as a copy that
// validates binds it: through the class's `use_value_spec`, which checks
// what the list holds.
Status bind_validating(PyObject *list, PyObject *spec, bool allow_partial);

// What a write-back was validated against, as the container reads its own
// binding: the element field of its bound `List` spec (a list; the spec that
// stands for a transformed spec in the apply of the transform's answer shares
// it), or the schema of its bound native `Dict` spec (a dict).
enum class BoundAs { ListElement, DictSchema };

// Whether the write of `value` that an apply named (`named`) stores it as
// validated: the container is still bound to what `named` was validated
// against, read as `as` says, and `value` needs no wrapping the apply did not
// give it (a scalar, a member the apply gave the child transform, or a
// container that does not wrap). No Python code runs.
bool takes_validated(ContainerFields &f, const write_back::Named &named, PyObject *value, BoundAs as);

// A `seen` argument: a set (subclasses included), or None or absent
// (nullptr); anything else is the argument error naming "seen".
Maybe<PyObject *> seen_arg(PyObject *given);

// The one argument of a method that takes nothing else; a positional call
// skips the binding. NULL with the error set when binding by `sig` failed.
PyObject *one_arg(FastArgs a, const Signature &sig);

// Whether missing required values are tolerated: the thread's allow-partial
// scope when forced, else the node's own flag.
bool accepts_partial(ContainerFields &f);

// Traverse of the container's own references (parent, path, origin, value
// spec, callback); nothing while a native operation holds them exclusively.
int traverse_fields(const ContainerFields &f, visitproc visit, void *arg);

// Clear of the container's own references, released once the access ends;
// the flags keep their values. RuntimeError "Already borrowed" and -1 while
// the fields are in use.
int clear_fields(ContainerFields &f);

// ---- a member read through host calls ------------------------------------------

// What a read that tests a member's presence and then reads it through host
// calls (key-path navigation) knows of a symbolic dict or list meanwhile:
// the member stamp (`hooks::MemberStampFn`: the interpreter's modification
// stamp of a dict, `SymList::stamp` of a list) and whether the container
// holds a key now (`hooks::HoldsMemberFn`).
std::optional<std::uint64_t> member_stamp(PyObject *node) noexcept;
Maybe<bool> holds_member(PyObject *node, PyObject *key);

// ---- construction ------------------------------------------------------------

// The start of a construction, in one exclusive hold: the node's place (a
// node that names a parent keeps it and its path; any other takes no parent
// and `root_path`, nullptr: the bridge's empty path), the given
// allow-partial flag, writable and unsealed while the members come in, no
// spec and no callback, wrapping as given. The origin is left as it was.
// True when the node may sit in a tree, so its construction screens for a
// cycle (`SymNode::reset_for_construct`).
bool reset_for_construct(ContainerFields &f, PyObject *root_path, bool allow_partial, bool wrap);

// Whether a construction ran on the container (a blank one, made by
// `__new__` alone, is what the copy module and the unpickler fill).
bool constructed(ContainerFields &f);

// Under origin tracking, the bridge's default origin replaces the node's.
Status record_default_origin(ContainerFields &f);

// The end of a construction, once every member is in: the change callback
// (may be nullptr), then accessor-writability on this node alone, then the
// seal through the class's `seal` core.
Status finish_construct(PyObject *self, ContainerFields &f, PyObject *onchange_callback,
                        bool accessor_writable, bool sealed, Ref (*seal)(PyObject *self, bool is_seal));

// ---- pieces of the seams both containers share -------------------------------

// `adopt::clone_held_in_plain` for a member of the container `self` at
// `key`, under its symbolic mode and path: for a construction that applies
// its spec to the members once they are stored.
Ref clone_held_in_plain(PyObject *self, ContainerFields &f, PyObject *key, PyObject *value,
                        adopt::ConstructionScreen *screen = nullptr);

// Adoption of `value` under `key` with the container's context: its symbolic
// mode, its path, itself as owner and `parent` for the child; `replaced` and
// `taken` as `adopt::relocate_if_symbolic` takes them.
Ref relocate(PyObject *self, ContainerFields &f, PyObject *parent, PyObject *key, PyObject *value,
             PyObject *seen, std::optional<PyObject *> replaced = std::nullopt,
             write::Taken *taken = nullptr);

// The Python face of `_relocate_if_symbolic`: (key, value, seen=None) bound
// by `sig`, `seen` a set or None, then `core`.
Ref relocate_face(PyObject *self, FastArgs a, const Signature &sig,
                  Ref (*core)(PyObject *self, PyObject *key, PyObject *value, PyObject *seen));

// `cls.__new__(cls)`, refused with "'{}' object is not an instance of
// '{name}'" unless `check` accepts what it returned.
Ref new_blank(PyObject *cls, bool (*check)(PyObject *) noexcept, const char *name);

// A node built from validated members: reset as a construction would (no
// parent, `root_path`, `allow_partial`, writable, unsealed), `origin` stored
// (an empty one clears the one `__new__` left), the spec bound unchecked,
// wrapping on.
void init_wrap_node(ContainerFields &f, PyObject *root_path, bool allow_partial, PyObject *value_spec,
                    Ref origin);

// What a clone takes of its source: the spec (none for a binding not yet
// earned, whose members an open apply is still checking: the clone would keep
// it unchecked whatever that apply finds), whether the members were validated
// under it, the allow-partial, writability and wrap flags, and, with
// `keep_seal_and_callback`, the seal and change callback. Read in one shared
// hold; the caller reads the members it copies with no Python code between,
// so the binding and the members are one state of the source.
struct CloneState {
    Ref spec;
    Ref callback;
    bool allow_partial;
    bool accessor_writable;
    bool sealed;
    bool wrap;
    bool validated;
    bool keep_seal_and_callback;
};
CloneState clone_state(ContainerFields &src, bool keep_seal_and_callback);

// A clone is a fresh root at the bridge's empty path with `origin`, taking
// `state` as `clone_state` read it (without the seal and callback, unsealed,
// and the callback left as `__new__` made it).
void init_clone(ContainerFields &dst, CloneState &&state, Ref origin);

// ---- the class slots ----------------------------------------------------------
// The lifecycle of a container class over its builtin base `Base` (`dict` or
// `list`), whose instances carry `Fields` found by `Of`.
template <class Fields, Fields &(*Of)(PyObject *) noexcept, PyTypeObject *Base>
struct Slots {
    // Arguments are ignored: an empty container of `cls` with blank fields.
    static PyObject *tp_new(PyTypeObject *cls, PyObject *, PyObject *)
    {
        return guard([&]() -> Ref {
            Ref no_args = Ref::steal(PyTuple_New(0));
            if (!no_args) {
                return error;
            }
            Ref self = Ref::steal(Base->tp_new(cls, no_args.get(), nullptr));
            if (!self) {
                return error;
            }
            // The allocator zeroed the fields and tracked the object; nothing
            // ran in between, and zeroed fields read as holding nothing.
            new (&Of(self.get())) Fields();
            return self;
        });
    }

    static void dealloc(PyObject *self)
    {
        PyObject_GC_UnTrack(self);
        PyTypeObject *tp = Py_TYPE(self);
        // Trees nest: release a long chain without one C frame per level.
        Py_TRASHCAN_BEGIN(self, dealloc)
        {
            Of(self).~Fields();
            Base->tp_dealloc(self);
            // `subtype_dealloc` leaves the reference to the type to its
            // nearest heap-type base, this class.
            Py_DECREF(tp);
        }
        Py_TRASHCAN_END
    }

    // The instance's type first: the base's traverse does not visit it, and a
    // host subclass's traverse leaves that to its nearest heap-type base.
    static int traverse(PyObject *self, visitproc visit, void *arg)
    {
        Py_VISIT(Py_TYPE(self));
        if (const int rc = Base->tp_traverse(self, visit, arg)) {
            return rc;
        }
        return traverse_fields(Of(self), visit, arg);
    }

    static int clear(PyObject *self)
    {
        return guard_int<int, Faults::Panic, StackCheck::Off>([&] {
            if (Base->tp_clear(self) != 0) {
                return -1;
            }
            return clear_fields(Of(self));
        });
    }
};

// ---- node-state properties -------------------------------------------------
// The node's properties (`node_properties`) and the container's own.

// The host's member-by-member clone makes a container by hand: `__new__`,
// then its root path, spec and flags. The path is the place a made node has;
// the copy module and the unpickler never write it, so a container given one
// by hand is constructed.
inline void path_written(ContainerFields &f)
{
    f.node.constructed = true;
}

template <ContainerFields &(*Of)(PyObject *)>
using Properties = nodes::node_properties::Properties<ContainerFields, Of,
                                                      nodes::node_properties::no_read_guard, path_written>;

using RefRole = nodes::node_properties::RefRole<ContainerFields>;
using FlagRole = nodes::node_properties::FlagRole<ContainerFields>;
using nodes::node_properties::closure;

// A spec bound by hand was not applied to the members, and is no change an
// undo log may take back.
inline constexpr RefRole VALUE_SPEC{[](ContainerFields &f) -> Ref & { return f.value_spec; },
                                    [](ContainerFields &f) {
                                        f.validated_for = nullptr;
                                        f.undo_stamp = 0;
                                    }};
inline constexpr RefRole ONCHANGE_CALLBACK{[](ContainerFields &f) -> Ref & { return f.onchange_callback; }};
inline constexpr FlagRole WRAP{[](ContainerFields &f) -> bool & { return f.wrap; }};
inline constexpr FlagRole SYM_MODE{[](ContainerFields &f) -> bool & { return f.sym_mode; }};

// ---- rebuilt by the copy module or the unpickler ------------------------------
// A container they rebuild is blank (made by `__new__` alone) until its
// members come in, and then constructed as `sym_clone` makes it: its spec,
// allow-partial, writability and wrap flags, the members passed through
// under the spec (a transform is not applied again), marked validated when
// the source was. Their own orders differ (the copy module sets the
// state before the members, the unpickler after), so the reduction hands the
// members over inside the state, as the slot-state attribute `_sym_rebuild`:
// both set it after the instance dict and before the class's own slot
// state, which may carry node state (a seal) the members must not meet.
// Its value is one flat tuple, so a level of the tree costs the pickler no
// more nesting than the members' own container: (root path, spec,
// allow_partial, accessor_writable, wrap, validated, members...), a
// dict's members as key, value, key, value...

// `__reduce_ex__`: object's reduction (protocol 2's at every protocol), its
// members (the list or dict items)
// moved into the slot state under `_sym_rebuild` with the node's binding and
// flags, and the path the class's own state carries, so the members take it
// as they come in. A class with its own `__setstate__`, or a reduction or
// state of another shape, keeps object's, and its copy stays blank. Holds a
// level of the recursion guard: the pickler and the copy module recurse
// through what it returns, one level of theirs per level of the tree.
Ref reduce_ex(PyObject *self, ContainerFields &f, PyObject *protocol);

template <ContainerFields &(*Of)(PyObject *)>
Ref reduce_ex_face(PyObject *self, PyObject *protocol)
{
    return reduce_ex(self, Of(self), protocol);
}

// Takes what `_sym_rebuild` carries through the class's native construction
// core `init` (not the class's `__init__`, which the copy module and the
// unpickler never call), with the members as positional source, passed
// through under a spec, and the rest as its keywords; without a spec a
// list's padded slot is given as the insertion of the missing value, as its
// `copy()` gives it.
Status take_rebuilt_members(PyObject *self, ContainerFields &f, PyObject *rebuild,
                            int (*init)(PyObject *, PyObject *, PyObject *));

template <ContainerFields &(*Of)(PyObject *), int (*Init)(PyObject *, PyObject *, PyObject *)>
int set_rebuilt_members(PyObject *self, PyObject *v, void *)
{
    if (v == nullptr) {
        return refuse_property_delete();
    }
    return guard_int([&] { return take_rebuilt_members(self, Of(self), v, Init); });
}

// A binding another thread's open operation holds is not earned yet (its
// members may not be checked, and it may be refused): `_value_spec` reads
// none and `_allow_partial` the flag from before it until it settles
// (`seen_spec`, `seen_partial`), as a copy takes them.
template <class Read>
PyObject *read_binding(ContainerFields &f, Read &&read)
{
    return guard([&]() -> Ref {
        SharedBorrow hold(f.borrow);
        if (hold.failed()) {
            return error;
        }
        return read(f);
    });
}

template <ContainerFields &(*Of)(PyObject *)>
PyObject *get_value_spec(PyObject *self, void *)
{
    return read_binding(Of(self), [](ContainerFields &f) { return Ref::borrow(none_if_null(seen_spec(f))); });
}

template <ContainerFields &(*Of)(PyObject *)>
PyObject *get_allow_partial(PyObject *self, void *)
{
    return read_binding(Of(self), [](ContainerFields &f) { return new_bool(seen_partial(f)); });
}

// The node's properties (`Props::node_getset`), `_allow_partial` read as
// `seen_partial` says.
template <class Props, ContainerFields &(*Of)(PyObject *)>
std::array<PyGetSetDef, 8> node_getset()
{
    std::array<PyGetSetDef, 8> getset = Props::node_getset();
    for (PyGetSetDef &d : getset) {
        if (std::string_view(d.name) == "_allow_partial") {
            d.get = get_allow_partial<Of>;
        }
    }
    return getset;
}

// The properties every container exposes after its node's.
template <class Props, ContainerFields &(*Of)(PyObject *), int (*Init)(PyObject *, PyObject *, PyObject *)>
std::array<PyGetSetDef, 5> own_properties()
{
    return {{
        {"_value_spec", get_value_spec<Of>, Props::set_ref, nullptr, closure(&VALUE_SPEC)},
        {"_onchange_callback", Props::get_ref, Props::set_ref, nullptr, closure(&ONCHANGE_CALLBACK)},
        {"_wrap", Props::get_flag, Props::set_flag, nullptr, closure(&WRAP)},
        {"sym_mode", Props::get_flag, nullptr, nullptr, closure(&SYM_MODE)},
        {"_sym_rebuild", nullptr, set_rebuilt_members<Of, Init>,
         "What the copy module or the unpickler construct a blank container from: its members, spec and "
         "flags (write-only).",
         nullptr},
    }};
}

// The type slots every container class has, its lifecycle `Lifecycle`
// (`Slots<...>`); the class adds its own and the terminator (`table`).
template <class Lifecycle>
std::array<PyType_Slot, 7> common_slots(const char *doc, PyMethodDef *methods, PyGetSetDef *getset)
{
    return {{
        {Py_tp_doc, const_cast<char *>(doc)},
        {Py_tp_new, reinterpret_cast<void *>(Lifecycle::tp_new)},
        {Py_tp_dealloc, reinterpret_cast<void *>(Lifecycle::dealloc)},
        {Py_tp_traverse, reinterpret_cast<void *>(Lifecycle::traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(Lifecycle::clear)},
        {Py_tp_methods, methods},
        {Py_tp_getset, getset},
    }};
}

}  // namespace container

}  // namespace norv::containers
