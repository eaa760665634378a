// The per-field validation steps of schemas and the keyword-dict driver of
// object construction.
#include "typing/schema/drivers.hpp"

#include <vector>

#include "core/args.hpp"
#include "core/hooks.hpp"
#include "core/names.hpp"
#include "core/none.hpp"
#include "core/once.hpp"
#include "core/recursion.hpp"
#include "core/truth.hpp"
#include "core/write_back.hpp"
#include "topology/keypath.hpp"
#include "typing/bridge/typing_bridge.hpp"
#include "typing/field/field.hpp"
#include "typing/field/field_meta.hpp"
#include "typing/schema/open_plan.hpp"
#include "typing/schema/schema.hpp"
#include "typing/value_specs/base.hpp"
#include "typing/value_specs/helpers.hpp"

namespace norv::typing::schema {

namespace {

// `self.<method>(positional, **keywords)`; `args` starts with one free slot
// for the call's own use, then self and the positional argument.
template <NameText Method>
Ref call_method_kw(PyObject *const *args, std::size_t nargs, PyObject *names)
{
    // Example: call_field_apply builds seven slots and passes nargs 2, so self and value are
    // positional and the four names in `names` label the last four slots. The offset flag lets
    // CPython borrow the free slot during the call.
    return Ref::steal(PyObject_VectorcallMethod(interned<Method>(), args + 1,
                                                nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, names));
}

Ref path_for(PyObject *key, const ValueCtx &ctx)
{
    // With `no_path` set, the path is None and no child path is built.
    return ctx.no_path ? none() : keypath::child_key_path(key, ctx.root_path);
}

// The container the funnel proved, handed to the child transform: a scalar
// identity transform that carries `_norv_allow_partial` has the symbolic
// container built natively around the validated value.
Ref wrap_container(PyObject *field, const FieldMeta &meta, PyObject *key, PyObject *w, const ValueCtx &ctx,
                   PyObject *transform)
{
    // A transform that is not the scalar identity skips straight to the plain call
    // `transform(path, field, w)` at the end.
    Maybe<bool> identity = funnel::is_scalar_identity_transform(transform);
    if (!identity) {
        return error;
    }
    // An identity transform keeps an exact tuple as it is, without even building a path.
    if (*identity && PyTuple_CheckExact(w)) {
        return Ref::borrow(w);
    }
    Ref path = keypath::child_key_path(key, ctx.root_path);
    if (!path) {
        return error;
    }
    if (*identity) {
        PyObject *allow = nullptr;
        // Returns -1 on error, 0 when the attribute is absent and 1 when it is present; any
        // reference placed in `allow` is released by allow_ref.
        const int has = PyObject_GetOptionalAttr(transform, interned<"_norv_allow_partial">(), &allow);
        Ref allow_ref = Ref::steal(allow);
        if (has < 0) {
            return error;
        }
        PyObject *dict_type = nullptr, *list_type = nullptr;
        const hooks::WrapNodeFn *hook = hooks::WRAP_NODE_HOOK.get();
        // The native build needs all three: the attribute, a registered wrap hook, and the
        // bridge's symbolic dict and list types. If any is missing, the plain transform call below
        // runs instead.
        if (has && hook != nullptr && bridge::symbolic_container_types(&dict_type, &list_type)) {
            const Maybe<bool> partial = truth(allow_ref.get());
            if (!partial) {
                return error;
            }
            // Exact dicts get the dict type; every other container, dict subclasses included, gets
            // the list type.
            PyObject *cls = PyDict_CheckExact(w) ? dict_type : list_type;
            return Ref::steal((*hook)(cls, w, meta.value_spec.get(), *partial, path.get(), transform));
        }
    }
    PyObject *args[] = {path.get(), field, w};
    return Ref::steal(PyObject_Vectorcall(transform, args, 3, nullptr));
}

}  // namespace

// Native fields and final native specs are called directly: their Python
// `apply` is that very code.
Ref call_field_apply(PyObject *field, PyObject *value, bool allow_partial, PyObject *transform,
                     PyObject *root_path, bool inplace)
{
    // Native fields skip the Python method call; None for the transform or root path becomes null
    // for field::apply.
    if (field::is_field(field)) {
        return field::apply(field, value, allow_partial, null_if_none(transform), null_if_none(root_path),
                            inplace);
    }
    // Slot 0 is the free slot and slots 1 and 2 are self and value; the rest are keyword values in
    // kwnames order, with null transform and path passed as None. On this path the Python keyword
    // is `transform_fn`.
    PyObject *args[] = {nullptr,
                        field,
                        value,
                        py_bool(allow_partial),
                        none_if_null(transform),
                        none_if_null(root_path),
                        py_bool(inplace)};
    return call_method_kw<"apply">(args, 2,
                                   kwnames<"allow_partial", "transform_fn", "root_path", "inplace">());
}

Ref spec_apply(PyObject *spec, PyObject *value, bool allow_partial, PyObject *root_path, bool inplace)
{
    // The native path passes no transform; other specs go through their Python `apply` with three
    // keywords.
    if (base::is_final_native(spec)) {
        return base::apply_native(spec, value, allow_partial, nullptr, null_if_none(root_path), inplace);
    }
    PyObject *args[] = {nullptr,         spec, value, py_bool(allow_partial), none_if_null(root_path),
                        py_bool(inplace)};
    return call_method_kw<"apply">(args, 2, kwnames<"allow_partial", "root_path", "inplace">());
}

Ref materialize_default(PyObject *spec, bool allow_partial)
{
    // nargs is 1: only self is positional, and allow_partial goes by keyword.
    PyObject *args[] = {nullptr, spec, py_bool(allow_partial)};
    return call_method_kw<"materialize_default">(args, 1, kwnames<"allow_partial">());
}

Ref fresh_default(PyObject *spec, bool validate, bool allow_partial)
{
    // Without validation, the bridge's default_without_apply is called as (spec, allow_partial);
    // with validation, the spec's own materialize_default runs.
    if (!validate) {
        PyObject *args[] = {spec, py_bool(allow_partial)};
        return Ref::steal(PyObject_Vectorcall(bridge::get().default_without_apply, args, 2, nullptr));
    }
    return materialize_default(spec, allow_partial);
}

Ref missing_fill(bool validate, PyObject *field, PyObject *spec, bool allow_partial, PyObject *transform,
                 PyObject *key, PyObject *root_path, bool inplace)
{
    Ref value = fresh_default(spec, validate, allow_partial);
    // Unvalidated defaults, and their errors, are returned unchanged.
    if (!validate) {
        return value;
    }
    // The path is built only when the default succeeded, so a failed default reaches the error
    // return with its own exception.
    Ref path = value ? keypath::child_key_path(key, root_path) : Ref();
    if (!path) {
        return error;
    }
    // Order of preference: a given transform goes through the field, then a field validator goes
    // through the field, and otherwise the spec applies alone.
    if (transform != nullptr) {
        return call_field_apply(field, value.get(), allow_partial, transform, path.get(), inplace);
    }
    const Maybe<bool> has_validator = field::field_has_validator(field);
    if (!has_validator) {
        return error;
    }
    if (*has_validator) {
        return call_field_apply(field, value.get(), allow_partial, nullptr, path.get(), inplace);
    }
    return spec_apply(spec, value.get(), allow_partial, path.get(), inplace);
}

Maybe<Valued> funnel_field_value(PyObject *field, const FieldMeta &meta, PyObject *key, PyObject *value,
                                 const ValueCtx &ctx, const FieldOptions &options)
{
    // With validation skipped, the input itself is returned, though its scalar flag is still
    // computed from the value.
    if (options.skip_validation || !meta.enable_validation) {
        return Valued{Ref::borrow(value), funnel::is_scalar_value(value)};
    }
    const funnel::FunnelCtx fc{ctx.root_path, ctx.allow_partial, ctx.no_path};
    Maybe<funnel::Accept> a = funnel::funnel_accept(value, meta, key, fc);
    if (!a) {
        return error;
    }
    Ref result;
    // The funnel's verdict decides: Verbatim keeps the input, Produced takes the funnel's value,
    // Wrap hands a proven container on, and Deferred falls through to the full field apply below.
    switch (a->kind) {
        case funnel::AcceptKind::Verbatim:
            return Valued{Ref::borrow(value), funnel::is_scalar_value(value)};
        case funnel::AcceptKind::Produced: {
            const bool scalar = funnel::is_scalar_value(a->value.get());
            return Valued{std::move(a->value), scalar};
        }
        case funnel::AcceptKind::Wrap:
            // Without wrapping enabled or a transform, the container is stored bare.
            if (!meta.enable_wrap || options.transform == nullptr) {
                result = std::move(a->value);
            }
            else {
                result = wrap_container(field, meta, key, a->value.get(), ctx, options.transform);
                if (!result) {
                    return error;
                }
            }
            {
                // `scalar_fill` makes a wrapped result count as scalar whatever it holds.
                const bool scalar = meta.scalar_fill || funnel::is_scalar_value(result.get());
                return Valued{std::move(result), scalar};
            }
        case funnel::AcceptKind::Deferred:
            break;
    }
    Ref path = path_for(key, ctx);
    if (!path) {
        return error;
    }
    // The transform reaches the field only when wrapping is enabled for it.
    result = call_field_apply(field, value, ctx.allow_partial, meta.enable_wrap ? options.transform : nullptr,
                              path.get(), options.inplace);
    if (!result) {
        return error;
    }
    const bool scalar = funnel::is_scalar_value(result.get());
    return Valued{std::move(result), scalar};
}

Status set_if_changed(PyObject *target, PyObject *key, PyObject *value, PyObject *schema, bool transformed,
                      bool allow_partial)
{
    // For dict targets, the write is skipped when the very same object is already stored;
    // identity, not equality, decides. Other mappings are always written.
    if (PyDict_Check(target)) {
        PyObject *held = nullptr;
        // PyDict_GetItemRef gives a new reference, which `hold` releases on every path.
        const int found = PyDict_GetItemRef(target, key, &held);
        Ref hold = Ref::steal(held);
        if (found < 0) {
            return error;
        }
        if (held == value) {
            return Status::ok;
        }
    }
    // Named even with no schema (nothing validated, so the dict validates
    // it): a symbolic dict's write says how to take back what it stored,
    // logged in the operation this apply runs in.
    const write_back::WritingBack named(target, key, 0, value, schema, transformed, allow_partial);
    // `named` is built before the store and logged after it; `check` turns a negative result into
    // an error.
    const int stored = PyObject_SetItem(target, key, value);
    named.log();
    return check(stored);
}

Status drop_if_missing(Ref &value)
{
    // Turns the bridge's missing marker into an empty Ref, so callers test absence with a plain
    // truth check.
    const Maybe<bool> missing = bridge::is_missing(value.get());
    if (!missing) {
        return error;
    }
    if (*missing) {
        value = Ref();
    }
    return Status::ok;
}

Maybe<ConstEntry> const_entry(PyObject *field, PyObject *source)
{
    Maybe<MetaPtr> meta = field_meta_for(field);
    if (!meta) {
        return error;
    }
    PyObject *held = nullptr;
    // An absent key leaves `held` null, giving an entry with an empty value; only a lookup error
    // fails.
    if (PyDict_GetItemRef(source, (*meta)->key.get(), &held) < 0) {
        return error;
    }
    return ConstEntry{std::move(*meta), Ref::steal(held)};
}

Status apply_const_field_inplace(PyObject *target, PyObject *source, PyObject *field, const ValueCtx &ctx,
                                 bool inplace, ConstTrace *trace)
{
    Maybe<ConstEntry> entry = const_entry(field, source);
    if (!entry) {
        return error;
    }
    const FieldMeta &m = *entry->meta;
    PyObject *key = m.key.get();
    Ref &value = entry->value;
    if (trace != nullptr) {
        // `found` compares the key object with trace->text by identity, not by string equality.
        trace->found = value && key == trace->text;
    }
    // A value the leaf tier takes as it is stays where it is: the common case,
    // settled here without the funnel's verdict.
    if (value && target == source && m.enable_validation && m.is_exact(Py_TYPE(value.get()))) {
        return Status::ok;
    }
    if (failed(drop_if_default(m, value))) {
        return error;
    }
    // After the default check, a field that is unvalidated or accepts anything also stays as it is
    // in the same dict.
    if (value && target == source && (!m.enable_validation || m.accept_any)) {
        return Status::ok;
    }
    Ref result;
    if (value) {
        Maybe<Valued> v =
            funnel_field_value(field, m, key, value.get(), ctx, FieldOptions{nullptr, false, inplace});
        if (!v) {
            return error;
        }
        result = std::move(v->value);
    }
    else {
        // A missing or dropped value is filled with no transform, and validated only when the
        // field enables validation.
        result = missing_fill(m.enable_validation, field, m.value_spec.get(), ctx.allow_partial, nullptr, key,
                              ctx.root_path, inplace);
        if (!result) {
            return error;
        }
    }
    // Written back into the dict it came from: nothing to store.
    if (target == source && result.get() == value.get()) {
        return Status::ok;
    }
    // Reached when the target is a different mapping, or when the same dict gets a replaced value.
    return set_if_changed(target, key, result.get());
}

Error raise_keys_not_allowed(PyObject *keys, PyObject *root_path)
{
    // The message lists the keys by their repr and names the parent by its display text.
    Ref display = helpers::root_path_display(root_path);
    if (!display) {
        return error;
    }
    return raise_format(PyExc_KeyError, "Keys %S are not allowed in Schema. (parent='%U')", keys,
                        display.get());
}

Status raise_if_extra_keys(PyObject *allowed, PyObject *mapping, PyObject *root_path)
{
    Ref extra;
    // A null `allowed` admits nothing, so every key lands in `extra`. Sets use PySet_Contains and
    // other containers fall back to sequence containment; the list is created only for the first
    // extra key.
    auto consider = [&](PyObject *key) -> Status {
        int in = 0;
        if (allowed != nullptr) {
            in = PyAnySet_Check(allowed) ? PySet_Contains(allowed, key) : PySequence_Contains(allowed, key);
        }
        if (in != 0) {
            return in < 0 ? Status(error) : Status::ok;
        }
        if (!extra) {
            extra = Ref::steal(PyList_New(0));
            if (!extra) {
                return error;
            }
        }
        return check(PyList_Append(extra.get(), key));
    };
    if (PyDict_CheckExact(mapping)) {
        // A key's own __eq__ may run and change the dict.
        if (failed(dict_for_each(mapping, [&](PyObject *key, PyObject *) { return consider(key); }))) {
            return error;
        }
    }
    else {
        // Non-exact mappings, dict subclasses included, are walked through their own keys().
        Ref keys = Ref::steal(PyObject_CallMethod(mapping, "keys", nullptr));
        Ref it = keys ? Ref::steal(PyObject_GetIter(keys.get())) : Ref();
        if (!it) {
            return error;
        }
        while (Ref key = Ref::steal(PyIter_Next(it.get()))) {
            if (failed(consider(key.get()))) {
                return error;
            }
        }
        // PyIter_Next returns null both at the end and on error; only a pending exception tells
        // the two apart.
        if (PyErr_Occurred()) {
            return error;
        }
    }
    if (!extra) {
        return Status::ok;
    }
    // `sorted(extra)`: the list is ours, so it sorts in place.
    if (PyList_Sort(extra.get()) < 0) {
        return error;
    }
    return raise_keys_not_allowed(extra.get(), root_path);
}

namespace {

// Whether a plain dict holds only constant keys, told by counting the texts
// it holds: with distinct text hashes each dict key answers for at most one
// text, so a count equal to the dict's size leaves no key unaccounted for.
Maybe<bool> holds_only_const_keys(const SchemaMeta &m, PyObject *dict)
{
    Ref entries = Ref::borrow(m.const_apply_fields.get());
    // Returns false early: without distinct hashes the count proves nothing, and a dict with more
    // entries than constant fields must hold some other key.
    if (!m.const_hashes_distinct || !entries || PyDict_GET_SIZE(dict) > PyTuple_GET_SIZE(entries.get())) {
        return false;
    }
    Py_ssize_t held = 0;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(entries.get()); ++i) {
        // Each entry's first item is the key text probed in the dict.
        const int in = PyDict_Contains(dict, PyTuple_GET_ITEM(PyTuple_GET_ITEM(entries.get(), i), 0));
        if (in < 0) {
            return error;
        }
        held += in;
    }
    // Example: with three constant texts, the dict {"a": 1, "b": 2} holding two of them gives 2 ==
    // 2, so it has no extra key.
    return held == PyDict_GET_SIZE(dict);
}

}  // namespace

