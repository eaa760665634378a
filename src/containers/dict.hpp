// SymDict: the native base of the host's symbolic dict class. A `dict`
// subclass whose members are the dict's own entries (read and written only
// with the interpreter's dict functions, never through methods a host
// subclass may override), carrying its native fields after the dict header.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>

#include "core/error.hpp"
#include "core/ref.hpp"
#include "containers/binding.hpp"
#include "containers/container.hpp"
#include "containers/formalize.hpp"
#include "containers/store_window.hpp"

namespace norv::containers {

namespace adopt {
class ConstructionScreen;
class FillScreen;
}  // namespace adopt
namespace write {
class Leavers;
struct Gates;
}  // namespace write

struct DictFields : ContainerFields {
    // The attribute container of a symbolic object or record: its children
    // take the dict's parent (the object), not the dict, as their parent.
    bool as_object_attributes_container = false;
    // Set while construction binds its spec: the spec's `apply` writes the
    // converted members back through item assignment, which then passes no
    // permission gate and notifies nobody, as the rest of construction.
    bool constructing = false;
    // Which thread is between reading what a key holds and the end of the
    // store or removal whose key code may run Python code there.
    StoreWindow window;
};

struct SymDictObject {
    PyDictObject dict;
    DictFields fields;
};

struct SymDict {
    // How construction takes its members in: validated (formalised, then the
    // spec applied), passed through (only adopted) or verbatim (stored as
    // they are); the last two bind the spec without applying it.
    enum class ConstructMode : std::uint8_t { Validate = 0, PassThrough = 1, Verbatim = 2 };

    // Optional objects are nullptr when absent (borrowed from the caller).
    struct ConstructOptions {
        PyObject *onchange_callback = nullptr;
        PyObject *root_path = nullptr;  // absent: the bridge's shared empty path
        // The clone check's owner when passing through, whose own members at
        // their keys the given ones are; absent: the dict.
        PyObject *owner = nullptr;
        ConstructMode mode = ConstructMode::Validate;
        bool allow_partial = false;
        bool sealed = false;
        bool accessor_writable = true;
        bool as_object_attributes_container = false;
        bool wrap = true;
        bool sym_mode = true;
    };

    // The class (created on first use); NULL with the error set when
    // creating it failed.
    static PyTypeObject *type();

    // An instance of the class or of a subclass. False before the class exists.
    static bool check(PyObject *o) noexcept;

    // What binding a spec to a dict means: a `Dict` spec, dict messages.
    static const binding::Kind KIND;

    // What refuses a write into a sealed dict through its item assignment
    // (decorated with the path): a binding's write-back and the answer of
    // its spec's transform meet it too.
    static constexpr const char *SEALED_WRITE = "Cannot modify field of a sealed Dict.";

    static DictFields &fields(PyObject *self) noexcept
    {
        return reinterpret_cast<SymDictObject *>(self)->fields;
    }

    // ---- construction and spec binding -----------------------------------------

    // Fills the dict from `normalized` (a dict of the members in their final
    // order) and resets its node state; sealing and accessor-writability take
    // effect only once every member is in. Existing members stay (merged).
    static Status construct_into(PyObject *self, PyObject *normalized, PyObject *value_spec,
                                 const ConstructOptions &options);

    // The members and the tail of `construct_into`, once the node is reset.
    // Each store hands what it displaces to `leavers`, each free value adopted
    // goes to `taken`; `screens`: the node may sit in a tree, so its members
    // are screened for a cycle.
    static Status fill_members(PyObject *self, PyObject *normalized, PyObject *value_spec,
                               const ConstructOptions &options, write::Leavers &leavers, write::Taken &taken,
                               bool screens);

    // A construction's store of `value` under `key` (empty: the error of
    // making it), checked right before it with no Python code between: the
    // dict is still bound to `found`, what the construction found bound when
    // it began (`binding::check_construction_binding`).
    // What it displaces goes to `leavers`; a value refused there leaves the
    // dict with them when the construction ends, or at once without them
    // (the one-pass routes' Python faces).
    static Status construction_store(PyObject *self, PyObject *key, const Ref &value, PyObject *found,
                                     write::Leavers *leavers);

