// Field writes of dict-layout objects: the attribute slot (a symbolic field
// written natively, any other name handed to the host), the permission
// gates and notification around the write core, and the core itself, which
// formalises one value (the funnel against the class's native schema, else
// the host's wrapping and the field's `apply`), adopts it, detaches the
// child it replaces and stores it.
#include "core/none.hpp"
#include "core/args.hpp"
#include "core/boundary.hpp"
#include "core/names.hpp"
#include "core/undo.hpp"
#include "scopes/flags.hpp"
#include "containers/adopt.hpp"
#include "containers/container_topology.hpp"
#include "nodes/container_bridge.hpp"
#include "nodes/markers.hpp"
#include "containers/formalize.hpp"
#include "nodes/object_bridge.hpp"
#include "objects/construct.hpp"
#include "objects/ctor_meta.hpp"
#include "objects/record_object.hpp"
#include "objects/sym_object.hpp"
#include "containers/write.hpp"
#include "topology/keypath.hpp"
#include "typing/field/field.hpp"
#include "typing/schema/drivers.hpp"
#include "typing/schema/schema.hpp"

namespace norv::objects {

namespace {

// `str(name)` as an exact str whose text has a UTF-8 form; the errors of
// either conversion propagate.
Ref name_text(PyObject *name)
{
    Ref text = PyUnicode_CheckExact(name) ? Ref::borrow(name) : str_of(name);
    if (text && !PyUnicode_CheckExact(text.get())) {
        text = Ref::steal(PyUnicode_FromObject(text.get()));
    }
    if (text && PyUnicode_AsUTF8AndSize(text.get(), nullptr) == nullptr) {
        return error;
    }
    return text;
}

// Raises the host's write-permission error for `message`, decorated with
// the object's path.
Error refuse_write(PyObject *self, Ref message)
{
    Ref text = message ? SymObject::error_message(self, message.get()) : Ref();
    Ref exc =
        text ? Ref::steal(PyObject_CallOneArg(nodes::object_bridge::get().write_permission_error, text.get()))
             : Ref();
    return exc ? raise_object(exc.get()) : error;
}

// Which of a field write's gates refuses it, read in place: the sealed flag,
// then the accessor-writable flag, each the thread's scope when forced.
enum class Gate : std::uint8_t { Open, Sealed, NotWritable };

Gate write_gate(PyObject *self)
{
    ObjectFields &f = SymObject::fields(self);
    SharedBorrow hold(f.borrow, OnConflict::Panic);
    const FormerGates gates =
        former_gates(self).value_or(FormerGates{f.node.sealed, f.node.accessor_writable});
    if (flags::resolve(flags::SEALED, gates.sealed)) {
        return Gate::Sealed;
    }
    return flags::resolve(flags::ACCESSOR_WRITABLE, gates.accessor_writable) ? Gate::Open : Gate::NotWritable;
}

// The refusal of a closed gate, for a write of `name` into `self` of class `cls`.
Error refuse_gate(PyObject *self, PyObject *cls, PyObject *name, Gate gate)
{
    if (gate == Gate::Sealed) {
        Ref shown = repr_of(name);
        return refuse_write(self, shown ? Ref::steal(PyUnicode_FromFormat(
                                              "Cannot set attribute %U: object is sealed.", shown.get()))
                                        : Ref());
    }
    Ref n = nodes::class_name_text(cls);
    return refuse_write(
        self, n ? Ref::steal(PyUnicode_FromFormat("Cannot set attribute of <class %U> while `%U` has "
                                                  "`attr_write=False` or under `nv.as_sealed` context.",
                                                  n.get(), n.get()))
                : Ref());
}

// `keypath_cls(name, parent)`, the host's path of the field.
Ref field_path(const nodes::object_bridge::ObjectBridge &br, PyObject *name, PyObject *parent)
{
    PyObject *args[] = {name, parent};
    return Ref::steal(PyObject_Vectorcall(br.keypath_cls, args, 2, nullptr));
}

// `field_update_cls(keypath_cls(name, parent), self, field, old, now)`.
Maybe<Ref> change_record(PyObject *self, PyObject *name, PyObject *parent, PyObject *field, PyObject *old,
                         PyObject *now)
{
    Ref path = field_path(nodes::object_bridge::get(), name, parent);
    if (!path) {
        return error;
    }
    PyObject *args[] = {path.get(), self, field, old, now};
    return some(Ref::steal(PyObject_Vectorcall(nodes::bridge::get().field_update_cls, args, 5, nullptr)));
}

// The funnel's verdict on `value` for the field `name` when `schema` is a
// native Schema holding it under a constant key: the value to store, or an
// empty Ref for the general path. The schema is held shared until the
// verdict is known (a field's `_validate` may run meanwhile).
Maybe<Ref> funnel_step(PyObject *schema, PyObject *name, PyObject *value, const WriteCtx &ctx)
{
    if (!typing::schema::is_schema(schema)) {
        return Ref();
    }
    typing::schema::State &s = typing::schema::state(schema);
    SharedBorrow hold(s.borrow, OnConflict::PanicOnReentry);
    if (hold.failed()) {
        return error;
    }
    const typing::schema::SchemaMeta &m = s.caches();
    if (m.field_meta_index.empty()) {
        return Ref();
    }
    Ref text = PyUnicode_CheckExact(name) ? Ref::borrow(name) : str_of(name);
    if (!text) {
        return failed(discard_ordinary_error()) ? Maybe<Ref>(error) : Maybe<Ref>(Ref());
    }
    std::size_t at = 0;
    if (!typing::schema::index_lookup(m.field_meta_index, text.get(), &at)) {
        return Ref();
    }
    Ref field = Ref::borrow(m.const_fields[at].get());
    Maybe<typing::MetaPtr> meta = typing::schema::field_meta_for(field.get());
    if (!meta) {
        return error;
    }
    const typing::FieldMeta &fm = **meta;
    if (fm.frozen) {
        return Ref();
    }
    Maybe<typing::funnel::Accept> verdict = typing::funnel::funnel_leaf(value, fm);
    if (verdict && verdict->kind != typing::funnel::AcceptKind::Verbatim) {
        verdict = typing::funnel::funnel_accept(
            value, fm, name, typing::funnel::FunnelCtx{ctx.path.get(), ctx.allow_partial, false});
    }
    if (!verdict) {
        return error;
    }
    switch (verdict->kind) {
        case typing::funnel::AcceptKind::Verbatim:
            return Ref::borrow(value);
        case typing::funnel::AcceptKind::Produced:
            return std::move(verdict->value);
        case typing::funnel::AcceptKind::Wrap:
        case typing::funnel::AcceptKind::Deferred:
            break;
    }
    return Ref();
}

// The general path: the host's wrapping (not for a missing value, whose
// default goes on as it is), then the field's `apply` under the symbolic
// child transform when the field wraps. `enable_wrap` is read for each.
Ref apply_general(PyObject *name, PyObject *value, bool missing, PyObject *field, const WriteCtx &ctx)
{
    const nodes::object_bridge::ObjectBridge &br = nodes::object_bridge::get();
    PyObject *parent = none_if_null(ctx.path.get());
    Ref v = Ref::borrow(value);
    if (!missing) {
        const Maybe<bool> wraps = truth_attr<"enable_wrap">(field);
        Ref root = wraps ? field_path(br, name, parent) : Ref();
        if (!root) {
            return error;
        }
        PyObject *args[] = {nullptr, value, py_bool(*wraps), py_bool(ctx.allow_partial), root.get()};
        v = Ref::steal(PyObject_Vectorcall(nodes::bridge::get().wrap_value, args + 1,
                                           1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           kwnames<"wrap", "allow_partial", "root_path">()));
        if (!v) {
            return error;
        }
    }
    PyObject *partial = py_bool(ctx.allow_partial);
    Ref transform = Ref::steal(PyObject_Vectorcall(br.symbolic_transform_fn, &partial, 1, nullptr));
    Ref child = transform ? keypath::child_key_path(name, parent) : Ref();
    // Read again: the host's wrapping may have changed the field.
    const Maybe<bool> wraps = child ? truth_attr<"enable_wrap">(field) : Maybe<bool>(error);
    if (!wraps) {
        return error;
    }
    return containers::apply_field(field, v.get(), ctx.allow_partial, *wraps ? transform.get() : nullptr,
                                   child.get());
}

// `self`'s field `name` removed from the field dict the object holds at the
// removal, read there with no Python code before it: host code the write ran
// may have constructed the object again. What the key held there (null:
// nothing) leaves the object unless it holds it at the end. A `gated`
// removal reads the entry's gates again there: an object sealed meanwhile
// refuses it with nothing removed.
Maybe<Ref> remove_at(PyObject *self, PyObject *name, bool gated)
{
    containers::write::Leavers leavers;
    Ref displaced;
    Ref dict = SymObject::inline_storage(self);
    Status removed = Status::ok;
    const Gate gate = gated ? write_gate(self) : Gate::Open;
    if (!dict) {
        removed = nodes::blank_object_error(Py_TYPE(self));
    }
    else if (gate != Gate::Open) {
        return refuse_gate(self, type_of(self), name, gate);
    }
    else {
        PyObject *popped = nullptr;
        removed = PyDict_Pop(dict.get(), name, &popped) < 0 ? Status::error : Status::ok;
        displaced = Ref::steal(popped);
        if (displaced) {
            leavers.add(displaced.get());
        }
    }
    dict.reset();
    Ref now = SymObject::inline_storage(self);
    if (failed(leavers.detach(now.get(), self, nodes::object_bridge::get().keypath_cls)) || failed(removed)) {
        return error;
    }
    return displaced;
}

// A write refused once `value` took the object as parent takes that back,
// unless the object holds it by then; the write's error is kept.
Error take_back(PyObject *self, PyObject *value)
{
    containers::write::Leavers refused;
    refused.add(value);
    Ref holds = SymObject::inline_storage(self);
    (void)refused.detach(holds.get(), self, nodes::object_bridge::get().keypath_cls);
    return error;
}

// A missing value written into a field with a variable key removes it.
Maybe<Ref> remove_field(PyObject *self, PyObject *name, PyObject *value, PyObject *field, const WriteCtx &ctx)
{
    const nodes::object_bridge::ObjectBridge &br = nodes::object_bridge::get();
    Ref dict = SymObject::inline_storage(self);
    if (!dict) {
        return nodes::blank_object_error(Py_TYPE(self));
    }
    bool present = false;
    Ref old = containers::write::stored_or(dict.get(), name, br.missing_value, &present);
    if (!old) {
        return error;
    }
    if (old.get() == value || !present) {
        return Ref();
    }
    // What the removal takes out is read there, and detached after it.
    Maybe<Ref> removed = remove_at(self, name, ctx.gated);
    if (!removed || !*removed) {
        return removed;
    }
    return change_record(self, name, none_if_null(ctx.path.get()), field, removed->get(), br.missing_value);
}

// Where a write of `name` (its text `text`) goes: the symbolic field of the
// class's write metadata, else an init field the class's schema gives a
// public name; otherwise the host, with the schema's field (None when it
// has none).
struct WriteTarget {
    Ref symbolic;
    Ref other;
    bool other_init = false;  // `other.enable_init`, for a field `other`
    bool sym = false;
    Ref class_schema;
};

Maybe<WriteTarget> write_target(PyObject *cls, PyObject *name, PyObject *text)
{
    Ref meta = SymObject::ctor_meta(cls);
    if (!meta) {
        return error;
    }
    WriteTarget t;
    {
        MetaRead read(std::move(meta));
        if (PyObject *write_meta = read->refs.write_meta.get()) {
            t.symbolic = Ref::borrow(PyDict_GetItemWithError(write_meta, text));
            if (!t.symbolic && PyErr_Occurred()) {
                return error;
            }
        }
        t.sym = read->sym;
        t.class_schema = Ref::borrow(none_if_null(read->refs.class_schema.get()));
    }
    if (t.symbolic) {
        return t;
    }
    Ref schema = class_attr<"__schema__">(cls);
    Ref field = schema ? typing::schema::call_get_field(schema.get(), name) : Ref();
    if (!field) {
        return error;
    }
    if (field.get() != Py_None) {
        Maybe<bool> init = truth_attr<"enable_init">(field.get());
        if (!init) {
            return error;
        }
        const bool private_name = PyUnicode_GET_LENGTH(text) > 0 && PyUnicode_READ_CHAR(text, 0) == '_';
        if (*init && !private_name) {
            t.symbolic = std::move(field);
            return t;
        }
        t.other_init = *init;
    }
    t.other = std::move(field);
    return t;
}

// The slot's assignment: a symbolic field is written natively; any other
// name is the host's, validated first by a non-init field that asks for it.
Status assign(PyObject *self, PyObject *name, PyObject *value)
{
    PyObject *cls = reinterpret_cast<PyObject *>(Py_TYPE(self));
    Ref text = name_text(name);
    Maybe<WriteTarget> target = text ? write_target(cls, name, text.get()) : Maybe<WriteTarget>(error);
    if (!target) {
        return error;
    }
    if (target->symbolic) {
        return SymObject::store_symbolic_field(self, cls, name, value, target->symbolic.get(), target->sym,
                                               target->class_schema.get());
    }
    PyObject *field = target->other.get();
    Maybe<bool> validates =
        field == Py_None || target->other_init ? Maybe<bool>(false) : truth_attr<"enable_validation">(field);
    if (!validates) {
        return error;
    }
    // The field's apply and the store are one operation: what the apply
    // bound is taken back when it or the store refuses.
    return undo::within_scope([&]() -> Status {
        Ref stored = Ref::borrow(value);
        if (*validates) {
            stored = typing::field::is_field(field)
                         ? typing::field::apply(field, value, false, nullptr, nullptr, true)
                         : call_method(field, interned<"apply">(), value);
            if (!stored) {
                return error;
            }
        }
        PyObject *args[] = {self, name, stored.get()};
        return Ref::steal(PyObject_Vectorcall(nodes::object_bridge::get().object_setattr, args, 3, nullptr))
                   ? Status::ok
                   : Status::error;
    });
}

// Deletion is the host's, unchecked.
Status remove(PyObject *self, PyObject *name)
{
    PyObject *args[] = {self, name};
    return Ref::steal(PyObject_Vectorcall(nodes::object_bridge::get().object_delattr, args, 2, nullptr))
               ? Status::ok
               : Status::error;
}

// What the host's attribute view answers for the write. The write runs host
// code, during which a record's construction may drop the view it went into.
Ref delegate_set_item_via_sym_attributes(PyObject *obj, PyObject *key, PyObject *value)
{
    Ref view = attr<"_sym_attributes">(obj);
    Ref update = view
                     ? Ref::steal(PyObject_CallMethodObjArgs(
                           view.get(), interned<"_set_item_without_permission_check">(), key, value, nullptr))
                     : Ref();
    if (!update || failed(record_settle_view_write(obj, view.get(), key))) {
        return error;
    }
    return update;
}

const Signature NO_CHECK_SIG{"_native_object_set_item_no_check", {arg("obj"), arg("key"), arg("value")}};

// A field write with no permission check and no notification: the change
// record, or None when nothing changed. Any field of the class's schema,
// private and non-init ones too, is stored in the field dict: the attribute
// view is built afresh for each access, so a write into it would be lost.
// A name no field takes, or an object without a field dict, goes to the
// host's attribute view.
Ref set_item_no_check(PyObject *, FastArgs a)
{
    Bound b;
    if (failed(NO_CHECK_SIG.bind(a, b))) {
        return error;
    }
    PyObject *obj = b[0], *key = b[1], *value = b[2];
    if (!SymObject::check(obj)) {
        return delegate_set_item_via_sym_attributes(obj, key, value);
    }
    Ref text = name_text(key);
    Maybe<WriteTarget> target =
        text ? write_target(reinterpret_cast<PyObject *>(Py_TYPE(obj)), key, text.get())
             : Maybe<WriteTarget>(error);
    if (!target) {
        return error;
    }
    PyObject *field = target->symbolic ? target->symbolic.get() : null_if_none(target->other.get());
    std::optional<WriteCtx> ctx =
        field != nullptr ? SymObject::write_ctx(obj, target->sym, target->class_schema.get()) : std::nullopt;
    if (!ctx) {
        return delegate_set_item_via_sym_attributes(obj, key, value);
    }
    Maybe<Ref> update = SymObject::inline_write_field(obj, key, value, field, *ctx);
    if (!update) {
        return error;
    }
    return *update ? std::move(*update) : none();
}

const Signature STORE_SIG{
    "store_symbolic_field",
    {arg("cls"), arg("name"), arg("value"), arg("field"), arg("sym_mode"), arg("schema")},
    {.method = true}};

}  // namespace

// Module functions; module_functions.cpp lists them in the host's order.
PyMethodDef SET_ITEM_NO_CHECK_DEF = method<set_item_no_check>(
    "_native_object_set_item_no_check",
    "_native_object_set_item_no_check($module, /, obj, key, value)\n--\n\n"
    "Write a field with no permission check and no notification; the change record, or None.");

Ref SymObject::error_message(PyObject *self, PyObject *message)
{
    Ref path;
    {
        ObjectFields &f = fields(self);
        SharedBorrow hold(f.borrow, OnConflict::Panic);
        path = none_if_null(f.node.path);
    }
    PyObject *args[] = {message, path.get()};
    Ref text = Ref::steal(PyObject_Vectorcall(nodes::object_bridge::get().message_on_path, args, 2, nullptr));
    if (text && !PyUnicode_Check(text.get())) {
        return raise_not_instance(text.get(), "str");
    }
    return text;
}

std::optional<WriteCtx> SymObject::write_ctx(PyObject *self, bool sym_mode, PyObject *schema)
{
    ObjectFields &f = fields(self);
    SharedBorrow hold(f.borrow, OnConflict::Panic);
    if (!f.sym_dict) {
        return std::nullopt;
    }
    return WriteCtx{Ref::borrow(f.node.path.get()), Ref::borrow(schema),
                    flags::resolve(flags::ALLOW_PARTIAL, f.node.allow_partial), sym_mode};
}

Status SymObject::follow_moved_path(PyObject *self, PyObject *name, PyObject *child, PyObject *given)
{
    ObjectFields &f = fields(self);
    auto path_now = [&] {
        SharedBorrow hold(f.borrow, OnConflict::Panic);
        return Ref::borrow(none_if_null(f.node.path.get()));
    };
    return containers::container_topology::follow_moved_path(
        child, self, none_if_null(given), path_now,
        [&](PyObject *now) { return keypath::child_key_path(name, now); },
        [&] {
            SharedBorrow hold(f.borrow, OnConflict::Panic);
            // No Python code: the field dict is exact and `name` an exact str.
            return f.sym_dict && PyUnicode_CheckExact(name) &&
                   PyDict_GetItemWithError(f.sym_dict.get(), name) == child;
        });
}

Maybe<Ref> SymObject::inline_write_field(PyObject *self, PyObject *name, PyObject *value, PyObject *field,
                                         const WriteCtx &ctx)
{
    const nodes::object_bridge::ObjectBridge &br = nodes::object_bridge::get();
    const bool missing = Py_TYPE(value) == Py_TYPE(br.missing_value);
    Ref formal = Ref::borrow(value);
    if (missing) {
        Ref key = attr<"key">(field);
        Maybe<bool> variable =
            key ? is_instance(key.get(), nodes::bridge::get().nonconst_key_cls) : Maybe<bool>(error);
        if (!variable) {
            return error;
        }
        if (*variable) {
            return remove_field(self, name, value, field, ctx);
        }
    }
    // One operation up to the store: a refusal there (adoption refusing a
    // cycle, the name's own hashing or equality refusing the store) takes
    // back what the field's apply bound. From the store on the object holds
    // the value, which keeps its binding whatever follows.
    undo::Scope undo;
    if (missing) {
        // A fresh default, as construction fills an absent field: never the
        // spec's own object, which a write through the member would change.
        const Maybe<bool> validates = truth_attr<"enable_validation">(field);
        Ref spec = validates ? attr<"value">(field) : Ref();
        formal = spec ? typing::schema::fresh_default(spec.get(), *validates, ctx.allow_partial) : Ref();
        if (!formal) {
            undo.refuse();
            return error;
        }
    }
    Ref old, adopted, path;
    bool stored_anyway = false;
    const Maybe<bool> changes = [&]() -> Maybe<bool> {
        if (!missing) {
            // Adoption's clone of a value held elsewhere is made before
            // validation, which would otherwise bind and fill the other
            // tree's node.
            formal = containers::adopt::clone_if_held(name, value, ctx.sym_mode, none_if_null(ctx.path.get()),
                                                      self, nullptr);
            if (!formal) {
                return error;
            }
        }
        Maybe<Ref> accepted = funnel_step(ctx.schema.get(), name, formal.get(), ctx);
        if (!accepted) {
            return error;
        }
        Ref now = *accepted ? std::move(*accepted) : apply_general(name, formal.get(), missing, field, ctx);
        if (!now) {
            return error;
        }
        formal.reset();

        // Formalisation ran host code, which may have moved the object or
        // constructed it again: the child's path follows the object's path
        // as it is now.
        Ref held;
        {
            ObjectFields &f = fields(self);
            SharedBorrow hold(f.borrow, OnConflict::Panic);
            path = Ref::borrow(f.node.path.get());
            held = Ref::borrow(f.sym_dict.get());
        }
        if (!held) {
            return nodes::blank_object_error(Py_TYPE(self));
        }
        old = containers::write::stored_or(held.get(), name, br.missing_value);
        held.reset();
        if (!old) {
            return error;
        }
        // Compared with what the caller wrote, not with what formalisation made of it.
        if (old.get() == value) {
            return false;
        }
        adopted = containers::adopt::relocate_if_symbolic(name, now.get(), ctx.sym_mode,
                                                          none_if_null(path.get()), self, self, nullptr);
        if (!adopted) {
            return take_back(self, now.get());  // a hook refused once the value named the object
        }
        // Adoption ran host code too: the store goes into the field dict the
        // object holds now and replaces what it holds there, both read with
        // no Python code before the store.
        Ref dict = inline_storage(self);
        Ref displaced = dict ? containers::write::stored_or(dict.get(), name, br.missing_value) : Ref();
        if (!displaced) {
            if (!dict) {
                (void)nodes::blank_object_error(Py_TYPE(self));
            }
            return take_back(self, adopted.get());
        }
        // The entry's gates, read again with no Python code before the store:
        // an object sealed while the write ran refuses it with nothing stored,
        // and what adoption gave the value leaves with it.
        if (ctx.gated) {
            if (const Gate gate = write_gate(self); gate != Gate::Open) {
                (void)refuse_gate(self, type_of(self), name, gate);
                return take_back(self, adopted.get());
            }
        }
        // A store refused leaves the field as it was: what adoption gave the
        // value leaves with it. A field that hands back the stored child
        // itself re-adopted it in place: it stays attached.
        switch (containers::write::replace_member(dict.get(), name, adopted.get(), displaced.get(),
                                                  br.keypath_cls)) {
            case containers::write::Replaced::Done:
                break;
            case containers::write::Replaced::Refused:
                return adopted.get() != displaced.get() ? take_back(self, adopted.get()) : error;
            case containers::write::Replaced::Stored:
                stored_anyway = true;
                return error;
        }
        // The child read before adoption that host code replaced meanwhile
        // leaves, unless the object holds it again.
        if (old.get() != displaced.get()) {
            containers::write::Leavers replaced;
            replaced.add(old.get());
            Ref holds = inline_storage(self);
            if (failed(replaced.detach(holds.get(), self, br.keypath_cls))) {
                stored_anyway = true;
                return error;
            }
        }
        old = std::move(displaced);
        // The value took its path from the object's path read before
        // adoption: a re-path that landed since passed it by.
        if (failed(follow_moved_path(self, name, adopted.get(), path.get()))) {
            stored_anyway = true;
            return error;
        }
        return true;
    }();
    if (!changes) {
        // A store that stands keeps the value's binding.
        if (!stored_anyway) {
            undo.refuse();
        }
        return error;
    }
    if (!*changes) {
        return Ref();
    }
    return change_record(self, name, none_if_null(path.get()), field, old.get(), adopted.get());
}

Status SymObject::store_symbolic_field(PyObject *self, PyObject *cls, PyObject *name, PyObject *value,
                                       PyObject *field, bool sym_mode, PyObject *schema)
{
    if (const Gate gate = write_gate(self); gate != Gate::Open) {
        return refuse_gate(self, cls, name, gate);
    }
    std::optional<WriteCtx> ctx = write_ctx(self, sym_mode, schema);
    if (!ctx) {
        // Nothing to write into: the host's own fallback may explain why. A
        // fallback that answers leaves the write undone, which is refused
        // rather than reported as done.
        if (!attr<"_sym_attributes">(self)) {
            return error;
        }
        return nodes::blank_object_error(Py_TYPE(self));
    }
    ctx->gated = true;
    Maybe<Ref> update = inline_write_field(self, name, value, field, *ctx);
    if (!update) {
        return error;
    }
    return *update ? containers::write::notify_update(self, update->get()) : Status::ok;
}

int setattro_slot(PyObject *self, PyObject *name, PyObject *value)
{
    return guard_int([&]() -> Status {
        if (!SymObject::check(self)) {
            return raise_not_instance(self, "SymObject");
        }
        return value != nullptr ? assign(self, name, value) : remove(self, name);
    });
}

namespace faces {

Ref store_symbolic_field(PyObject *self, FastArgs a)
{
    Bound b;
    if (failed(STORE_SIG.bind(a, b))) {
        return error;
    }
    Maybe<bool> sym_mode = bool_arg("sym_mode", b[4], false, ArgCause::Conversion);
    if (!sym_mode || failed(SymObject::store_symbolic_field(self, b[0], b[1], b[2], b[3], *sym_mode, b[5]))) {
        return error;
    }
    return none();
}

}  // namespace faces

}  // namespace norv::objects