Status raise_if_extra_const_keys(const SchemaMeta &m, PyObject *mapping, PyObject *root_path)
{
    // Only exact dicts take the counting shortcut; a false answer still runs the full scan below,
    // which names the extras.
    if (PyDict_CheckExact(mapping)) {
        Maybe<bool> only = holds_only_const_keys(m, mapping);
        if (!only) {
            return error;
        }
        if (*only) {
            return Status::ok;
        }
    }
    // Without cached texts, `allowed` is null and every key is reported.
    Ref texts = m.const_key_texts ? Ref::borrow(m.const_key_texts.get()) : Ref();
    return raise_if_extra_keys(texts.get(), mapping, root_path);
}

Ref missing_required_keys(PyObject *schema, PyObject *kwargs)
{
    if (!PyDict_Check(kwargs)) {
        return raise_not_instance(kwargs, "dict");
    }
    const SchemaMeta &m = state(schema).caches();
    Ref out = Ref::steal(PyList_New(0));
    if (!out) {
        return error;
    }
    // Cached metadata serves when all keys are constant or an open plan exists, and in the latter
    // case the plan supplies the constant fields. Otherwise the schema's field dict is walked
    // through Python attributes.
    if (!m.has_nonconst_keys || m.plan) {
        const std::vector<Ref> &fields = m.has_nonconst_keys ? m.plan->const_fields : m.const_fields;
        for (const Ref &f : fields) {
            Ref field = Ref::borrow(f.get());
            Maybe<MetaPtr> meta = field_meta_for(field.get());
            if (!meta) {
                return error;
            }
            // Fields with a default are never required.
            if ((*meta)->has_default) {
                continue;
            }
            PyObject *key = (*meta)->key.get();
            const int in = PyDict_Contains(kwargs, key);
            // A containment error or a failed append ends the call, and present keys add nothing.
            // This branch appends the key object itself.
            if (in < 0 || (!in && PyList_Append(out.get(), key) < 0)) {
                return error;
            }
        }
        return out;
    }
    Ref fields = Ref::borrow(state(schema).fields.get());
    const Status st = dict_for_each(fields.get(), [&](PyObject *spec, PyObject *field) -> Status {
        Ref value = attr<"value">(field);
        // If the `value` attribute lookup fails, the field reports the error instead of being
        // skipped.
        Maybe<bool> has_default = value ? truth_attr<"has_default">(value.get()) : Maybe<bool>(error);
        if (!has_default || *has_default) {
            return has_default ? Status::ok : Status::error;
        }
        Maybe<bool> is_const = truth_attr<"is_const">(spec);
        // Non-constant specs are never listed as missing.
        if (!is_const || !*is_const) {
            return is_const ? Status::ok : Status::error;
        }
        const int in = PyDict_Contains(kwargs, spec);
        if (in != 0) {
            return in < 0 ? Status(error) : Status::ok;
        }
        // This branch lists `str(spec)`, not the spec object.
        Ref text = Ref::steal(PyObject_Str(spec));
        return text ? check(PyList_Append(out.get(), text.get())) : Status(error);
    });
    if (failed(st)) {
        return error;
    }
    return out;
}

