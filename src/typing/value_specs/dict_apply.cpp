// Child application of the Dict kind: the schema's own `apply`, or, for an
// open dict whose keys are any str, its one field entry by entry.
#include "core/none.hpp"
#include "core/names.hpp"
#include "core/once.hpp"
#include "core/write_back.hpp"
#include "topology/keypath.hpp"
#include "typing/bridge/typing_bridge.hpp"
#include "typing/value_specs/services.hpp"
#include "typing/value_specs/base.hpp"
#include "typing/value_specs/classes.hpp"
#include "typing/value_specs/container_specs.hpp"
#include "typing/value_specs/primitives.hpp"

namespace norv::typing::container_specs {

namespace {

// `schema.apply(value, allow_partial=, child_transform=, root_path=, inplace=)`.
Ref schema_apply(PyObject *schema, PyObject *value, bool allow_partial, PyObject *child_transform,
                 PyObject *root_path, bool inplace)
{
    // The native class is final: its Python `apply` is this very call. The
    // kind step runs under a level the caller already counted.
    if (schema::is_schema(schema)) {
        return schema::apply_held(schema, value, allow_partial, child_transform, null_if_none(root_path),
                                  false, inplace, true);
    }
    PyObject *args[] = {schema,    value,           py_bool(allow_partial), none_if_null(child_transform),
                        root_path, py_bool(inplace)};
    return Ref::steal(
        PyObject_VectorcallMethod(interned<"apply">(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                  kwnames<"allow_partial", "child_transform", "root_path", "inplace">()));
}

// Whether the open value spec takes any value unchanged, as an unconstrained
// Any does.
Maybe<bool> open_any(PyObject *v)
{
    PyTypeObject *any = primitives::any_type();
    if (any == nullptr) {
        return error;
    }
    if (PyObject_TypeCheck(v, any)) {
        base::NativeRead read(v);
        if (read.failed()) {
            return error;
        }
        return !read.engine().frozen && !read.engine().transform;
    }
    const Maybe<bool> any_type = truth_attr<"_is_any_type">(v);
    if (!any_type || !*any_type) {
        return any_type;
    }
    Ref transform = getattr(v, "_transform");
    if (!transform) {
        return error;
    }
    if (transform.get() != Py_None) {
        return false;
    }
    const Maybe<bool> is_frozen = truth_attr<"_frozen">(v);
    if (!is_frozen) {
        return error;
    }
    return !*is_frozen;
}

// (key, value) pairs of `value.items()`, taken before any entry is touched.
Ref snapshot_items(PyObject *value)
{
    Ref items = Ref::steal(PyObject_CallMethod(value, "items", nullptr));
    Ref it = items ? Ref::steal(PyObject_GetIter(items.get())) : Ref();
    Ref out = Ref::steal(PyList_New(0));
    if (!it || !out) {
        return error;
    }
    Ref zero = new_int(0), one = new_int(1);
    if (!zero || !one) {
        return error;
    }
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        Ref k = Ref::steal(PyObject_GetItem(item.get(), zero.get()));
        Ref v = k ? Ref::steal(PyObject_GetItem(item.get(), one.get())) : Ref();
        Ref pair = v ? Ref::steal(PyTuple_Pack(2, k.get(), v.get())) : Ref();
        if (!pair || PyList_Append(out.get(), pair.get()) < 0) {
            return error;
        }
    }
    if (PyErr_Occurred()) {
        return error;
    }
    return out;
}

// The entry `x` under the open value spec or, `by_field`, under its field.
// A native callee is called directly, inside this operation: what it binds
// is taken back with a refusal of the whole value. Any other is reached
// through its Python `apply`.
Ref apply_entry(PyObject *callee, bool by_field, PyObject *x, bool allow_partial, PyObject *path,
                bool inplace)
{
    if (by_field && field::is_field(callee)) {
        return field::apply(callee, x, allow_partial, nullptr, path, inplace);
    }
    if (!by_field && base::is_final_native(callee)) {
        return base::apply_native(callee, x, allow_partial, nullptr, path, inplace);
    }
    PyObject *args[] = {callee, x, py_bool(allow_partial), py_bool(inplace), path};
    return Ref::steal(PyObject_VectorcallMethod(interned<"apply">(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                kwnames<"allow_partial", "inplace", "root_path">()));
}

}  // namespace

Ref dict_apply_kind(SpecEngine &e, PyObject *value, bool allow_partial, PyObject *child_transform,
                    engine::PathText &path, bool inplace)
{
    const DictKind *d = e.kind.get<DictKind>();
    if (!d->schema || d->schema.get() == Py_None) {
        return Ref::borrow(value);
    }
    Ref schema = Ref::borrow(d->schema.get());
    Ref open = Ref::borrow(d->open_str_value_spec.get());
    Ref open_field = Ref::borrow(d->open_str_field.get());
    Ref root = engine::ensure_keypath(path.root_path());
    if (!root) {
        return error;
    }
    if (child_transform != nullptr || !open || open.get() == Py_None) {
        return schema_apply(schema.get(), value, allow_partial, child_transform, root.get(), inplace);
    }

    // An entry is the field's, as the schema would apply it: only a field
    // that leaves it to its value spec lets the spec's shortcuts speak.
    Maybe<field::EntryRule> rule = open_field ? field::entry_rule(open_field.get()) : field::EntryRule::Spec;
    if (!rule) {
        return error;
    }
    const bool by_spec = *rule == field::EntryRule::Spec;
    Ref t;
    bool any = false;
    if (by_spec) {
        Maybe<Ref> leaf = funnel::exact_leaf_type(open.get());
        if (!leaf) {
            return error;
        }
        t = std::move(*leaf);
        const Maybe<bool> open_any_spec = open_any(open.get());
        if (!open_any_spec) {
            return error;
        }
        any = *open_any_spec;
    }
    Ref target = (!inplace && PyDict_CheckExact(value)) ? Ref::steal(PyDict_Copy(value)) : Ref::borrow(value);
    if (!target) {
        return error;
    }
    Ref entries = snapshot_items(target.get());
    if (!entries) {
        return error;
    }
    // A key that is no str, or a missing value (which stands for the field's
    // default), is the schema's to decide, for the whole dict: found before
    // any entry is applied, so none is applied twice.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.get()); ++i) {
        PyObject *pair = PyList_GET_ITEM(entries.get(), i);
        const Maybe<bool> missing = PyUnicode_Check(PyTuple_GET_ITEM(pair, 0))
                                        ? bridge::is_missing(PyTuple_GET_ITEM(pair, 1))
                                        : Maybe<bool>(true);
        if (!missing) {
            return error;
        }
        if (*missing) {
            return schema_apply(schema.get(), target.get(), allow_partial, nullptr, root.get(), inplace);
        }
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.get()); ++i) {
        PyObject *pair = PyList_GET_ITEM(entries.get(), i);
        PyObject *key = PyTuple_GET_ITEM(pair, 0), *x = PyTuple_GET_ITEM(pair, 1);
        if (t && reinterpret_cast<PyObject *>(Py_TYPE(x)) == t.get()) {
            continue;
        }
        bool custom = false;
        if (any) {
            if (bridge::is_any_fast_type(x, true)) {
                continue;
            }
            const Maybe<bool> is_custom = bridge::is_custom_typing(x);
            if (!is_custom) {
                return error;
            }
            custom = *is_custom;
        }
        if (!custom && (any || *rule == field::EntryRule::AsIs)) {
            continue;
        }
        Ref child = keypath::child_key_path(key, root.get());
        if (!child) {
            return error;
        }
        Ref r = apply_entry(by_spec ? open.get() : open_field.get(), !by_spec, x, allow_partial, child.get(),
                            inplace);
        if (!r) {
            return error;
        }
        if (r.get() == x) {
            continue;
        }
        // The dict's own write takes `r` as the entry its schema's field
        // validated; a symbolic dict's says how to take it back, which this
        // operation logs.
        const write_back::WritingBack named(target.get(), key, 0, r.get(), schema.get(), false,
                                            allow_partial);
        const int stored = PyObject_SetItem(target.get(), key, r.get());
        named.log();
        if (stored < 0) {
            return error;
        }
    }
    return target;
}

}  // namespace norv::typing::container_specs
