/*
 * Shared helpers of the key-spec classes. They build the "cannot extend" refusal, implement the
 * equality-only `extend` of string keys, send an extend check to the ListKey or TupleKey refusal,
 * read one entry of a JSON dict, and provide constant getters and instance allocation.
 */
#include "typing/key_specs/common.hpp"

#include "core/args.hpp"
#include "core/registry.hpp"
#include "core/truth.hpp"
#include "typing/key_specs/key_specs.hpp"

namespace norv::typing::key_specs {

Error raise_extend_reject(PyObject *exc, PyObject *self, PyObject *base, const char *reason)
{
    // Both str() results are built before raising, so a failing str() leaves its own error instead
    // of a partial message.
    Ref self_text = str_of(self);
    if (!self_text) {
        return error;
    }
    Ref base_text = str_of(base);
    if (!base_text) {
        return error;
    }
    return raise_format(exc, "%U cannot extend %U%s", self_text.get(), base_text.get(), reason);
}

Ref extend_if_equal(PyObject *self, PyObject *base)
{
    // Python equality decides, so the key spec's own comparison slot is used. For example, a
    // ConstStrKey with text "a" extending the str "a" returns itself.
    const Maybe<bool> eq = eq_truth(self, base);
    if (!eq) {
        return error;
    }
    if (*eq) {
        return Ref::borrow(self);
    }
    return raise_extend_reject(PyExc_KeyError, self, base, " for keys are different.");
}

// Returns false when `key` is neither a ListKey nor a TupleKey, true once its refusal check
// passes, and an error when refused or when either class could not be created.
Maybe<bool> check_extend(PyObject *key, PyObject *base)
{
    PyTypeObject *list = list_key_type();
    PyTypeObject *tuple = tuple_key_type();
    if (list == nullptr || tuple == nullptr) {
        return error;
    }
    Status (*refusal)(PyObject *, PyObject *) = Py_TYPE(key) == list    ? list_key_refusal
                                                : Py_TYPE(key) == tuple ? tuple_key_refusal
                                                                        : nullptr;
    if (refusal == nullptr) {
        return false;
    }
    if (failed(refusal(key, base))) {
        return error;
    }
    return true;
}

Status from_json_field(PyObject *json_value, const char *name, Ref &out)
{
    if (!PyDict_Check(json_value)) {
        return raise_not_instance(json_value, "dict");
    }
    PyObject *value = nullptr;
    // When the entry is absent this returns 0 and leaves `value` null, so `out` ends up empty.
    // When present, `value` holds a new reference, which steal adopts.
    if (PyDict_GetItemStringRef(json_value, name, &value) < 0) {
        return error;
    }
    out = Ref::steal(value);
    return Status::ok;
}

Ref false_value(PyObject *)
{
    return new_bool(false);
}

Ref none_value(PyObject *)
{
    return none();
}

Ref alloc_instance(PyTypeObject *type)
{
    if (type == nullptr) {
        return error;
    }
    return Ref::steal(type->tp_alloc(type, 0));
}

}  // namespace norv::typing::key_specs