namespace {

// Writes each finished field into a dict owned by the caller; the dict is borrowed and must
// outlive the sink.
class DictSink final : public FieldSink {
public:
    explicit DictSink(PyObject *dict) noexcept : dict_(dict) {}
    Status put(PyObject *key, Ref value) override { return check(PyDict_SetItem(dict_, key, value.get())); }

private:
    PyObject *dict_;
};

// The constant-key branch, under the caller's recursion guard.
Maybe<bool> const_fields_into(PyObject *schema, PyObject *kwargs, PyObject *transform, const ValueCtx &ctx,
                              bool skip_validation, FieldSink &sink)
{
    // Fields go in m.const_fields order, and each result reaches the sink before the next field
    // starts. The return value is true only when every stored value counted as scalar.
    const SchemaMeta &m = state(schema).caches();
    const bridge::TypingBridge &br = bridge::get();
    // Constant-key values are always applied in place.
    const FieldOptions options{transform, skip_validation, true};
    bool scalar = true;
    for (const Ref &f : m.const_fields) {
        Ref field = Ref::borrow(f.get());
        Maybe<ConstEntry> entry = const_entry(field.get(), kwargs);
        if (!entry) {
            return error;
        }
        const FieldMeta &fm = *entry->meta;
        PyObject *key = fm.key.get();
        Ref &value = entry->value;
        if (failed(drop_if_default(fm, value))) {
            return error;
        }
        Ref result;
        if (value) {
            Maybe<Valued> v = funnel_field_value(field.get(), fm, key, value.get(), ctx, options);
            if (!v) {
                return error;
            }
            scalar = scalar && v->scalar;
            result = std::move(v->value);
        }
        else if (fm.has_default) {
            // Stored as it comes back: the default is not applied on this path.
            result = materialize_default(fm.value_spec.get(), ctx.allow_partial);
            scalar = scalar && result && funnel::is_scalar_value(result.get());
        }
        else if (!ctx.allow_partial) {
            continue;  // reported by missing_required_keys
        }
        else {
            // A missing required field under allow_partial is applied to the bridge's missing
            // marker with allow_partial forced on, and its result counts as non-scalar.
            Ref path = path_for(key, ctx);
            result = path ? call_field_apply(field.get(), br.missing_value, true,
                                             fm.enable_wrap ? transform : nullptr, path.get(), true)
                          : Ref();
            scalar = false;
        }
        // A null result from any branch, including a failed default or path, ends the walk with
        // that error.
        if (!result || failed(sink.put(key, std::move(result)))) {
            return error;
        }
    }
    // Extra keys are checked only after every field, so a field's own error takes precedence over
    // an extra-key error.
    if (failed(raise_if_extra_const_keys(m, kwargs, ctx.root_path))) {
        return error;
    }
    return scalar;
}

}  // namespace

