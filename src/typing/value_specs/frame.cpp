/*
 * Common plumbing shared by the value-spec classes. It turns a bound argument list or a JSON dict
 * into the default value and the is_noneable, frozen and strict settings, and it provides the
 * copy, deepcopy and skip_user_transform entry points. The strict setting travels as one byte with
 * three states: STRICT_UNSET, STRICT_TRUE and STRICT_FALSE. Each copy path checks that the spec is
 * live, then holds a SharedBorrow on it while reading its engine. It wraps the cloned engine in
 * the caller's own Python type, so subclasses survive copying.
 */
#include "typing/value_specs/frame.hpp"

#include <cstring>

#include "core/borrow.hpp"
#include "core/registry.hpp"
#include "typing/bridge/typing_bridge.hpp"
#include "typing/value_specs/base.hpp"
#include "typing/value_specs/helpers.hpp"

namespace norv::typing::frame {

// An absent argument yields the bridge's missing value instead of a null Ref, which keeps "no
// default" apart from an explicit default of None.
Ref default_arg(const Bound &b, std::size_t i)
{
    return b.has(i) ? Ref::borrow(b[i]) : helpers::missing_default();
}

Maybe<std::uint8_t> strict_param(const Bound &b, std::size_t i)
{
    // An empty optional maps to STRICT_UNSET and a present bool maps to STRICT_TRUE or
    // STRICT_FALSE; a failed conversion returns the error.
    Maybe<std::optional<bool>> strict = opt_bool_arg("strict", b[i], ArgCause::ConversionCause);
    if (!strict) {
        return error;
    }
    if (!*strict) {
        return std::uint8_t{STRICT_UNSET};
    }
    return std::uint8_t{**strict ? STRICT_TRUE : STRICT_FALSE};
}

// Returns an empty Ref, not an error, when the key is absent; a present value is passed through
// bridge::call_from_json with the caller's kwargs before it is returned.
Maybe<Ref> json_field(PyObject *json, const char *key, PyObject *kwargs)
{
    Ref k = new_str(key);
    if (!k) {
        return error;
    }
    PyObject *found = nullptr;
    // PyDict_GetItemRef gives -1 on error, 0 for a missing key, and 1 with a new reference stored
    // in found.
    const int rc = PyDict_GetItemRef(json, k.get(), &found);
    if (rc < 0) {
        return error;
    }
    if (rc == 0) {
        return Ref();
    }
    Ref value = Ref::steal(found);
    return some(bridge::call_from_json(value.get(), kwargs));
}

namespace {

// json[key] as a bool, nothing when the key is absent.
Maybe<std::optional<bool>> json_bool(PyObject *json, const char *key)
{
    Ref k = new_str(key);
    if (!k) {
        return error;
    }
    PyObject *found = nullptr;
    const int rc = PyDict_GetItemRef(json, k.get(), &found);
    if (rc < 0) {
        return error;
    }
    // found is still null when the key is missing, so taking ownership before the rc check holds
    // nothing in that case.
    Ref value = Ref::steal(found);
    if (rc == 0) {
        return std::optional<bool>();
    }
    Maybe<bool> b = to_bool(value.get());
    if (!b) {
        return error;
    }
    return std::optional<bool>(*b);
}

}  // namespace

// Example: {"strict": false} gives the missing default, is_noneable and frozen false, and
// STRICT_FALSE, while {} gives the same but STRICT_UNSET. A non-dict raises before any field is
// read.
Maybe<JsonCommon> read_json_common(PyObject *json, PyObject *kwargs)
{
    if (!PyDict_Check(json)) {
        return raise_not_instance(json, "dict");
    }
    JsonCommon c;
    Maybe<Ref> default_value = json_field(json, "default", kwargs);
    if (!default_value) {
        return error;
    }
    c.default_value = *default_value ? std::move(*default_value) : helpers::missing_default();
    const Maybe<std::optional<bool>> noneable = json_bool(json, "is_noneable");
    if (!noneable) {
        return error;
    }
    const Maybe<std::optional<bool>> frozen = json_bool(json, "frozen");
    if (!frozen) {
        return error;
    }
    const Maybe<std::optional<bool>> strict = json_bool(json, "strict");
    if (!strict) {
        return error;
    }
    c.is_noneable = noneable->value_or(false);
    c.frozen = frozen->value_or(false);
    c.strict = *strict ? (**strict ? STRICT_TRUE : STRICT_FALSE) : STRICT_UNSET;
    return c;
}

namespace {

// The callers in this file check liveness and take a borrow before this dereferences the engine
// pointer.
SpecEngine &read_engine(PyObject *self)
{
    return *base::as_spec(self)->engine;
}

}  // namespace

Ref spec_copy(PyObject *self)
{
    if (failed(base::check_live(self))) {
        return error;
    }
    // The shared borrow is held through the clone, so a writer taking an exclusive borrow, such as
    // Any.annotate, is kept out while the engine is read.
    SharedBorrow b(base::as_spec(self)->borrow);
    if (b.failed()) {
        return error;
    }
    // Passes true to shallow_clone, where skip_user_transform passes false.
    return base::wrap(Py_TYPE(self), read_engine(self).shallow_clone(true));
}

Ref spec_deepcopy(PyObject *self, FastArgs a)
{
    static const Signature sig{"__deepcopy__", {arg("_memo")}, {.method = true}};
    Bound bound;
    if (failed(base::check_live(self)) || failed(sig.bind(a, bound))) {
        return error;
    }
    SharedBorrow b(base::as_spec(self)->borrow);
    if (b.failed()) {
        return error;
    }
    Maybe<std::unique_ptr<SpecEngine>> copy = read_engine(self).deep_clone();
    if (!copy) {
        return error;
    }
    return base::wrap(Py_TYPE(self), std::move(*copy));
}

// Getter: a spec without a transform returns itself; otherwise it returns a shallow clone made
// with false, under the same shared borrow as the copy paths.
PyObject *skip_user_transform(PyObject *self, void *)
{
    return guard([&]() -> Ref {
        if (failed(base::check_live(self))) {
            return error;
        }
        SharedBorrow b(base::as_spec(self)->borrow);
        if (b.failed()) {
            return error;
        }
        SpecEngine &e = read_engine(self);
        if (!e.transform) {
            return Ref::borrow(self);
        }
        return base::wrap(Py_TYPE(self), e.shallow_clone(false));
    });
}

Status init_class(PyTypeObject *tp)
{
    // Only the part after the last dot of tp_name is kept, so a tp_name of "a.b.List" and a
    // tp_name of "List" both give "norv.typing.List".
    const char *dot = std::strrchr(tp->tp_name, '.');
    Ref key = Ref::steal(PyUnicode_FromFormat("norv.typing.%s", dot ? dot + 1 : tp->tp_name));
    if (!key) {
        return error;
    }
    return set_class_attr(tp, "__serialization_key__", key.get());
}

PyObject *spec_base_bases()
{
    // Kept in the static cell: a one-element tuple holding the base spec type, built by the
    // lambda.
    static ObjectCell BASES;
    return BASES.get_or_init([]() -> Ref {
        PyTypeObject *base = base::type();
        if (base == nullptr) {
            return error;
        }
        return Ref::steal(PyTuple_Pack(1, reinterpret_cast<PyObject *>(base)));
    });
}

}  // namespace norv::typing::frame
