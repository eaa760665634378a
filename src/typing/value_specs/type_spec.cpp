// Type: values that are classes, subclasses of a type given directly or by
// name (a forward reference the host resolves later).
#include "core/names.hpp"
#include "typing/bridge/typing_bridge.hpp"
#include "typing/value_specs/class_kit.hpp"
#include "typing/value_specs/classes.hpp"
#include "typing/value_specs/helpers.hpp"

namespace norv::typing::classes {

namespace {

using namespace class_kit;

// Views a type object as the plain object pointer that the isinstance check and the base builder
// take.
PyObject *type_obj(PyTypeObject *t) noexcept
{
    return reinterpret_cast<PyObject *>(t);
}

}  // namespace

// Builds the engine for a Type spec. A string `t` is turned into a forward reference by the
// bridge's factory and is not checked further here. Any other `t` must be an instance of `type`,
// something the bridge reports as generic, or `typing.Any` itself; otherwise a TypeError is
// raised. The engine's value type is always `type`, so the values it accepts are classes. TypeKind
// keeps `t` together with the forward reference, which is empty unless `t` was a string.
Maybe<std::unique_ptr<SpecEngine>> type_new(PyObject *t, PyObject *default_value, PyObject *default_factory,
                                            bool is_noneable, bool frozen, std::uint8_t strict)
{
    Ref forward_ref;
    if (PyUnicode_Check(t)) {
        // A null result means the factory raised, and that error is returned as it stands.
        forward_ref = Ref::steal(PyObject_CallOneArg(bridge::get().make_forward_ref, t));
        if (!forward_ref) {
            return error;
        }
    }
    else {
        // `typing.Any` is looked up on every non-string call, before the checks run, so a failed
        // import or attribute read is reported even when `t` is an ordinary class.
        Ref typing = Ref::steal(PyImport_ImportModule("typing"));
        Ref any = typing ? getattr(typing.get(), "Any") : Ref();
        if (!any) {
            return error;
        }
        // The generic test runs only when `t` is not a type instance. If either call raises,
        // `accepted` is left empty and the error is returned just below.
        Maybe<bool> accepted = is_instance(t, type_obj(&PyType_Type));
        if (accepted && !*accepted) {
            accepted = bridge::call_is_generic(t);
        }
        if (!accepted) {
            return error;
        }
        // `typing.Any` is let through by identity even when neither test accepts it. For example,
        // the string 3 fails both tests, is not Any, and raises "3 is not a type."
        if (!*accepted && t != any.get()) {
            return raise_format(PyExc_TypeError, "%R is not a type.", t);
        }
    }
    return engine::build_base(type_obj(&PyType_Type), TypeKind{Ref::borrow(t), std::move(forward_ref)},
                              default_value, default_factory, nullptr, is_noneable, frozen, strict);
}

namespace {

TypeCell TYPE_TYPE;

const Signature TYPE_SIG{
    "Type.__new__",
    {arg("t"), opt("default"), opt("default_factory"), opt("is_noneable"), opt("frozen"), opt("strict")}};

// Positions follow TYPE_SIG: 0 is `t`, 1 is default, 2 is default_factory, and 3 to 5 are the
// flags. A default_factory of None reaches `type_new` as null.
PyObject *type_tp_new(PyTypeObject *cls, PyObject *args, PyObject *kwargs)
{
    return guard([&]() -> Ref {
        Bound b;
        if (failed(TYPE_SIG.bind_tuple(args, kwargs, b))) {
            return error;
        }
        Ref d = frame::default_arg(b, 1);
        Maybe<Flags> f = flags(b, 3, 4, 5);
        if (!f) {
            return error;
        }
        return base::wrap(cls, type_new(b[0], d.get(), b.null_if_none(2), f->noneable, f->frozen, f->strict));
    });
}

const Signature TYPE_FROM_JSON_SIG{
    "Type.from_json", {arg("json_value")}, {.var_kwargs = true, .method = true}};

Ref type_from_json(PyObject *, FastArgs a)
{
    Bound b;
    if (failed(TYPE_FROM_JSON_SIG.bind(a, b))) {
        return error;
    }
    Maybe<frame::JsonCommon> c = frame::read_json_common(b[0], b.varkw.get());
    if (!c) {
        return error;
    }
    // `t` is required. Its absence raises with the given message rather than falling back to a
    // default.
    Ref t = required_json_field(b[0], "t", b.varkw.get(), "Type json missing 't'.");
    if (!t) {
        return error;
    }
    return base::wrap(type_type(), type_new(t.get(), c->default_value.get(), nullptr, c->is_noneable,
                                            c->frozen, c->strict));
}

const Signature TYPE_TYPE_ARGS_SIG{"Type.with_type_args", {arg("type_args")}, {.method = true}};

// Shared by `with_type_args` and `__class_getitem__`. Exactly one type argument is allowed:
// `Type[int]` gives args `(int,)` and builds `Type(int)` with the missing default, not noneable,
// not frozen and strict unset.
Ref type_with_type_args(FastArgs a)
{
    Bound b;
    if (failed(TYPE_TYPE_ARGS_SIG.bind(a, b))) {
        return error;
    }
    Ref args = helpers::as_type_args(b[0]);
    if (!args) {
        return error;
    }
    if (PyTuple_GET_SIZE(args.get()) != 1) {
        return raise_format(PyExc_TypeError, "`nv.typing.Type` requires 1 type argument. Encountered: %S.",
                            b[0]);
    }
    Ref d = helpers::missing_default();
    return base::wrap(
        type_type(), type_new(PyTuple_GET_ITEM(args.get(), 0), d.get(), nullptr, false, false, STRICT_UNSET));
}

Ref type_with_type_args_method(PyObject *, FastArgs a)
{
    return type_with_type_args(a);
}

Ref type_class_getitem(PyObject *, FastArgs a)
{
    Ref spec = type_with_type_args(a);
    if (!spec) {
        return error;
    }
    return helpers::generic_getitem_result(spec.get());
}

Ref get_type(SpecEngine &e)
{
    const TypeKind *t = e.kind.get<TypeKind>();
    // When a forward reference exists, its `cls` attribute is read on every access, so a later
    // resolution by the host shows up here without rebuilding the spec.
    if (t->forward_ref) {
        return attr<"cls">(t->forward_ref.get());
    }
    return Ref::borrow(t->t.get());
}

PyMethodDef TYPE_METHODS[] = {
    NORV_SPEC_APPLY_METHOD,
    NORV_SPEC_COPY_METHODS,
    method<type_from_json>("from_json", "from_json($cls, json_value, **kwargs)\n--\n\n", METH_CLASS),
    method<type_with_type_args_method>("with_type_args", "with_type_args($cls, type_args)\n--\n\n",
                                       METH_CLASS),
    method<type_class_getitem>("__class_getitem__", "__class_getitem__($cls, type_args)\n--\n\n", METH_CLASS),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef TYPE_GETSET[] = {
    {"skip_user_transform", frame::skip_user_transform, nullptr, nullptr, nullptr},
    {"type", kind_getter<get_type>, nullptr,
     const_cast<char *>("The desired type (resolving a forward ref)."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

NORV_SPEC_CLASS_SPEC(
    TYPE, "Type",
    "Type(t, default=..., default_factory=None, is_noneable=False, frozen=False, strict=None)"
    "\n--\n\nValue spec of a class: a subclass of the given type.",
    type_tp_new, TYPE_METHODS, TYPE_GETSET, 0)

}  // namespace

PyTypeObject *type_type()
{
    // `from_json` and `with_type_args` always wrap into this class, even when called on a
    // subclass.
    return make(TYPE_TYPE, &TYPE_SPEC);
}

}  // namespace norv::typing::classes
