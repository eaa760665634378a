// The write path of SymDict: item assignment and deletion with their
// permission gates, the core write and its change record, member
// formalisation with the dict's own context, and the notification.
#include "core/none.hpp"
#include "core/args.hpp"
#include "core/names.hpp"
#include "core/truth.hpp"
#include "core/undo.hpp"
#include "containers/binding.hpp"
#include "core/write_back.hpp"
#include "nodes/container_bridge.hpp"
#include "nodes/markers.hpp"
#include "containers/adopt.hpp"
#include "containers/container_topology.hpp"
#include "containers/dict.hpp"
#include "containers/dict_faces.hpp"
#include "containers/store_window.hpp"
#include "containers/write.hpp"
#include "topology/keypath.hpp"
#include "typing/field/field_meta.hpp"
#include "typing/schema/schema.hpp"

namespace norv::containers {

namespace {

Status notify_if_changed(PyObject *self, Maybe<Ref> update)
{
    if (!update) {
        return error;
    }
    return *update ? write::notify_update(self, update->get()) : Status::ok;
}

// The field `schema` (none: schemaless) has for `key`: none without a
// schema, the KeyError of a key it does not allow.
Maybe<Ref> bound_field(PyObject *self, PyObject *schema, PyObject *key)
{
    if (schema == nullptr) {
        return Ref();
    }
    Ref field = typing::schema::call_get_field(schema, key);
    if (!field) {
        return error;
    }
    if (field.get() != Py_None) {
        return field;
    }
    Ref target = SymDict::owner(self);
    if (!target) {
        return error;
    }
    return SymDict::raise_decorated(
        self, PyExc_KeyError,
        Ref::steal(PyUnicode_FromFormat("Key %R is not allowed for %S.", key,
                                        reinterpret_cast<PyObject *>(Py_TYPE(target.get())))));
}

// Whether `dict` holds `value`: read in place, no code runs.
bool holds(PyObject *dict, PyObject *value) noexcept
{
    Py_ssize_t pos = 0;
    PyObject *k = nullptr, *v = nullptr;
    while (PyDict_Next(dict, &pos, &k, &v)) {
        if (v == value) {
            return true;
        }
    }
    return false;
}

// What adoption gave a value the dict then did not store leaves with it,
// unless the dict holds it (host code the store ran put it there).
Status take_back(PyObject *self, PyObject *adopted)
{
    return cleanup_keeping_error([&]() -> Status {
        if (holds(SymDict::storage(self), adopted)) {
            return Status::ok;
        }
        Ref parent = SymDict::_sym_parent_for_children(self);
        return parent ? write::leave_if_named(adopted, parent.get(), nodes::bridge::get().keypath_cls)
                      : Status::error;
    });
}

// The member read before host code ran that the store did not replace
// (other code replaced it meanwhile) leaves unless the dict holds it. Only a
// node that tells its parent without running code is judged: a foreign
// one's reads could start the same write again at every level.
Status leave_unless_held(PyObject *self, PyObject *node)
{
    Ref parent = SymDict::_sym_parent_for_children(self);
    if (!parent) {
        return error;
    }
    if (typing::funnel::is_scalar_value(node) || holds(SymDict::storage(self), node) ||
        !adopt::names_parent_in_place(node, parent.get())) {
        return Status::ok;
    }
    return write::leave_if_named(node, parent.get(), nodes::bridge::get().keypath_cls);
}

// Whether `dict` holds `child` under `key`: read in place, no code runs.
bool holds_at(PyObject *dict, PyObject *key, PyObject *child) noexcept
{
    Py_ssize_t pos = 0;
    PyObject *k = nullptr, *v = nullptr;
    while (PyDict_Next(dict, &pos, &k, &v)) {
        if (v == child) {
            return SymDict::same_key(k, key);
        }
    }
    return false;
}

// The dict's own path as it is now (None when it has none), read in place.
Ref path_now(PyObject *self)
{
    DictFields &f = SymDict::fields(self);
    SharedBorrow hold(f.borrow, OnConflict::Panic);
    return none_if_null(f.node.path);
}

// Whether the path `inner` lies at or under `outer` (both KeyPaths).
Maybe<bool> lies_under(PyObject *inner, PyObject *outer)
{
    if (!keypath::is_keypath(inner) || !keypath::is_keypath(outer)) {
        return false;
    }
    return keypath::starts_with(keypath::keys_of(inner), keypath::keys_of(outer));
}

// A child stored under `key` whose path formalisation built from `given` (the
// dict's path when it began): when the dict was re-pathed since, that walk
// may have passed the key before the child arrived, so the child takes the
// dict's path now. Only while, read right before its `sym_setpath`, it still
// names the dict's parent for children, sits at the key, and the dict's path
// is still the one it is given (a newer re-path walks again and covers it).
Status follow_path(PyObject *self, PyObject *key, PyObject *child, PyObject *given)
{
    if (path_now(self).get() == given) {
        return Status::ok;
    }
    Ref parent = SymDict::_sym_parent_for_children(self);
    if (!parent) {
        return error;
    }
    bool inside = false;
    return container_topology::follow_moved_path(
        child, parent.get(), given, [&] { return path_now(self); },
        [&](PyObject *now) -> Ref {
            // A dict now at or under its own child's path sits inside it: the
            // child holds it (a cycle the construction under way refuses), and
            // a re-path would walk around the loop.
            Ref child_now = attr<"sym_path">(child);
            const Maybe<bool> under = child_now ? lies_under(now, child_now.get()) : Maybe<bool>(error);
            if (!under) {
                return error;
            }
            inside = *under;
            return container_topology::build_child_path(key, now);
        },
        [&] { return !inside && holds_at(SymDict::storage(self), key, child); });
}

// A child stored into a dict that its seal's walk passed: sealed as the walk
// would have.
Status seal_stored(PyObject *child)
{
    const Maybe<bool> symbolic = nodes::markers::is_symbolic(child);
    if (!symbolic) {
        return error;
    }
    return !*symbolic || call_method(child, interned<"sym_seal">(), Py_True) ? Status::ok : Status::error;
}

bool constructing(PyObject *self)
{
    DictFields &f = SymDict::fields(self);
    SharedBorrow hold(f.borrow, OnConflict::Panic);
    return f.constructing;
}

// A key put back at the end of `dict` returns to `place` (its index when it
// was removed): the keys from there on move after it, in their order, each
// taken out and stored again with the same value.
Status back_in_place(PyObject *dict, PyObject *key, PyObject *place)
{
    const Py_ssize_t at = PyLong_AsSsize_t(place);
    Ref keys = Ref::steal(PyDict_Keys(dict));
    if (at < 0 || !keys) {
        return at < 0 && PyErr_Occurred() == nullptr ? Status::ok : Status(error);
    }
    for (Py_ssize_t i = at; i < PyList_GET_SIZE(keys.get()); ++i) {
        PyObject *k = PyList_GET_ITEM(keys.get(), i);
        if (k == key) {
            continue;
        }
        PyObject *v = nullptr;
        const int found = PyDict_Pop(dict, k, &v);
        Ref held = Ref::steal(v);
        if (found < 0 || (found > 0 && PyDict_SetItem(dict, k, held.get()) < 0)) {
            return error;
        }
    }
    return Status::ok;
}

// What taking back a write-back keeps of it, in a tuple (`written_back`): the
// key, what it replaced and what it stored, whether it stored (else it
// removed the key) and whether the key was there, the field its update named,
// and where a removed key stood.
namespace saved_at {
enum : Py_ssize_t { KEY, OLD, NOW, STORED_NOW, PRESENT, FIELD, PLACE };
}  // namespace saved_at

Ref written_back(PyObject *key, PyObject *old, PyObject *now, bool stored_now, bool present, PyObject *field,
                 Py_ssize_t place)
{
    return Ref::steal(Py_BuildValue("(OOOOOOn)", key, old, now, py_bool(stored_now), py_bool(present),
                                    none_if_null(field), place));
}

// The put-back of a reported write-back, reported as the write-back was:
// one update, from what the key held to what it holds again.
Status report_put_back(PyObject *self, PyObject *t)
{
    const nodes::bridge::ContainerBridge &br = nodes::bridge::get();
    PyObject *key = PyTuple_GET_ITEM(t, saved_at::KEY);
    PyObject *taken = PyTuple_GET_ITEM(t, saved_at::STORED_NOW) == Py_True
                          ? PyTuple_GET_ITEM(t, saved_at::NOW)
                          : br.missing_value;
    PyObject *back = PyTuple_GET_ITEM(t, saved_at::PRESENT) == Py_True ? PyTuple_GET_ITEM(t, saved_at::OLD)
                                                                       : br.missing_value;
    Ref target = SymDict::owner(self);
    Ref path = target ? keypath::child_key_path(key, SymDict::path_arg(self).get()) : Ref();
    if (!path) {
        return error;
    }
    PyObject *args[] = {path.get(), target.get(), PyTuple_GET_ITEM(t, saved_at::FIELD), taken, back};
    return write::notify_one(self, Ref::steal(PyObject_Vectorcall(br.field_update_cls, args, 5, nullptr)));
}

// Takes back an entry an apply wrote back (`saved`: `written_back`) when the
// operation is refused: only while the key holds the very value stored (is
// still absent, for a removal). A node goes back only when it names no parent
// now (the write detached it; one Python code placed elsewhere since stays
// there, and the key keeps what it holds); into a sealed dict, only a value
// that is no node. The value taken out leaves the dict as a replaced member
// does. A put-back is `reported` when the write-back was: a slot that keeps
// what it has reports nothing.
void restore_written_back(PyObject *self, Ref saved, bool reported, undo::Stamp)
{
    PyObject *t = saved.get();
    PyObject *key = PyTuple_GET_ITEM(t, saved_at::KEY);
    PyObject *old = PyTuple_GET_ITEM(t, saved_at::OLD);
    PyObject *now = PyTuple_GET_ITEM(t, saved_at::NOW);
    const bool stored_now = PyTuple_GET_ITEM(t, saved_at::STORED_NOW) == Py_True;
    const bool present = PyTuple_GET_ITEM(t, saved_at::PRESENT) == Py_True;
    PyObject *dict = SymDict::storage(self);
    const nodes::bridge::ContainerBridge &br = nodes::bridge::get();
    // What adoption, a key's own code and leaving run is operations of its
    // own, never this one's.
    undo::Fence fence;
    const Status done = [&]() -> Status {
        Maybe<bool> aware = !present || typing::funnel::is_scalar_value(old)
                                ? Maybe<bool>(false)
                                : nodes::markers::is_topology_aware(old);
        Ref parent = SymDict::_sym_parent_for_children(self);
        if (!aware || !parent) {
            return error;
        }
        if (*aware) {
            if (parent.get() == Py_None || !adopt::free_in_place(old) ||
                write::is_sealed(SymDict::fields(self))) {
                return Status::ok;
            }
            Ref adopted = container::relocate(self, SymDict::fields(self), parent.get(), key, old, nullptr);
            if (!adopted) {
                return error;
            }
            if (adopted.get() != old) {
                return take_back(self, adopted.get());
            }
        }
        // From reading what the key holds through the store, only the key's
        // own code runs, and no other thread's store of this dict.
        store_window::Open open(SymDict::fields(self).window, key, true);
        // A failure keeps its error while the node adopted leaves again.
        auto refused = [&] { return *aware ? take_back(self, old) : Status(error); };
        if (open.failed()) {
            return refused();
        }
        bool held = false;
        Ref current = write::stored_or(dict, key, br.missing_value, &held);
        if (!current) {
            open.close();
            return refused();
        }
        if (held != stored_now || (held && current.get() != now) ||
            (*aware && (!adopt::names_parent_in_place(old, parent.get()) || holds(dict, old)))) {
            open.close();
            return *aware ? take_back(self, old) : Status::ok;
        }
        // `saved` keeps the displaced value alive: no finalizer runs here.
        const int stored = present ? PyDict_SetItem(dict, key, old) : PyDict_DelItem(dict, key);
        if (stored < 0 ||
            (!stored_now && failed(back_in_place(dict, key, PyTuple_GET_ITEM(t, saved_at::PLACE))))) {
            open.close();
            return refused();
        }
        open.close();
        if (stored_now && failed(leave_unless_held(self, now)) && failed(discard_ordinary_error())) {
            return error;
        }
        return reported ? report_put_back(self, t) : Status::ok;
    }();
    if (failed(done)) {
        (void)discard_ordinary_error();
    }
}

// The gates of item assignment and deletion, read on entry and again at the store.
const write::Gates ASSIGN_GATES{
    {SymDict::SEALED_WRITE, true},
    {"Cannot modify Dict field by attribute or key while accessor_writable is set to False. Use "
     "'sym_rebind' method instead.",
     true}};
const write::Gates REMOVE_GATES{
    {"Cannot del item from a sealed Dict.", false},
    {"Cannot del Dict field by attribute or key while accessor_writable is set to False. Use "
     "'sym_rebind' method instead.",
     true}};

Status assign(PyObject *self, PyObject *key, PyObject *value)
{
    // A converted member written back while construction binds the spec.
    if (constructing(self)) {
        return SymDict::_set_item_without_permission_check(self, key, value) ? Status::ok : Status::error;
    }
    if (failed(
            write::check_writable(SymDict::fields(self), ASSIGN_GATES.sealed, ASSIGN_GATES.not_writable))) {
        return error;
    }
    return notify_if_changed(self, SymDict::set_item_gated(self, key, value, &ASSIGN_GATES));
}

Status remove(PyObject *self, PyObject *key)
{
    if (failed(
            write::check_writable(SymDict::fields(self), REMOVE_GATES.sealed, REMOVE_GATES.not_writable))) {
        return error;
    }
    Maybe<bool> stored = predicate(PyDict_Contains(self, key));
    if (!stored) {
        return error;
    }
    if (!*stored) {
        return SymDict::raise_decorated(
            self, PyExc_KeyError, Ref::steal(PyUnicode_FromFormat("Key does not exist in Dict: %R.", key)));
    }
    Maybe<Ref> update = SymDict::set_item_gated(self, key, nodes::bridge::get().missing_value, &REMOVE_GATES);
    if (update && !*update) {
        // Gone since the presence test (another thread removed it while the
        // key's code ran): the removal that found it came first.
        return SymDict::raise_decorated(
            self, PyExc_KeyError, Ref::steal(PyUnicode_FromFormat("Key does not exist in Dict: %R.", key)));
    }
    return notify_if_changed(self, std::move(update));
}

const Signature SET_ITEM_SIG{
    "_set_item_without_permission_check", {arg("key"), arg("value")}, {.method = true}};
const Signature FORMALIZED_SIG{
    "_formalized_value", {arg("name"), arg("field"), arg("value"), opt("seen")}, {.method = true}};

}  // namespace

Ref SymDict::error_message(PyObject *self, PyObject *text)
{
    return write::error_message(fields(self), text);
}

Error SymDict::raise_decorated(PyObject *self, PyObject *exc, Ref text)
{
    return write::raise_decorated(fields(self), exc, std::move(text));
}

Error SymDict::refuse_key(PyObject *self, PyObject *key)
{
    return raise_decorated(
        self, PyExc_KeyError,
        Ref::steal(PyUnicode_FromFormat("Key must be string or int type. Encountered %R.", key)));
}

Ref SymDict::owner(PyObject *self)
{
    Ref parent, path;
    {
        DictFields &f = fields(self);
        SharedBorrow hold(f.borrow, OnConflict::Panic);
        parent = Ref::borrow(f.node.parent.get());
        path = none_if_null(f.node.path);
    }
    if (!parent) {
        return Ref::borrow(self);
    }
    Ref parent_path = attr<"sym_path">(parent.get());
    Maybe<bool> same = parent_path ? eq_truth(parent_path.get(), path.get()) : Maybe<bool>(error);
    if (!same) {
        return error;
    }
    return *same ? std::move(parent) : Ref::borrow(self);
}

Ref SymDict::_formalized_value(PyObject *self, PyObject *key, PyObject *field, PyObject *value,
                               PyObject *seen, write::Taken *taken)
{
    FormalizeCtx ctx = container::formalize_ctx(self, fields(self), _sym_parent_for_children(self), true);
    ctx.taken = taken;
    return formalize_field(key, field, value, ctx, seen);
}

Maybe<Ref> SymDict::_set_item_without_permission_check(PyObject *self, PyObject *key, PyObject *value)
{
    return set_item_gated(self, key, value, nullptr);
}

Maybe<Ref> SymDict::set_item_gated(PyObject *self, PyObject *key, PyObject *value, const write::Gates *gates)
{
    if (!PyLong_Check(key) && !PyUnicode_Check(key)) {
        return refuse_key(self, key);
    }
    const nodes::bridge::ContainerBridge &br = nodes::bridge::get();
    PyObject *dict = storage(self);
    // Another thread's binding of the dict, open when the write begins or at
    // its store, makes it a second writer: it is refused.
    if (failed(binding::check_not_held_elsewhere(fields(self), KIND))) {
        return error;
    }
    // Taken before `old` is read: while no other code stored into the dict,
    // the store replaces `old`.
    const std::optional<std::uint64_t> watched = dict_stamp(dict);
    bool old_present = false;
    Ref old = write::stored_or(dict, key, br.missing_value, &old_present);
    if (!old) {
        return error;
    }
    // A dict made by `__new__` alone, not constructed yet: the copy module
    // and the unpickler fill one by item assignment from a reduction that
    // gives the members as items (a class's own `__setstate__` or
    // `__reduce__`), and a partial dict's missing members must come through.
    const bool blank = !container::constructed(fields(self));
    if (old.get() == value) {
        // An absent key reads as the missing value.
        const Maybe<bool> present = blank ? predicate(PyDict_Contains(dict, key)) : Maybe<bool>(true);
        if (!present) {
            return error;
        }
        if (*present) {
            return Ref();
        }
    }
    // Held: a spec freed meanwhile must not pass for one made at its address.
    Ref read_under = container::bound_spec(fields(self));
    Maybe<Ref> schema = schema_of(self);
    Maybe<Ref> bound = schema ? bound_field(self, schema->get(), key) : Maybe<Ref>(error);
    if (!bound) {
        return error;
    }
    Ref field = std::move(*bound);
    Maybe<bool> missing = eq_truth(br.missing_value, value);
    if (!missing) {
        return error;
    }
    bool nonconst = false;
    if (field) {
        Ref key_spec = attr<"key">(field.get());
        Maybe<bool> is_nonconst =
            key_spec ? is_instance(key_spec.get(), br.nonconst_key_cls) : Maybe<bool>(error);
        if (!is_nonconst) {
            return error;
        }
        nonconst = *is_nonconst;
    }
    Ref now;
    // The apply's write-back whose store this write made, if it made one.
    const write_back::Named *stored_back = nullptr;
    if (*missing && (!*schema || nonconst) && !blank) {
        // Host code ran since `old` was read: what goes is what the key holds
        // at the removal, taken out in one step with no Python code before
        // it, detached and reported. Another thread's store or removal of
        // this dict is refused until the removal is done.
        store_window::Open open(fields(self).window, key, false);
        if (open.failed()) {
            return error;
        }
        if (gates != nullptr) {
            if (const write::Refusal *refused = write::refusal_at_store(fields(self), *gates)) {
                open.close();
                return write::refuse_store(fields(self), *refused);
            }
        }
        // An apply's write-back of a missing value: where the key stood, for
        // a refusal to put it back there. Read with no Python code.
        const write_back::Named *named = write_back::named(self, key, 0, value);
        Py_ssize_t place = 0;
        if (named != nullptr) {
            Py_ssize_t pos = 0;
            PyObject *k = nullptr;
            while (PyDict_Next(dict, &pos, &k, nullptr) && !SymDict::same_key(k, key)) {
                ++place;
            }
        }
        PyObject *popped = nullptr;
        const int present = PyDict_Pop(dict, key, &popped);
        Ref removed = Ref::steal(popped);
        if (present <= 0) {
            open.close();
            return present < 0 ? Maybe<Ref>(error) : Maybe<Ref>(Ref());
        }
        // The key's own hashing or equality is Python code, which may have
        // sealed the dict before the removal: the member goes back.
        if (gates != nullptr) {
            if (const write::Refusal *refused = write::refusal_at_store(fields(self), *gates)) {
                if (PyDict_SetItem(dict, key, removed.get()) < 0) {
                    return error;
                }
                open.close();
                return write::refuse_store(fields(self), *refused);
            }
        }
        open.close();
        if (write::detach_removed(dict, key, removed.get(), br.keypath_cls) != write::Replaced::Done) {
            return error;
        }
        // The apply logs how to put the key back.
        if (named != nullptr) {
            Ref saved = written_back(key, removed.get(), value, false, true, field.get(), place);
            if (!saved) {
                return error;
            }
            if (write_back::record_store(*named, std::move(saved), restore_written_back)) {
                stored_back = named;
            }
        }
        old = std::move(removed);
        now = Ref::borrow(br.missing_value);
    }
    else {
        // An entry that an apply of the dict's own schema validated, written
        // back: adopted, not validated again.
        const write_back::Named *named = write_back::named(self, key, 0, value);
        bool validated = named != nullptr && container::takes_validated(fields(self), *named, value,
                                                                        container::BoundAs::DictSchema);
        // A store refused after the value was formalised (the key's own
        // hashing or equality, a displaced child that refuses to leave)
        // takes back what the formalisation bound and what adoption gave the
        // value, as the list's write does.
        undo::Scope undo;
        // The free values adopted, let go again with their former parent and
        // path when a gate refuses the store; and the dict's path the
        // formalisation builds the child's from.
        write::Taken taken;
        Ref given_path;
        bool reformalised = false;
        for (;;) {
            given_path = path_now(self);
            now = !validated ? _formalized_value(self, key, field.get(), value, nullptr, &taken)
                  : typing::funnel::is_scalar_value(value)
                      ? Ref::borrow(value)
                      : container::relocate(self, fields(self), _sym_parent_for_children(self).get(), key,
                                            value, nullptr, std::nullopt, &taken);
            if (!now) {
                return error;
            }
            // Host code ran since the binding was read: an entry validated
            // against another schema than the one now bound is validated
            // again, and so is one formalised under a binding that changed
            // (once: a change of this thread's own code). A binding another
            // thread began meanwhile refuses the write.
            const bool elsewhere = container::bound_elsewhere(fields(self));
            const bool kept = validated ? container::takes_validated(fields(self), *named, value,
                                                                     container::BoundAs::DictSchema)
                                        : container::bound_spec(fields(self)).get() == read_under.get();
            if (kept && !elsewhere) {
                break;
            }
            if (elsewhere) {
                if (now.get() != old.get() && !typing::funnel::is_scalar_value(now.get()) &&
                    failed(take_back(self, now.get()))) {
                    undo.refuse();
                    return error;
                }
                undo.refuse();
                return binding::refuse_held_elsewhere(KIND);
            }
            if (!validated && reformalised) {
                // This thread's own code rebound the dict again: the value
                // cannot be judged against a binding that keeps changing.
                if (now.get() != old.get() && !typing::funnel::is_scalar_value(now.get())) {
                    (void)take_back(self, now.get());
                }
                undo.refuse();
                return raise(PyExc_RuntimeError, "dict modified during the write");
            }
            if (now.get() != old.get() && !typing::funnel::is_scalar_value(now.get()) &&
                failed(take_back(self, now.get()))) {
                return error;
            }
            if (!validated) {
                undo.refuse();
                reformalised = true;
            }
            read_under = container::bound_spec(fields(self));
            // Validated again against the field the dict's binding now names.
            Maybe<Ref> now_schema = schema_of(self);
            Maybe<Ref> now_field = now_schema ? bound_field(self, now_schema->get(), key) : Maybe<Ref>(error);
            if (!now_field) {
                return error;
            }
            field = std::move(*now_field);
            validated = false;
        }
        // What this write adopted leaves again, as it came, when nothing of
        // it is stored.
        auto give_back = [&](PyObject *held) {
            if (now.get() != held && !typing::funnel::is_scalar_value(now.get())) {
                (void)take_back(self, now.get());
            }
            undo.refuse();
        };
        // From reading what the key holds through the store, whose key code
        // may run Python code, another thread's store or removal of this
        // dict is refused: what the store displaces is what it read.
        store_window::Open open(fields(self).window, key, true);
        if (open.failed()) {
            give_back(old.get());
            return error;
        }
        // Host code ran since `old` was read (a hook, another thread): the
        // store replaces what the dict holds at the store, read with no
        // Python code before it but the key's own.
        bool current_present = old_present;
        Ref current = same_stamp(watched, dict_stamp(dict))
                          ? Ref::borrow(old.get())
                          : write::stored_or(dict, key, br.missing_value, &current_present);
        if (!current) {
            open.close();
            give_back(old.get());
            return error;
        }
        // A node sealed meanwhile takes no store: what this write adopted
        // leaves again, as it came.
        auto refuse = [&](const write::Refusal &refused) {
            open.close();
            (void)write::refuse_store(fields(self), refused);
            (void)taken.settle(Status::error, [&] { return br.keypath_cls; });
            give_back(current.get());
            return error;
        };
        if (gates != nullptr) {
            if (const write::Refusal *refused = write::refusal_at_store(fields(self), *gates)) {
                return refuse(*refused);
            }
        }
        if (PyDict_SetItem(dict, key, now.get()) < 0) {
            open.close();
            give_back(current.get());
            return error;
        }
        // The key's own code in that store, or another thread's seal that
        // landed while it ran, may have sealed the dict: the slot takes back
        // what it held, and the store is refused.
        if (gates != nullptr && !store_window::plain_key(key)) {
            if (const write::Refusal *refused = write::refusal_at_store(fields(self), *gates)) {
                if ((current_present ? PyDict_SetItem(dict, key, current.get())
                                     : PyDict_DelItem(dict, key)) == 0) {
                    return refuse(*refused);
                }
                // The store stands, before the seal whose walk passed it.
                open.close();
                (void)cleanup_keeping_error([&]() -> Status {
                    return failed(seal_stored(now.get())) ||
                                   (now.get() != current.get() &&
                                    write::detach_removed(dict, key, current.get(), br.keypath_cls) !=
                                        write::Replaced::Done)
                               ? Status::error
                               : Status::ok;
                });
                return error;
            }
        }
        open.close();
        // Formalisation may hand back the stored child itself (re-adopted in
        // place): it stays attached.
        switch (now.get() == current.get()
                    ? write::Replaced::Done
                    : write::detach_removed(dict, key, current.get(), br.keypath_cls)) {
            case write::Replaced::Done:
                break;
            case write::Replaced::Refused:
                give_back(current.get());
                return error;
            case write::Replaced::Stored:
                return error;
        }
        // An apply's write-back: the apply logs how to take it back.
        if (named != nullptr && now.get() != current.get()) {
            Ref saved = written_back(key, current.get(), now.get(), true, current_present, field.get(), 0);
            if (!saved) {
                return error;
            }
            if (write_back::record_store(*named, std::move(saved), restore_written_back)) {
                stored_back = named;
            }
        }
        if (current.get() != old.get() && failed(leave_unless_held(self, old.get()))) {
            return error;
        }
        if (failed(follow_path(self, key, now.get(), given_path.get()))) {
            return error;
        }
        old = std::move(current);
    }
    Ref target = owner(self);
    Ref path = target ? keypath::child_key_path(key, path_arg(self).get()) : Ref();
    if (!path) {
        return error;
    }
    PyObject *args[] = {path.get(), target.get(), none_if_null(field.get()), old.get(), now.get()};
    Ref update = Ref::steal(PyObject_Vectorcall(br.field_update_cls, args, 5, nullptr));
    if (update && stored_back != nullptr) {
        write_back::record_update(*stored_back, update.get());
    }
    return some(std::move(update));
}

namespace dict_faces {

int ass_subscript(PyObject *self, PyObject *key, PyObject *value)
{
    return guard_int([&] { return value != nullptr ? assign(self, key, value) : remove(self, key); });
}

Ref set_item_without_permission_check(PyObject *self, FastArgs a)
{
    Bound b;
    if (failed(SET_ITEM_SIG.bind(a, b))) {
        return error;
    }
    Maybe<Ref> update = SymDict::_set_item_without_permission_check(self, b[0], b[1]);
    if (!update) {
        return error;
    }
    if (!*update) {
        return none();
    }
    // An apply writes a member back through the dict's item assignment: one
    // the host wrote in Python over this seam, which reports the update it
    // returns as the native one reports it (outside the dict's own
    // construction, under the notification rule). The put-back follows.
    if (const write_back::Named *named = write_back::made_by(self, update->get());
        named != nullptr && !constructing(self)) {
        const Maybe<bool> sent = write::reports(update->get());
        if (!sent && failed(discard_ordinary_error())) {
            return error;
        }
        if (sent && *sent) {
            write_back::note_reported(*named);
        }
    }
    return std::move(*update);
}

Ref formalized_value(PyObject *self, FastArgs a)
{
    Bound b;
    if (failed(FORMALIZED_SIG.bind(a, b))) {
        return error;
    }
    Maybe<PyObject *> seen = container::seen_arg(b[3]);
    if (!seen) {
        return error;
    }
    return SymDict::_formalized_value(self, b[0], b.null_if_none(1), b[2], *seen);
}

}  // namespace dict_faces

}  // namespace norv::containers
