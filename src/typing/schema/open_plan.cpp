/*
 * Validates a keyword dict against a schema's open plan: its constant fields plus one wildcard
 * field that takes every key no constant field claims. `open_plan_for` hands out the plan only
 * when every key is a str. `open_plan_validate` fills the constant fields placed before the
 * wildcard, passes every other given key through the wildcard field, and fills the remaining
 * constant fields. Only then does it store the wildcard results, so the new dict holds every
 * constant key first. `open_fill_value` picks, for each value, between the default fill, the
 * field's own `apply` at a child path, and the funnel.
 */
#include "typing/schema/open_plan.hpp"

#include <utility>
#include <vector>

#include "topology/keypath.hpp"
#include "typing/field/field_meta.hpp"
#include "typing/value_specs/helpers.hpp"

namespace norv::typing::schema {

// Null when the schema has no plan or any key is not a str; the scan only checks types, so it runs
// no host code.
const OpenSchemaPlan *open_plan_for(const SchemaMeta &meta, PyObject *dict) noexcept
{
    if (!meta.plan) {
        return nullptr;
    }
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(dict, &pos, &k, &v)) {
        if (!PyUnicode_Check(k)) {
            return nullptr;
        }
    }
    return meta.plan.get();
}

// A value that stands for the field's default is treated as absent. If a validating field has a
// transform, a given value goes through the field's `apply` at the child path. The one exception
// is a transform that leaves scalars alone meeting a scalar value. Every other given value takes
// the funnel with no transform.
Maybe<Valued> open_fill_value(PyObject *field, const FieldMeta &meta, PyObject *key, PyObject *value,
                              const ValueCtx &ctx, PyObject *transform, bool scalar_identity)
{
    if (value != nullptr) {
        const Maybe<bool> absent = stands_for_default(meta, value);
        if (!absent) {
            return error;
        }
        if (*absent) {
            value = nullptr;
        }
    }
    Ref result;
    if (value == nullptr) {
        // The transform reaches the fill only when the field validates.
        result = missing_fill(meta.enable_validation, field, meta.value_spec.get(), ctx.allow_partial,
                              meta.enable_validation ? transform : nullptr, key, ctx.root_path, false);
    }
    else if (meta.enable_validation && transform != nullptr &&
             !(scalar_identity && funnel::is_scalar_value(value))) {
        Ref path = keypath::child_key_path(key, ctx.root_path);
        result =
            path ? call_field_apply(field, value, ctx.allow_partial, transform, path.get(), false) : Ref();
    }
    else {
        return funnel_field_value(field, meta, key, value, ctx, FieldOptions{nullptr, false, false});
    }
    if (!result) {
        return error;
    }
    // Whether the value is a scalar is judged on the result, not on the value given.
    const bool scalar = funnel::is_scalar_value(result.get());
    return Valued{std::move(result), scalar};
}

namespace {

Status fill_const(PyObject *out, PyObject *kwargs, PyObject *field, const ValueCtx &ctx, PyObject *transform,
                  bool scalar_identity, bool &scalar)
{
    // Held so the field outlives any host code the fill runs.
    Ref hold = Ref::borrow(field);
    Maybe<ConstEntry> entry = const_entry(field, kwargs);
    if (!entry) {
        return error;
    }
    PyObject *key = entry->meta->key.get();
    Maybe<Valued> v =
        open_fill_value(field, *entry->meta, key, entry->value.get(), ctx, transform, scalar_identity);
    if (!v) {
        return error;
    }
    // `scalar` only ever goes from true to false, across every field of the call.
    scalar = scalar && v->scalar;
    return check(PyDict_SetItem(out, key, v->value.get()));
}

}  // namespace

Maybe<Valued> open_plan_validate(const OpenSchemaPlan &plan, PyObject *kwargs, const ValueCtx &ctx,
                                 PyObject *transform)
{
    bool scalar_identity = false;
    if (transform != nullptr) {
        Maybe<bool> identity = funnel::is_scalar_identity_transform(transform);
        if (!identity) {
            return error;
        }
        scalar_identity = *identity;
    }
    Ref out = Ref::steal(PyDict_New());
    if (!out) {
        return error;
    }
    bool scalar = true;
    const std::size_t n = plan.const_fields.size();
    // Constant fields at positions below `wildcard_pos` run before the wildcard keys; a position
    // past the end puts them all first.
    const std::size_t split = std::min(plan.wildcard_pos, n);
    for (std::size_t i = 0; i < split; ++i) {
        if (failed(fill_const(out.get(), kwargs, plan.const_fields[i].get(), ctx, transform, scalar_identity,
                              scalar))) {
            return error;
        }
    }
    Ref wildcard = Ref::borrow(plan.wildcard_field.get());
    Maybe<MetaPtr> meta = field_meta_for(wildcard.get());
    if (!meta) {
        return error;
    }
    // Walked in place, as the dict's own iterator would: host code run by a
    // field must not change the dict meanwhile.
    std::vector<std::pair<Ref, Ref>> taken;
    const Py_ssize_t size = PyDict_GET_SIZE(kwargs);
    Py_ssize_t seen = 0, pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(kwargs, &pos, &k, &v)) {
        // More entries than the starting size, or a size that differs after a field ran, means
        // host code changed the dict.
        if (++seen > size) {
            panic("dictionary keys changed during iteration");
        }
        // Keys of constant fields are filled by `fill_const`, never by the wildcard.
        if (key_in_plan_consts(plan.const_index, k)) {
            continue;
        }
        Ref key = Ref::borrow(k), value = Ref::borrow(v);
        Maybe<Valued> r =
            open_fill_value(wildcard.get(), **meta, key.get(), value.get(), ctx, transform, scalar_identity);
        if (!r) {
            return error;
        }
        if (PyDict_GET_SIZE(kwargs) != size) {
            panic("dictionary changed size during iteration");
        }
        scalar = scalar && r->scalar;
        taken.emplace_back(std::move(key), std::move(r->value));
    }
    for (std::size_t i = split; i < n; ++i) {
        if (failed(fill_const(out.get(), kwargs, plan.const_fields[i].get(), ctx, transform, scalar_identity,
                              scalar))) {
            return error;
        }
    }
    // Wildcard results go in last, after every constant field.
    for (const auto &[key, value] : taken) {
        if (PyDict_SetItem(out.get(), key.get(), value.get()) < 0) {
            return error;
        }
    }
    return Valued{std::move(out), scalar};
}

}  // namespace norv::typing::schema
