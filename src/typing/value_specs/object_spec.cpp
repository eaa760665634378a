// Object: instances of a class given directly, by name (a forward reference
// the host resolves later), or as a generic alias.
#include "core/names.hpp"
#include "core/truth.hpp"
#include "typing/bridge/typing_bridge.hpp"
#include "typing/value_specs/class_kit.hpp"
#include "typing/value_specs/classes.hpp"
#include "typing/value_specs/helpers.hpp"

namespace norv::typing::classes {

namespace {

using namespace class_kit;

// An optional attribute whose failed read counts as absent (an empty Ref).
Maybe<Ref> lenient_getattr(PyObject *o, const char *name)
{
    // An empty Ref means the attribute is absent or its read failed with an error that
    // discard_ordinary_error clears; an error it does not clear is returned.
    Ref v = getattr(o, name);
    if (!v && failed(discard_ordinary_error())) {
        return error;
    }
    return v;
}

}  // namespace

// t is sorted in this order: a forward-reference instance, a str, a class, and anything else.
// Anything else must carry a true __no_type_check__ or be generic per the bridge.
Maybe<std::unique_ptr<SpecEngine>> object_new(PyObject *t, PyObject *default_value, PyObject *default_factory,
                                              PyObject *transform, bool is_noneable, bool frozen,
                                              std::uint8_t strict)
{
    // None is refused before any classification.
    if (t == Py_None) {
        return raise(PyExc_TypeError, "\"cls\" for Object spec cannot be None.");
    }
    const bridge::TypingBridge &br = bridge::get();
    Ref forward_ref, value_type;
    const Maybe<bool> is_ref = is_instance(t, br.forward_ref_cls);
    if (!is_ref) {
        return error;
    }
    // A forward reference serves both as the reference and as the value type.
    if (*is_ref) {
        forward_ref = Ref::borrow(t);
        value_type = Ref::borrow(t);
    }
    else if (PyUnicode_Check(t)) {
        // The bridge turns a str into a forward reference, while the value type stays the str
        // itself; Object("Foo") holds make_forward_ref("Foo") and "Foo".
        forward_ref = Ref::steal(PyObject_CallOneArg(br.make_forward_ref, t));
        if (!forward_ref) {
            return error;
        }
        value_type = Ref::borrow(t);
    }
    else {
        // This is checked with isinstance against type, so classes with a custom metaclass also
        // count.
        const Maybe<bool> is_class = is_instance(t, reinterpret_cast<PyObject *>(&PyType_Type));
        if (!is_class) {
            return error;
        }
        if (*is_class) {
            PyObject *object = bridge::builtin_object_type();
            if (object == nullptr) {
                return error;
            }
            // Only the builtin object itself is refused; any other class is its own value type.
            if (t == object) {
                return raise(PyExc_TypeError, "<class 'object'> is too general for Object spec.");
            }
            value_type = Ref::borrow(t);
        }
        else {
            // A missing or unreadable __no_type_check__ counts as false.
            Maybe<Ref> flag = lenient_getattr(t, "__no_type_check__");
            if (!flag) {
                return error;
            }
            const Maybe<bool> no_type_check = truth_or(flag->get(), false);
            if (!no_type_check) {
                return error;
            }
            // A value marked __no_type_check__ gets the builtin object as its value type.
            if (*no_type_check) {
                PyObject *object = bridge::builtin_object_type();
                if (object == nullptr) {
                    return error;
                }
                value_type = Ref::borrow(object);
            }
            else {
                const Maybe<bool> generic = bridge::call_is_generic(t);
                if (!generic) {
                    return error;
                }
                // Anything left that the bridge does not report as generic raises TypeError; a
                // generic keeps t as its value type.
                if (!*generic) {
                    return raise_format(PyExc_TypeError,
                                        "\"cls\" for Object spec should be a type or str. Encountered: %R.",
                                        t);
                }
                value_type = Ref::borrow(t);
            }
        }
    }
    // forward_ref stays empty for classes, generics and __no_type_check__ values.
    return engine::build_base(value_type.get(), ObjectKind{std::move(forward_ref)}, default_value,
                              default_factory, transform, is_noneable, frozen, strict);
}

// An empty Ref means rejection, not an error. Only an exact type match is accepted, so an instance
// of a subclass of cls is rejected. With allow_partial, any instance of exactly cls passes.
Maybe<Ref> object_accept(PyObject *cls, PyObject *value, bool allow_partial)
{
    if (reinterpret_cast<PyObject *>(Py_TYPE(value)) != cls) {
        return Ref();
    }
    if (allow_partial) {
        return Ref::borrow(value);
    }
    // The partial flag is read only when the bridge marks cls as possibly partial.
    const Maybe<bool> marked = bridge::is_maybe_partial(cls);
    if (!marked) {
        return error;
    }
    if (*marked) {
        const Maybe<bool> partial = bridge::read_sym_partial(value);
        if (!partial) {
            return error;
        }
        if (*partial) {
            return Ref();
        }
    }
    return Ref::borrow(value);
}

// Here the marker is read from the value's own type. A partial value raises ValueError with the
// path instead of being rejected.
Ref object_apply_kind(PyObject *value, bool allow_partial, engine::PathText &path)
{
    const Maybe<bool> marked = bridge::is_maybe_partial(reinterpret_cast<PyObject *>(Py_TYPE(value)));
    if (!marked) {
        return error;
    }
    if (allow_partial || !*marked) {
        return Ref::borrow(value);
    }
    Maybe<bool> partial = truth_attr<"sym_partial">(value);
    if (!partial) {
        return error;
    }
    if (!*partial) {
        return Ref::borrow(value);
    }
    Ref text = Ref::steal(PyUnicode_FromFormat("Object %S is not fully bound.", value));
    // The path text is only requested once the message text exists; a null from either stops with
    // an error.
    PyObject *path_text = text ? path.get() : nullptr;
    if (path_text == nullptr) {
        return error;
    }
    // The bridge combines the message with the path, and the result is then raised as ValueError.
    Ref message = bridge::message_on_path(text.get(), path_text);
    if (!message) {
        return error;
    }
    PyErr_SetObject(PyExc_ValueError, message.get());
    return error;
}

namespace {

TypeCell OBJECT_TYPE;

// Bound by position in tp_new: 0 is t, 1 is default, 2 is default_factory, 3 is transform, and 4
// to 6 are the flags.
const Signature OBJECT_SIG{"Object.__new__",
                           {arg("t"), opt("default"), opt("default_factory"), opt("transform"),
                            opt("is_noneable"), opt("frozen"), opt("strict")}};

PyObject *object_tp_new(PyTypeObject *cls, PyObject *args, PyObject *kwargs)
{
    return guard([&]() -> Ref {
        Bound b;
        if (failed(OBJECT_SIG.bind_tuple(args, kwargs, b))) {
            return error;
        }
        // An absent default becomes the bridge's missing value.
        Ref d = frame::default_arg(b, 1);
        Maybe<Flags> f = flags(b, 4, 5, 6);
        if (!f) {
            return error;
        }
        // A None default_factory or transform is passed as null, the same as not giving it.
        return base::wrap(cls, object_new(b[0], d.get(), b.null_if_none(2), b.null_if_none(3), f->noneable,
                                          f->frozen, f->strict));
    });
}

const Signature OBJECT_FROM_JSON_SIG{
    "Object.from_json", {arg("json_value")}, {.var_kwargs = true, .method = true}};

Ref object_from_json(PyObject *, FastArgs a)
{
    Bound b;
    if (failed(OBJECT_FROM_JSON_SIG.bind(a, b))) {
        return error;
    }
    PyObject *json = b[0], *kwargs = b.varkw.get();
    Maybe<frame::JsonCommon> c = frame::read_json_common(json, kwargs);
    if (!c) {
        return error;
    }
    // t is required; without it the call raises with the given message.
    Ref t = required_json_field(json, "t", kwargs, "Object json missing 't'.");
    if (!t) {
        return error;
    }
    // An absent transform and a JSON null both end as null.
    Maybe<Ref> transform = frame::json_field(json, "transform", kwargs);
    if (!transform) {
        return error;
    }
    return base::wrap(object_type(),
                      object_new(t.get(), c->default_value.get(), nullptr, null_if_none(transform->get()),
                                 c->is_noneable, c->frozen, c->strict));
}

const Signature OBJECT_TYPE_ARGS_SIG{"Object.with_type_args", {arg("type_args")}, {.method = true}};

Ref object_with_type_args(FastArgs a)
{
    Bound b;
    if (failed(OBJECT_TYPE_ARGS_SIG.bind(a, b))) {
        return error;
    }
    Ref args = helpers::as_type_args(b[0]);
    if (!args) {
        return error;
    }
    // Exactly one type argument is allowed: Object[Foo] passes, and Object[Foo, Bar] raises
    // TypeError.
    if (PyTuple_GET_SIZE(args.get()) != 1) {
        return raise_format(PyExc_TypeError, "`nv.typing.Object` requires 1 type argument. Encountered: %S",
                            b[0]);
    }
    Ref d = helpers::missing_default();
    // A subscripted Object gets the missing default, no factory or transform, and strict unset.
    return base::wrap(object_type(), object_new(PyTuple_GET_ITEM(args.get(), 0), d.get(), nullptr, nullptr,
                                                false, false, STRICT_UNSET));
}

// Adapts object_with_type_args to the class-method calling form.
Ref object_with_type_args_method(PyObject *, FastArgs a)
{
    return object_with_type_args(a);
}

// Returns the spec's annotation under typing.TYPE_CHECKING, and the spec otherwise.
Ref object_class_getitem(PyObject *, FastArgs a)
{
    Ref spec = object_with_type_args(a);
    if (!spec) {
        return error;
    }
    return helpers::generic_getitem_result(spec.get());
}

Ref get_cls(SpecEngine &e)
{
    // value_type_obj supplies the class; an empty result reads as None.
    Maybe<Ref> cls = engine::value_type_obj(e);
    if (!cls) {
        return error;
    }
    return none_if_null(*cls);
}

Ref get_schema(SpecEngine &e)
{
    Ref cls = get_cls(e);
    if (!cls) {
        return error;
    }
    // A missing or unreadable __schema__ on that class reads as None.
    Maybe<Ref> schema = lenient_getattr(cls.get(), "__schema__");
    if (!schema) {
        return error;
    }
    return *schema ? std::move(*schema) : none();
}

PyMethodDef OBJECT_METHODS[] = {
    NORV_SPEC_APPLY_METHOD,
    NORV_SPEC_COPY_METHODS,
    method<object_from_json>("from_json", "from_json($cls, json_value, **kwargs)\n--\n\n", METH_CLASS),
    method<object_with_type_args_method>("with_type_args", "with_type_args($cls, type_args)\n--\n\n",
                                         METH_CLASS),
    method<object_class_getitem>("__class_getitem__", "__class_getitem__($cls, type_args)\n--\n\n",
                                 METH_CLASS),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef OBJECT_GETSET[] = {
    {"skip_user_transform", frame::skip_user_transform, nullptr, nullptr, nullptr},
    {"cls", kind_getter<get_cls>, nullptr, const_cast<char *>("The (resolved) class of this Object spec."),
     nullptr},
    {"schema", kind_getter<get_schema>, nullptr,
     const_cast<char *>("`getattr(self.value_type, '__schema__', None)`."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

NORV_SPEC_CLASS_SPEC(OBJECT, "Object",
                     "Object(t, default=..., default_factory=None, transform=None, is_noneable=False, "
                     "frozen=False, strict=None)\n--\n\nValue spec of an instance of a class.",
                     object_tp_new, OBJECT_METHODS, OBJECT_GETSET, 0)

}  // namespace

PyTypeObject *object_type()
{
    return make(OBJECT_TYPE, &OBJECT_SPEC);
}

}  // namespace norv::typing::classes
