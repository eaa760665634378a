#include "containers/container.hpp"

#include <utility>

#include "core/dict_stamp.hpp"
#include "core/names.hpp"
#include "core/undo.hpp"
#include "core/recursion.hpp"
#include "core/reduce.hpp"
#include "scopes/flags.hpp"
#include "containers/adopt.hpp"
#include "containers/binding.hpp"
#include "containers/copy_session.hpp"
#include "containers/dict.hpp"
#include "containers/list.hpp"
#include "nodes/container_bridge.hpp"
#include "typing/field/field_meta.hpp"
#include "typing/value_specs/base.hpp"

namespace norv::containers::container {

Ref path_arg(ContainerFields &f)
{
    SharedBorrow hold(f.borrow, OnConflict::Panic);
    return none_if_null(f.node.path);
}

Ref bound_spec(ContainerFields &f)
{
    SharedBorrow hold(f.borrow, OnConflict::Panic);
    return Ref::borrow(seen_spec(f));
}

SpecState spec_state(ContainerFields &f)
{
    SharedBorrow hold(f.borrow, OnConflict::Panic);
    if (!binding_earned(f)) [[unlikely]] {
        return SpecState{Ref(), seen_partial(f), false, f.wrap};
    }
    return SpecState{Ref::borrow(f.value_spec.get()), f.node.allow_partial,
                     f.value_spec && f.validated_for == f.value_spec.get(), f.wrap};
}

void mark_validated(ContainerFields &f, PyObject *spec)
{
    ExclusiveBorrow hold(f.borrow, OnConflict::Panic);
    if (spec != nullptr && f.value_spec.get() == spec) {
        f.validated_for = spec;
    }
}

bool members_answer(PyObject *elements, PyObject *spec, bool allow_partial)
{
    // The element spec, read in place from a native `List` spec.
    PyObject *element = nullptr;
    if (spec != nullptr && typing::base::is_spec(spec)) {
        const typing::SpecObject *object = typing::base::as_spec(spec);
        const typing::ListKind *kind = object->engine != nullptr && !object->borrow.is_exclusive()
                                           ? object->engine->kind.get<typing::ListKind>()
                                           : nullptr;
        element = kind != nullptr ? kind->element_spec.get() : nullptr;
    }
    bool any = false;
    PyObject *candidates = nullptr;
    if (element != nullptr && typing::base::is_spec(element)) {
        const typing::SpecObject *object = typing::base::as_spec(element);
        if (object->engine != nullptr && !object->borrow.is_exclusive()) {
            any = object->engine->tag() == typing::Tag::Any;
            if (const typing::UnionKind *u = object->engine->kind.get<typing::UnionKind>()) {
                candidates = u->candidates.get();
            }
        }
    }
    const Py_ssize_t n = PyList_GET_SIZE(elements);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *member = PyList_GET_ITEM(elements, i);
        if (typing::funnel::is_scalar_value(member)) [[likely]] {
            continue;
        }
        const bool dict = SymDict::check(member);
        if ((!dict && !SymList::check(member)) || any) {
            continue;
        }
        if (element == nullptr) {
            return false;
        }
        const SpecState state = spec_state(dict ? SymDict::fields(member) : SymList::fields(member));
        if (!state.spec || (state.allow_partial && !allow_partial)) {
            return false;
        }
        if (state.spec.get() == element) {
            continue;
        }
        bool candidate = false;
        if (candidates != nullptr && PyList_Check(candidates)) {
            for (Py_ssize_t c = 0; c < PyList_GET_SIZE(candidates) && !candidate; ++c) {
                candidate = PyList_GET_ITEM(candidates, c) == state.spec.get();
            }
        }
        if (!candidate) {
            return false;
        }
    }
    return true;
}