    // Binds (None: unbinds) a Dict spec for a construction; the spec's `apply`
    // on the dict binds itself through `custom_apply` and validates the
    // members. A refusal keeps the dict bound. Returns the dict.
    static Ref use_value_spec(PyObject *self, PyObject *value_spec, bool allow_partial);

    // Makes the items of `answer` (a dict) the dict's own, in its order, each
    // adopted under its key; the members left out leave the dict. What a
    // binding stores when its spec answered another dict. A sealed dict
    // takes only an answer that holds its own members in its order (nothing
    // to rewrite) and refuses any other as its item assignment does, on
    // entry and again right before the store.
    static Status take_answer(PyObject *self, PyObject *answer);

    // The thread's allow-partial scope when forced, else the node's flag.
    static bool accepts_partial(PyObject *self);

    // Binds `value_spec` without applying it.
    static void bind_unapplied(PyObject *self, PyObject *value_spec);

    // The one-pass constructions of a validating construction with a spec:
    // true when the route took `normalized` (members stored, the spec bound
    // without being applied), false when the input is not of its shape or
    // the dict already holds members (nothing written), or an error. The
    // fused route takes an all-scalar input that covers an all-constant
    // native schema exactly and writes only once every member passed the
    // funnel; the single pass formalises each member with its field, then
    // the fields left out from the missing value, after refusing extra keys.
    // `seen` may be nullptr. Within a construction, the single pass screens
    // each member once its field validated it (`screen`) and records the free
    // values it adopts (`taken`), and both hand what their stores displace to
    // `leavers`; their Python faces pass none of them.
    static Maybe<bool> try_fused_schemaful_construct(PyObject *self, PyObject *value_spec,
                                                     PyObject *normalized, write::Leavers *leavers = nullptr);
    static Maybe<bool> try_single_pass_schemaful_construct(PyObject *self, PyObject *value_spec,
                                                           PyObject *normalized, PyObject *seen,
                                                           adopt::ConstructionScreen *screen = nullptr,
                                                           write::Leavers *leavers = nullptr,
                                                           write::Taken *taken = nullptr);

    // `cls.__new__(cls)`, which must make a SymDict (else the cast TypeError).
    static Ref new_blank(PyObject *cls);

    // An object's attribute container: a new instance of the object bridge's
    // `dict_cls` (whose installation the caller checks) constructed from
    // `normalized`, its members stored as they are (`verbatim`) or adopted
    // with `owner` (optional) as the clone check's owner, which holds them at
    // their keys (`adopt::relocate_held_member`); accessor-writable,
    // wrapping, marked as an attributes container. `value_spec` and
    // `root_path` are optional.
    static Ref build_object_attrs(PyObject *normalized, PyObject *value_spec, bool allow_partial, bool sealed,
                                  bool sym_mode, PyObject *root_path, bool verbatim, PyObject *owner);

    // A validated plain dict as a new node of `cls` bound to `value_spec`,
    // its symbolic members adopted once `screen` (may be nullptr) passed
    // every one of them; `parent` may be nullptr. No `__init__` runs and
    // nothing is validated again.
    static Ref build_wrap_node(PyObject *cls, PyObject *value, PyObject *value_spec, bool allow_partial,
                               PyObject *root_path, PyObject *parent,
                               const adopt::FillScreen *screen = nullptr);

    // ---- reads --------------------------------------------------------------

    // The instance itself, as its dict storage.
    static PyObject *storage(PyObject *self);

    // Whether `key` is stored: what `sym_hasattr` answers. The lookup runs the
    // key's hashing and comparison.
    static Maybe<bool> holds(PyObject *self, PyObject *key);

    // Whether `a` and `b` are one member key, decided by the interpreter's own
    // str and int equality with no Python code (a subclass's override unheard).
    static bool same_key(PyObject *a, PyObject *b) noexcept;

    // The bound spec's `schema`, read through Python; empty when no spec is
    // bound (or another thread's binding is open: `container::bound_spec`)
    // or the spec has none.
    static Maybe<Ref> schema_of(PyObject *self);