// Runs the same walk as the constant branch of validate_fields_native, but sends the results to
// the caller's sink instead of a new dict.
Maybe<bool> validate_const_fields(PyObject *schema, PyObject *kwargs, bool allow_partial, PyObject *transform,
                                  PyObject *root_path, bool skip_validation, bool no_path, FieldSink &sink)
{
    // Bounds the nesting depth; the text is added to the recursion error.
    RecursionGuard depth(" while validating fields");
    if (depth.failed()) {
        return error;
    }
    return const_fields_into(schema, kwargs, transform, ValueCtx{root_path, allow_partial, no_path},
                             skip_validation, sink);
}

Maybe<Valued> validate_fields_native(PyObject *schema, PyObject *kwargs, bool allow_partial,
                                     PyObject *transform, PyObject *root_path, bool skip_validation,
                                     bool no_path)
{
    RecursionGuard depth(" while validating fields");
    if (depth.failed()) {
        return error;
    }
    const SchemaMeta &m = state(schema).caches();
    const ValueCtx ctx{root_path, allow_partial, no_path};
    // Schemas with non-constant keys use an open plan when one fits the dict. Any other case falls
    // back to the full schema apply, whose result is never reported as scalar.
    if (m.has_nonconst_keys) {
        if (PyDict_Check(kwargs)) {
            if (const OpenSchemaPlan *plan = open_plan_for(m, kwargs)) {
                return open_plan_validate(*plan, kwargs, ctx, transform);
            }
        }
        Ref out = apply(schema, kwargs, allow_partial, transform, root_path, false, false);
        if (!out) {
            return error;
        }
        return Valued{std::move(out), false};
    }
    // Dict subclasses pass; other mappings are refused here.
    if (!PyDict_Check(kwargs)) {
        return raise_not_instance(kwargs, "dict");
    }
    Ref out = Ref::steal(PyDict_New());
    if (!out) {
        return error;
    }
    DictSink sink(out.get());
    const Maybe<bool> scalar = const_fields_into(schema, kwargs, transform, ctx, skip_validation, sink);
    if (!scalar) {
        return error;
    }
    // The new dict holds only the results of the constant fields.
    return Valued{std::move(out), *scalar};
}

}  // namespace norv::typing::schema