bool takes_validated(ContainerFields &f, const write_back::Named &named, PyObject *value, BoundAs as)
{
    // Named with nothing validated: the write validates.
    if (named.against == nullptr) {
        return false;
    }
    SharedBorrow hold(f.borrow, OnConflict::Panic);
    if (!named.transformed && f.wrap && !typing::funnel::is_scalar_value(value)) {
        return false;
    }
    if (named.allow_partial && !flags::resolve(flags::ALLOW_PARTIAL, f.node.allow_partial)) {
        return false;
    }
    PyObject *spec = f.value_spec.get();
    if (spec == nullptr || !typing::base::is_spec(spec)) {
        return false;
    }
    const typing::SpecObject *object = typing::base::as_spec(spec);
    const typing::SpecEngine *engine = object->engine;
    if (engine == nullptr || object->borrow.is_exclusive()) {
        return false;
    }
    if (as == BoundAs::ListElement) {
        const typing::ListKind *kind = engine->kind.get<typing::ListKind>();
        return kind != nullptr && kind->element_field.get() == named.against;
    }
    const typing::DictKind *kind = engine->kind.get<typing::DictKind>();
    return kind != nullptr && kind->schema.get() == named.against;
}

Maybe<PyObject *> seen_arg(PyObject *given)
{
    if (given == nullptr || given == Py_None) {
        return static_cast<PyObject *>(nullptr);
    }
    if (!PySet_Check(given)) {
        (void)raise_not_instance(given, "set");
        wrap_argument_error("seen");
        return error;
    }
    return given;
}

PyObject *one_arg(FastArgs a, const Signature &sig)
{
    if (a.nargs == 1 && a.kwnames == nullptr) {
        return a.args[0];
    }
    Bound b;
    if (failed(sig.bind(a, b))) {
        return nullptr;
    }
    return b[0];
}

bool accepts_partial(ContainerFields &f)
{
    SharedBorrow hold(f.borrow, OnConflict::Panic);
    return flags::resolve(flags::ALLOW_PARTIAL, f.node.allow_partial);
}

int traverse_fields(const ContainerFields &f, visitproc visit, void *arg)
{
    // An operation in progress owns the references it is replacing.
    if (f.borrow.is_exclusive()) {
        return 0;
    }
    if (const int rc = f.node.traverse(visit, arg)) {
        return rc;
    }
    Py_VISIT(f.value_spec.get());
    Py_VISIT(f.onchange_callback.get());
    Py_VISIT(f.owed_leavers.get());
    return 0;
}

int clear_fields(ContainerFields &f)
{
    nodes::SymNode::Released released;
    {
        ExclusiveBorrow hold(f.borrow);
        if (hold.failed()) {
            return -1;
        }
        nodes::SymNode::clear_refs(f.node, released);
        released.add(std::move(f.value_spec));
        f.validated_for = nullptr;
        f.undo_stamp = 0;
        released.add(std::move(f.onchange_callback));
        released.add(std::move(f.owed_leavers));
    }
    return 0;
}

// The type flags first: they rule out a class without a walk of its bases. A
// dict's stamp needs no class test: one that is no SymDict holds every key.
std::optional<std::uint64_t> member_stamp(PyObject *node) noexcept
{
    if (PyDict_Check(node)) {
        return dict_stamp(node);
    }
    if (PyList_Check(node) && SymList::check(node)) {
        return SymList::stamp(node);
    }
    return std::nullopt;
}

Maybe<bool> holds_member(PyObject *node, PyObject *key)
{
    if (PyDict_Check(node) && SymDict::check(node)) {
        return SymDict::holds(node, key);
    }
    if (PyList_Check(node) && SymList::check(node)) {
        return SymList::holds(node, key);
    }
    return true;
}

bool reset_for_construct(ContainerFields &f, PyObject *root_path, bool allow_partial, bool wrap)
{
    Ref path = Ref::borrow(root_path != nullptr ? root_path : nodes::bridge::get().empty_key_path);
    nodes::SymNode::Released released;
    ExclusiveBorrow hold(f.borrow, OnConflict::Panic);
    const bool again =
        nodes::SymNode::reset_for_construct(f.node, std::move(path), allow_partial, true, false, released);
    released.add(std::move(f.value_spec));
    f.validated_for = nullptr;
    f.undo_stamp = 0;
    released.add(std::move(f.onchange_callback));
    f.wrap = wrap;
    return again;
}

bool constructed(ContainerFields &f)
{
    SharedBorrow hold(f.borrow, OnConflict::Panic);
    return f.node.constructed;
}

Status record_default_origin(ContainerFields &f)
{
    Maybe<Ref> origin = nodes::bridge::default_origin();
    if (!origin) {
        return error;
    }
    if (*origin) {
        ExclusiveBorrow hold(f.borrow, OnConflict::Panic);
        std::swap(*origin, f.node.origin);
    }
    return Status::ok;
}