    // The stored keys in schema order: the schema's constant keys that are
    // stored, in field order, then every other stored key in storage order.
    static Ref schema_ordered_keys(PyObject *self, PyObject *schema);

    // An iterator over a snapshot of (key, raw member) pairs, in schema order
    // when a schema is bound, else in storage order.
    static Ref sym_items(PyObject *self);

    // The node's path, None when absent.
    static Ref path_arg(PyObject *self);

    // ---- topology -----------------------------------------------------------

    // The parent adopted children receive: the dict, or for an object's
    // attribute container, the dict's own parent (None while unattached).
    static Ref _sym_parent_for_children(PyObject *self);

    // Seals (or unseals) the symbolic children, then the dict; nothing when
    // the dict is already in that state. Returns the dict.
    static Ref sym_seal(PyObject *self, bool is_seal);

    // Gives every child in the tree its path under `new_path`, in schema order.
    static Status _update_children_paths(PyObject *self, PyObject *new_path);

    // Adoption of `value` under `key` with the dict's own context.
    static Ref _relocate_if_symbolic(PyObject *self, PyObject *key, PyObject *value, PyObject *seen);

    // ---- writes ---------------------------------------------------------------

    // The host's decoration of `text` with the dict's path.
    static Ref error_message(PyObject *self, PyObject *text);

    // Raises `exc` with `text` (null: its error is raised) decorated by the host.
    static Error raise_decorated(PyObject *self, PyObject *exc, Ref text);

    // Members are keyed by ints and strs (bools and subclasses included);
    // any other key raises the decorated KeyError.
    static Error refuse_key(PyObject *self, PyObject *key);

    // The target of the dict's change records: the parent whose path is the
    // dict's own (the object whose attributes the dict holds), else the dict.
    static Ref owner(PyObject *self);

    // The write itself, with no permission check and no notification: the
    // change record, or empty when nothing changed.
    static Maybe<Ref> _set_item_without_permission_check(PyObject *self, PyObject *key, PyObject *value);

    // The same for a write whose entry passed `gates` (nullptr: none), read
    // again right before the store and the removal: a gate that refuses then
    // refuses the write with the entry's error, and what the write adopted
    // leaves again with its former parent and path.
    static Maybe<Ref> set_item_gated(PyObject *self, PyObject *key, PyObject *value,
                                     const write::Gates *gates);

    // `formalize_field` with the dict's own context; `field` and `seen` may
    // be nullptr, and so may a construction's `taken` (`adopt::relocate_if_symbolic`).
    static Ref _formalized_value(PyObject *self, PyObject *key, PyObject *field, PyObject *value,
                                 PyObject *seen, write::Taken *taken = nullptr);

    // ---- formalisation --------------------------------------------------------

    // The member stored for `value` under `key` (a dict key or a list index):
    // a scalar unchanged unless `field` (may be nullptr) validates it and
    // cannot take it as it is; any other value wrapped by the host, replaced
    // by the field's default when missing (as `ctx` says), validated by the
    // field and adopted under `ctx.owner`. `seen` is a set or nullptr;
    // `replaced` as `adopt::relocate_if_symbolic` takes it. A construction's
    // `screen` (may be nullptr) checks the validated value before its
    // adoption. Shared by every container.
    static Ref formalize_field(PyObject *key, PyObject *field, PyObject *value, const FormalizeCtx &ctx,
                               PyObject *seen, std::optional<PyObject *> replaced = std::nullopt,
                               adopt::ConstructionScreen *screen = nullptr);

    // `formalize_field` short of adoption: what a write that stores several
    // values checks for all of them first, adopting each only as it stores it.
    // A value held elsewhere is cloned before the field's apply runs
    // (`adopt::clone_if_held`, with `seen`, `replaced` and `screen`), and
    // `fresh` (may be nullptr) receives that clone.
    static Ref validate_field(PyObject *key, PyObject *field, PyObject *value, const FormalizeCtx &ctx,
                              PyObject *seen = nullptr, std::optional<PyObject *> replaced = std::nullopt,
                              adopt::ConstructionScreen *screen = nullptr, Ref *fresh = nullptr);
};

}  // namespace norv::containers
