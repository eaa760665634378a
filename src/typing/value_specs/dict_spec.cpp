// Dict: dict values, optionally bound to a schema describing their keys and
// fields. An open Dict[str, V] keeps V at hand for the fast paths.
#include "core/names.hpp"
#include "typing/bridge/typing_bridge.hpp"
#include "typing/value_specs/services.hpp"
#include "typing/value_specs/class_kit.hpp"
#include "typing/value_specs/classes.hpp"
#include "typing/value_specs/helpers.hpp"

namespace norv::typing::classes {

namespace {

using namespace class_kit;

// create_schema(x, allow_nonconst_keys=True).
Ref create_schema(PyObject *x)
{
    // The leading null slot lets PY_VECTORCALL_ARGUMENTS_OFFSET reuse args[0] for the callee. The
    // count of 1 makes `x` the only positional argument, and Py_True is passed as the
    // `allow_nonconst_keys` keyword that follows it.
    PyObject *args[] = {nullptr, x, Py_True};
    return Ref::steal(PyObject_Vectorcall(bridge::get().create_schema, args + 1,
                                          1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                          kwnames<"allow_nonconst_keys">()));
}

// [(str_key_cls(), value)], the field list of an open str-keyed dict.
Ref open_str_fields(PyObject *value)
{
    // The key is the result of calling `str_key_cls` with no arguments. It is paired with the
    // given value spec as the only field of the list.
    Ref key = Ref::steal(PyObject_CallNoArgs(bridge::get().str_key_cls));
    if (!key) {
        return error;
    }
    Ref pair = Ref::steal(PyTuple_Pack(2, key.get(), value));
    if (!pair) {
        return error;
    }
    Ref list = Ref::steal(PyList_New(1));
    if (!list) {
        return error;
    }
    // PyList_SET_ITEM steals the reference, so `pair` is released into the slot, which was empty
    // until now, and is not decref'd here.
    PyList_SET_ITEM(list.get(), 0, pair.release());
    return list;
}

// Normalises the `schema` argument. Null or None stays None, and an existing schema is reused as
// given. A dict or list of fields goes straight to create_schema. Anything else is read as the
// value annotation of an open str-keyed dict: for `int`, the spec from_annotation gives is wrapped
// as [(str_key_cls(), spec)] before create_schema.
Ref schema_from_arg(PyObject *schema)
{
    if (schema == nullptr || schema == Py_None) {
        return none();
    }
    if (schema::is_schema(schema)) {
        return Ref::borrow(schema);
    }
    if (PyDict_Check(schema) || PyList_Check(schema)) {
        return create_schema(schema);
    }
    Ref spec = helpers::from_annotation(schema);
    if (!spec) {
        return error;
    }
    Ref fields = open_str_fields(spec.get());
    if (!fields) {
        return error;
    }
    return create_schema(fields.get());
}

}  // namespace

// The schema is normalised first. compute_open_str then derives the open value spec and field that
// dict_apply_kind uses for its entry-by-entry path. All three go into the DictKind with
// default_from_schema false, and set_default, run through build_base, may then turn it on.
Maybe<std::unique_ptr<SpecEngine>> dict_new(PyObject *schema_arg, PyObject *default_value,
                                            PyObject *default_factory, PyObject *transform, bool is_noneable,
                                            bool frozen, std::uint8_t strict)
{
    Ref schema = schema_from_arg(schema_arg);
    if (!schema) {
        return error;
    }
    Maybe<helpers::OpenStr> open = helpers::compute_open_str(schema.get());
    if (!open) {
        return error;
    }
    // Whether the caller gave no default. With a factory, build_base only records the factory and
    // never calls set_default, so this result is needed below.
    const Maybe<bool> missing = bridge::is_missing(default_value);
    if (!missing) {
        return error;
    }
    // Taken before `schema` is moved into the DictKind below, after which the Ref is empty.
    const bool has_schema = schema.get() != Py_None;
    Maybe<std::unique_ptr<SpecEngine>> e = engine::build_base(
        reinterpret_cast<PyObject *>(&PyDict_Type),
        DictKind{false, std::move(open->value_spec), std::move(schema), std::move(open->field)},
        default_value, default_factory, transform, is_noneable, frozen, strict);
    if (!e) {
        return error;
    }
    // A factory skipped the default step above; a schema still supplies the
    // default (and drops the factory).
    if (*missing && has_schema && default_factory != nullptr &&
        failed((*e)->set_default(bridge::get().missing_value, true, nullptr))) {
        return error;
    }
    return e;
}

namespace {

TypeCell DICT_TYPE;

const Signature DICT_SIG{"Dict.__new__",
                         {opt("schema"), opt("default"), opt("default_factory"), opt("transform"),
                          opt("is_noneable"), opt("frozen"), opt("strict")}};

// Arguments bind by position or keyword against DICT_SIG. Slot 1, `default`, is resolved by
// frame::default_arg, and slots 4–6 are the three flags. An explicit None for schema,
// default_factory or transform reaches dict_new as null.
PyObject *dict_tp_new(PyTypeObject *cls, PyObject *args, PyObject *kwargs)
{
    return guard([&]() -> Ref {
        Bound b;
        if (failed(DICT_SIG.bind_tuple(args, kwargs, b))) {
            return error;
        }
        Ref d = frame::default_arg(b, 1);
        Maybe<Flags> f = flags(b, 4, 5, 6);
        if (!d || !f) {
            return error;
        }
        return base::wrap(cls, dict_new(b.null_if_none(0), d.get(), b.null_if_none(2), b.null_if_none(3),
                                        f->noneable, f->frozen, f->strict));
    });
}

const Signature DICT_FROM_JSON_SIG{
    "Dict.from_json", {arg("json_value")}, {.var_kwargs = true, .method = true}};

// Reads the common JSON fields (default and flags) through read_json_common, then `schema` and
// `transform` from the JSON or the extra kwargs. A spec rebuilt from JSON never gets a default
// factory.
Ref dict_from_json(PyObject *, FastArgs a)
{
    Bound b;
    if (failed(DICT_FROM_JSON_SIG.bind(a, b))) {
        return error;
    }
    PyObject *json = b[0], *kwargs = b.varkw.get();
    Maybe<frame::JsonCommon> c = frame::read_json_common(json, kwargs);
    if (!c) {
        return error;
    }
    Maybe<Ref> schema = frame::json_field(json, "schema", kwargs);
    if (!schema) {
        return error;
    }
    Maybe<Ref> transform = frame::json_field(json, "transform", kwargs);
    if (!transform) {
        return error;
    }
    return base::wrap(dict_type(),
                      dict_new(null_if_none(schema->get()), c->default_value.get(), nullptr,
                               null_if_none(transform->get()), c->is_noneable, c->frozen, c->strict));
}

const Signature DICT_TYPE_ARGS_SIG{"Dict.with_type_args", {arg("type_args")}, {.method = true}};

// With two type arguments, only a str key type makes a schema, the open field list for the value
// type. Any other key type gives no schema: Dict[int, str] is an unconstrained dict. A single dict
// argument is used as the schema itself. Every result has the missing default, no factory, no
// transform, not noneable, not frozen and unset strictness.
Ref dict_with_type_args(FastArgs a)
{
    Bound b;
    if (failed(DICT_TYPE_ARGS_SIG.bind(a, b))) {
        return error;
    }
    Ref args = helpers::as_type_args(b[0]);
    if (!args) {
        return error;
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(args.get());
    Ref schema;
    if (n == 2) {
        PyObject *k = PyTuple_GET_ITEM(args.get(), 0);
        // Identity test: only the builtin `str` type itself opens the dict, so a subclass of str
        // as key type gives None.
        schema = k == reinterpret_cast<PyObject *>(&PyUnicode_Type)
                     ? open_str_fields(PyTuple_GET_ITEM(args.get(), 1))
                     : none();
        if (!schema) {
            return error;
        }
    }
    else if (n == 1 && PyDict_Check(PyTuple_GET_ITEM(args.get(), 0))) {
        schema = Ref::borrow(PyTuple_GET_ITEM(args.get(), 0));
    }
    else {
        return raise_format(PyExc_TypeError,
                            "`nv.typing.Dict` accepts 1 dict type argument as the schema, or 2 type "
                            "arguments as the key type and value type. Encountered: %R.",
                            args.get());
    }
    Ref d = helpers::missing_default();
    if (!d) {
        return error;
    }
    return base::wrap(dict_type(),
                      dict_new(schema.get(), d.get(), nullptr, nullptr, false, false, STRICT_UNSET));
}

Ref dict_with_type_args_method(PyObject *, FastArgs a)
{
    return dict_with_type_args(a);
}

// Builds the same spec as with_type_args, then returns what generic_getitem_result makes of it.
Ref dict_class_getitem(PyObject *, FastArgs a)
{
    Ref spec = dict_with_type_args(a);
    if (!spec) {
        return error;
    }
    return helpers::generic_getitem_result(spec.get());
}

// A null schema reads as None through the `schema` property.
Ref get_schema(SpecEngine &e)
{
    return none_if_null(e.kind.get<DictKind>()->schema);
}

PyMethodDef DICT_METHODS[] = {
    NORV_SPEC_APPLY_METHOD,
    NORV_SPEC_COPY_METHODS,
    method<dict_from_json>("from_json", "from_json($cls, json_value, **kwargs)\n--\n\n", METH_CLASS),
    method<dict_with_type_args_method>("with_type_args", "with_type_args($cls, type_args)\n--\n\n",
                                       METH_CLASS),
    method<dict_class_getitem>("__class_getitem__", "__class_getitem__($cls, type_args)\n--\n\n", METH_CLASS),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef DICT_GETSET[] = {
    {"skip_user_transform", frame::skip_user_transform, nullptr, nullptr, nullptr},
    {"schema", kind_getter<get_schema>, nullptr, const_cast<char *>("The schema of this dict, or None."),
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

NORV_SPEC_CLASS_SPEC(
    DICT, "Dict",
    "Dict(schema=None, default=..., default_factory=None, transform=None, is_noneable=False, "
    "frozen=False, strict=None)\n--\n\nValue spec of a dict, optionally bound to a schema.",
    dict_tp_new, DICT_METHODS, DICT_GETSET, 0)

}  // namespace

// Returns the Dict type that make builds from DICT_SPEC, with DICT_TYPE as its cell.
// dict_from_json and dict_with_type_args wrap their engines in this type.
PyTypeObject *dict_type()
{
    return make(DICT_TYPE, &DICT_SPEC);
}

}  // namespace norv::typing::classes