Status finish_construct(PyObject *self, ContainerFields &f, PyObject *onchange_callback,
                        bool accessor_writable, bool sealed, Ref (*seal)(PyObject *self, bool is_seal))
{
    Ref displaced = Ref::borrow(onchange_callback);
    {
        ExclusiveBorrow hold(f.borrow, OnConflict::Panic);
        std::swap(displaced, f.onchange_callback);
        if (!accessor_writable) {
            f.node.accessor_writable = false;
        }
    }
    if (sealed && !seal(self, true)) {
        return error;
    }
    return Status::ok;
}

Ref clone_held_in_plain(PyObject *self, ContainerFields &f, PyObject *key, PyObject *value,
                        adopt::ConstructionScreen *screen)
{
    if (!PyList_CheckExact(value) && !PyDict_CheckExact(value)) {
        return Ref::borrow(value);
    }
    bool enabled;
    Ref path;
    {
        SharedBorrow hold(f.borrow, OnConflict::Panic);
        enabled = f.sym_mode;
        path = none_if_null(f.node.path);
    }
    return adopt::clone_held_in_plain(key, value, enabled, path.get(), self, screen);
}

Ref relocate(PyObject *self, ContainerFields &f, PyObject *parent, PyObject *key, PyObject *value,
             PyObject *seen, std::optional<PyObject *> replaced, write::Taken *taken)
{
    bool enabled;
    Ref parent_path;
    {
        SharedBorrow hold(f.borrow, OnConflict::Panic);
        enabled = f.sym_mode;
        parent_path = none_if_null(f.node.path);
    }
    return adopt::relocate_if_symbolic(key, value, enabled, parent_path.get(), self, parent, seen, replaced,
                                       taken);
}

Ref relocate_face(PyObject *self, FastArgs a, const Signature &sig,
                  Ref (*core)(PyObject *self, PyObject *key, PyObject *value, PyObject *seen))
{
    Bound b;
    if (failed(sig.bind(a, b))) {
        return error;
    }
    Maybe<PyObject *> seen = seen_arg(b[2]);
    if (!seen) {
        return error;
    }
    return core(self, b[0], b[1], *seen);
}

namespace {

// The type whose own `__new__` the call `cls.__new__(cls)` would reach,
// when that is a native constructor slot it can be handed to directly: the
// class's metaclass looks attributes up as `type` does and has no data
// descriptor of that name, and the class inherits a builtin `__new__`
// (whose bound type is the one returned) together with that type's slot.
PyTypeObject *slot_new_owner(PyObject *cls)
{
    if (!PyType_Check(cls)) {
        return nullptr;
    }
    PyTypeObject *tp = reinterpret_cast<PyTypeObject *>(cls);
    PyTypeObject *meta = Py_TYPE(cls);
    PyObject *const name = interned<"__new__">();
    if (meta->tp_getattro != PyType_Type.tp_getattro) {
        return nullptr;
    }
    if (PyObject *meta_attr = _PyType_Lookup(meta, name); meta_attr && Py_TYPE(meta_attr)->tp_descr_set) {
        return nullptr;
    }
    static PyObject *const builtin_new = _PyType_Lookup(&PyBaseObject_Type, interned<"__new__">());
    PyObject *found = _PyType_Lookup(tp, name);
    if (found == nullptr || !PyCFunction_Check(found) || builtin_new == nullptr ||
        PyCFunction_GET_FUNCTION(found) != PyCFunction_GET_FUNCTION(builtin_new)) {
        return nullptr;
    }
    PyObject *owner = PyCFunction_GET_SELF(found);
    if (owner == nullptr || !PyType_Check(owner)) {
        return nullptr;
    }
    PyTypeObject *owner_type = reinterpret_cast<PyTypeObject *>(owner);
    return owner_type->tp_new == tp->tp_new ? owner_type : nullptr;
}

}  // namespace

Ref new_blank(PyObject *cls, bool (*check)(PyObject *) noexcept, const char *name)
{
    Ref made;
    if (PyTypeObject *owner = slot_new_owner(cls)) {
        // What the builtin `__new__` would do with no further arguments.
        Ref args = Ref::steal(PyTuple_New(0));
        made = args ? Ref::steal(owner->tp_new(reinterpret_cast<PyTypeObject *>(cls), args.get(), nullptr))
                    : Ref();
    }
    else {
        made = call_method(cls, interned<"__new__">(), cls);
    }
    if (made && !check(made.get())) {
        return raise_not_instance(made.get(), name);
    }
    return made;
}

void init_wrap_node(ContainerFields &f, PyObject *root_path, bool allow_partial, PyObject *value_spec,
                    Ref origin)
{
    Ref spec = Ref::borrow(null_if_none(value_spec));
    nodes::SymNode::Released released;
    ExclusiveBorrow hold(f.borrow, OnConflict::Panic);
    (void)nodes::SymNode::reset_for_construct(f.node, Ref::borrow(null_if_none(root_path)), allow_partial,
                                              true, false, released);
    released.add(std::exchange(f.node.origin, std::move(origin)));
    released.add(std::exchange(f.value_spec, std::move(spec)));
    // The elements come validated by the spec's own drivers.
    f.validated_for = f.value_spec.get();
    f.undo_stamp = 0;
    f.wrap = true;
}

Status wrap_padded_slots(PyObject *elements)
{
    PyObject *missing = nodes::bridge::get().missing_value;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(elements); ++i) {
        PyObject *element = PyList_GET_ITEM(elements, i);
        if (!Py_IS_TYPE(element, Py_TYPE(missing))) {
            continue;
        }
        PyObject *slot = PyObject_CallOneArg(nodes::bridge::insertion_cls(), element);
        if (slot == nullptr || PyList_SetItem(elements, i, slot) < 0) {
            return error;
        }
    }
    return Status::ok;
}

Status bind_validating(PyObject *made, PyObject *spec, bool allow_partial)
{
    binding::store_spec(SymList::fields(made), nullptr);
    // The operation that made the list takes back what the binding does when it refuses.
    const undo::Joining joins(made);
    PyObject *args[] = {made, spec, Py_True};
    Ref bound = Ref::steal(PyObject_VectorcallMethod(interned<"use_value_spec">(), args,
                                                     2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                     allow_partial ? kwnames<"allow_partial">() : nullptr));
    return bound ? Status::ok : Status::error;
}

CloneState clone_state(ContainerFields &src, bool keep_seal_and_callback)
{
    SharedBorrow hold(src.borrow, OnConflict::Panic);
    const bool earned = binding_earned(src);
    return CloneState{
        .spec = earned ? Ref::borrow(src.value_spec.get()) : Ref(),
        .callback = keep_seal_and_callback ? Ref::borrow(src.onchange_callback.get()) : Ref(),
        .allow_partial = seen_partial(src),
        .accessor_writable = src.node.accessor_writable,
        .sealed = keep_seal_and_callback && src.node.sealed,
        .wrap = src.wrap,
        .validated = earned && src.value_spec && src.validated_for == src.value_spec.get(),
        .keep_seal_and_callback = keep_seal_and_callback,
    };
}

void init_clone(ContainerFields &dst, CloneState &&state, Ref origin)
{
    Ref path = Ref::borrow(nodes::bridge::get().empty_key_path);
    nodes::SymNode::Released released;
    ExclusiveBorrow hold(dst.borrow, OnConflict::Panic);
    (void)nodes::SymNode::reset_for_construct(dst.node, std::move(path), state.allow_partial,
                                              state.accessor_writable, state.sealed, released);
    released.add(std::exchange(dst.node.origin, std::move(origin)));
    released.add(std::exchange(dst.value_spec, std::move(state.spec)));
    dst.validated_for = state.validated ? dst.value_spec.get() : nullptr;
    dst.undo_stamp = 0;
    if (state.keep_seal_and_callback) {
        released.add(std::exchange(dst.onchange_callback, std::move(state.callback)));
    }
    dst.wrap = state.wrap;
}

namespace {

// The header of `_sym_rebuild`'s tuple, before the members.
enum RebuildField : Py_ssize_t {
    AT_ROOT_PATH,
    AT_VALUE_SPEC,
    AT_ALLOW_PARTIAL,
    AT_ACCESSOR_WRITABLE,
    AT_WRAP,
    AT_VALIDATED,
    AT_MEMBERS
};

// The members as the node stores them, read with the plain list and dict
// functions (a class's own `__iter__` or `items()` is not asked), a dict's
// as key, value, key, value. No Python code runs.
Ref stored_members(PyObject *self, bool is_list)
{
    if (is_list) {
        PyObject *list = SymList::storage(self);
        return Ref::steal(PyList_GetSlice(list, 0, PyList_GET_SIZE(list)));
    }
    Ref flat = Ref::steal(PyList_New(2 * PyDict_GET_SIZE(self)));
    if (!flat) {
        return error;
    }
    Py_ssize_t pos = 0, at = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(self, &pos, &key, &value)) {
        PyList_SET_ITEM(flat.get(), at++, Py_NewRef(key));
        PyList_SET_ITEM(flat.get(), at++, Py_NewRef(value));
    }
    return flat;
}

}  // namespace

Ref reduce_ex(PyObject *self, ContainerFields &f, PyObject *protocol)
{
    RecursionGuard depth(" while pickling an object");
    if (depth.failed()) {
        return error;
    }
    Ref rv = object_reduce_ex(self, protocol);
    if (!rv) {
        return error;
    }
    const bool is_list = PyList_Check(self);
    const Py_ssize_t members_at = is_list ? 3 : 4;
    if (!PyTuple_CheckExact(rv.get()) || PyTuple_GET_SIZE(rv.get()) != 5 ||
        PyTuple_GET_ITEM(rv.get(), members_at) == Py_None) {
        return rv;
    }
    // Its own `__setstate__` would be handed a state it does not know.
    const Maybe<bool> own_setstate =
        class_has(reinterpret_cast<PyObject *>(Py_TYPE(self)), interned<"__setstate__">());
    if (!own_setstate) {
        return error;
    }
    PyObject *state = PyTuple_GET_ITEM(rv.get(), 2);
    PyObject *dict_state = state;
    PyObject *slot_state = Py_None;
    if (PyTuple_CheckExact(state) && PyTuple_GET_SIZE(state) == 2) {
        dict_state = PyTuple_GET_ITEM(state, 0);
        slot_state = PyTuple_GET_ITEM(state, 1);
    }
    if (*own_setstate || (dict_state != Py_None && !PyDict_Check(dict_state)) ||
        (slot_state != Py_None && !PyDict_Check(slot_state))) {
        return rv;
    }
    // A path the class's own state carries is where the members come in:
    // they take their paths under it, as a construction at that path gives.
    Ref root_path = Ref::borrow(Py_None);
    if (slot_state != Py_None) {
        PyObject *carried = nullptr;
        if (PyDict_GetItemRef(slot_state, interned<"_sym_path">(), &carried) < 0) {
            return error;
        }
        if (carried != nullptr) {
            root_path = Ref::steal(carried);
        }
    }
    Ref slots = Ref::steal(PyDict_New());
    // Where the rebuild takes the members: the path the parent's rebuild will
    // adopt this node at, while the pickler or the copy module works through
    // the parent's reduction. Built first: a path may run Python code.
    Ref place_path = slots ? copy_session::rebuild_path_of(self, root_path.get()) : Ref();
    // The members and what `sym_clone` keeps of the binding, one state of the
    // node: read together, after the last Python code of this call. A list a
    // sort holds reads empty and unbound, as its `copy()` does.
    if (!place_path) {
        return error;
    }
    Ref members = stored_members(self, is_list);
    const SpecState bound = is_list ? SymList::copied_binding(self) : spec_state(f);
    Ref place =
        members ? copy_session::rebuild_place(self, std::move(place_path), members.get(), is_list) : Ref();
    if (!place) {
        return error;
    }
    bool accessor_writable;
    {
        SharedBorrow hold(f.borrow, OnConflict::Panic);
        accessor_writable = f.node.accessor_writable;
    }
    const Py_ssize_t count = PyList_GET_SIZE(members.get());
    Ref rebuild = Ref::steal(PyTuple_New(AT_MEMBERS + count));
    if (!rebuild) {
        return error;
    }
    PyTuple_SET_ITEM(rebuild.get(), AT_ROOT_PATH, place.release());
    PyTuple_SET_ITEM(rebuild.get(), AT_VALUE_SPEC, Py_NewRef(none_if_null(bound.spec.get())));
    PyTuple_SET_ITEM(rebuild.get(), AT_ALLOW_PARTIAL, PyBool_FromLong(bound.allow_partial));
    PyTuple_SET_ITEM(rebuild.get(), AT_ACCESSOR_WRITABLE, PyBool_FromLong(accessor_writable));
    PyTuple_SET_ITEM(rebuild.get(), AT_WRAP, PyBool_FromLong(bound.wrap));
    // Validated as a whole only while each of a list's members still
    // answers to the element spec: a later `copy()` of the rebuild then
    // checks a member that left it, as the source's does.
    const bool validated =
        bound.validated && (!is_list || members_answer(members.get(), bound.spec.get(), bound.allow_partial));
    PyTuple_SET_ITEM(rebuild.get(), AT_VALIDATED, PyBool_FromLong(validated));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyTuple_SET_ITEM(rebuild.get(), AT_MEMBERS + i, Py_NewRef(PyList_GET_ITEM(members.get(), i)));
    }
    // The members first: a class's own state may carry node state (a seal)
    // that the members must not meet, as the unpickler never let them.
    if (PyDict_SetItem(slots.get(), interned<"_sym_rebuild">(), rebuild.get()) < 0 ||
        (slot_state != Py_None && PyDict_Update(slots.get(), slot_state) < 0)) {
        return error;
    }
    return Ref::steal(Py_BuildValue("(OO(OO))", PyTuple_GET_ITEM(rv.get(), 0), PyTuple_GET_ITEM(rv.get(), 1),
                                    dict_state, slots.get()));
}

namespace {

// Whether each member of `now` carries the binding (and no looser partial
// flag) that the member `given` at its place came with. Reads in place.
bool members_kept(PyObject *given, PyObject *now)
{
    const Py_ssize_t n = PyList_GET_SIZE(now);
    if (PyList_GET_SIZE(given) != n) {
        return false;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *was = PyList_GET_ITEM(given, i);
        PyObject *is = PyList_GET_ITEM(now, i);
        if (was == is || typing::funnel::is_scalar_value(is)) {
            continue;
        }
        const bool dict = SymDict::check(is);
        if (!dict && !SymList::check(is)) {
            continue;
        }
        if (SymDict::check(was) != dict || (!dict && !SymList::check(was))) {
            return false;
        }
        const SpecState before = spec_state(dict ? SymDict::fields(was) : SymList::fields(was));
        const SpecState after = spec_state(dict ? SymDict::fields(is) : SymList::fields(is));
        if (after.spec.get() != before.spec.get() || (after.allow_partial && !before.allow_partial)) {
            return false;
        }
    }
    return true;
}

}  // namespace

namespace {

// Puts each member of `source` that is the missing value back into the dict
// `stored`, which dropped it, with every key in `source`'s order. The
// construction's own members are moved as they stand: no adoption runs.
Status keep_missing_members(PyObject *stored, PyObject *source)
{
    PyObject *missing = nodes::bridge::get().missing_value;
    PyObject *key = nullptr, *value = nullptr;
    bool dropped = false;
    for (Py_ssize_t pos = 0; !dropped && PyDict_Next(source, &pos, &key, &value);) {
        dropped = Py_IS_TYPE(value, Py_TYPE(missing));
    }
    if (!dropped) {
        return Status::ok;
    }
    Ref kept = Ref::steal(PyDict_Copy(stored));
    if (!kept) {
        return error;
    }
    PyDict_Clear(stored);
    for (Py_ssize_t pos = 0; PyDict_Next(source, &pos, &key, &value);) {
        PyObject *now = nullptr;
        if (PyDict_GetItemRef(kept.get(), key, &now) < 0) {
            return error;
        }
        Ref held = Ref::steal(now);
        PyObject *put = held ? held.get() : Py_IS_TYPE(value, Py_TYPE(missing)) ? value : nullptr;
        if (put != nullptr && PyDict_SetItem(stored, key, put) < 0) {
            return error;
        }
    }
    // A member the construction stored under a key the source lacks stays, last.
    for (Py_ssize_t pos = 0; PyDict_Next(kept.get(), &pos, &key, &value);) {
        const int has = PyDict_Contains(stored, key);
        if (has < 0 || (has == 0 && PyDict_SetItem(stored, key, value) < 0)) {
            return error;
        }
    }
    return Status::ok;
}

}  // namespace

Status take_rebuilt_members(PyObject *self, ContainerFields &f, PyObject *rebuild,
                            int (*init)(PyObject *, PyObject *, PyObject *))
{
    const bool is_list = PyList_Check(self);
    if (!PyTuple_CheckExact(rebuild) || PyTuple_GET_SIZE(rebuild) < AT_MEMBERS ||
        (!is_list && (PyTuple_GET_SIZE(rebuild) - AT_MEMBERS) % 2 != 0)) {
        PyErr_Format(
            PyExc_TypeError,
            "_sym_rebuild takes a tuple (root_path, value_spec, allow_partial, accessor_writable, wrap, "
            "validated, *members), not %T",
            rebuild);
        return error;
    }
    const Py_ssize_t size = PyTuple_GET_SIZE(rebuild);
    // Under a spec the members pass through, bound as they are, as
    // `sym_clone` keeps them: a transform is not applied again to what it
    // made, nor a default filled in.
    PyObject *spec = PyTuple_GET_ITEM(rebuild, AT_VALUE_SPEC);
    PyObject *through = spec == Py_None ? Py_False : Py_True;
    Ref source;
    if (is_list) {
        source = Ref::steal(PyTuple_GetSlice(rebuild, AT_MEMBERS, size));
        source = source ? Ref::steal(PySequence_List(source.get())) : Ref();
        if (!source) {
            return error;
        }
        // One passed through is taken as it is.
        if (through == Py_False && failed(wrap_padded_slots(source.get()))) {
            return error;
        }
    }
    else {
        source = Ref::steal(PyDict_New());
        if (!source) {
            return error;
        }
        for (Py_ssize_t i = AT_MEMBERS; i < size; i += 2) {
            if (PyDict_SetItem(source.get(), PyTuple_GET_ITEM(rebuild, i), PyTuple_GET_ITEM(rebuild, i + 1)) <
                0) {
                return error;
            }
        }
    }
    Ref args = Ref::steal(PyTuple_Pack(1, source.get()));
    Ref kwargs = Ref::steal(PyDict_New());
    Ref root_path = copy_session::rebuild_path(PyTuple_GET_ITEM(rebuild, AT_ROOT_PATH));
    if (!args || !kwargs || PyDict_SetItem(kwargs.get(), interned<"root_path">(), root_path.get()) < 0 ||
        PyDict_SetItem(kwargs.get(), interned<"value_spec">(), PyTuple_GET_ITEM(rebuild, AT_VALUE_SPEC)) <
            0 ||
        PyDict_SetItem(kwargs.get(), interned<"allow_partial">(),
                       PyTuple_GET_ITEM(rebuild, AT_ALLOW_PARTIAL)) < 0 ||
        PyDict_SetItem(kwargs.get(), interned<"accessor_writable">(),
                       PyTuple_GET_ITEM(rebuild, AT_ACCESSOR_WRITABLE)) < 0 ||
        PyDict_SetItem(kwargs.get(), interned<"wrap">(), PyTuple_GET_ITEM(rebuild, AT_WRAP)) < 0 ||
        PyDict_SetItem(kwargs.get(), interned<"pass_through">(), through) < 0) {
        return error;
    }
    if (init(self, args.get(), kwargs.get()) < 0) {
        return error;
    }
    // A construction without a spec drops a missing member, which a dict
    // that once was partial may still hold and its clone keeps: it goes
    // back at its place in the order.
    if (!is_list && through == Py_False &&
        failed(keep_missing_members(SymDict::storage(self), source.get()))) {
        return error;
    }
    // What the source validated as a whole under that spec, as its clone
    // keeps it, while a list's members kept the bindings they came with:
    // adopting them ran Python code (a clone of a member held elsewhere).
    if (through == Py_True && PyTuple_GET_ITEM(rebuild, AT_VALIDATED) == Py_True &&
        (!is_list || members_kept(source.get(), SymList::storage(self)))) {
        mark_validated(f, spec);
    }
    return Status::ok;
}

}  // namespace norv::containers::container
