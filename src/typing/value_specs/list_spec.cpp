// List: a Python list whose every element is applied with one element spec,
// within optional size bounds.
#include "typing/value_specs/services.hpp"
#include "typing/value_specs/container_specs.hpp"
#include "typing/value_specs/class_kit.hpp"
#include "typing/value_specs/helpers.hpp"

namespace norv::typing::container_specs {

using namespace class_kit;

// Builds the List engine in three steps. The size aliases are folded first. The element annotation
// then becomes a spec through from_annotation. Finally an instance of the list key type, bounded
// by the resolved sizes, is paired with that spec in one field covering every element.
Maybe<std::unique_ptr<SpecEngine>> list_new(PyObject *element_value, PyObject *default_value,
                                            PyObject *default_factory, Sizes sizes, PyObject *transform,
                                            bool is_noneable, bool frozen, std::uint8_t strict)
{
    if (failed(normalize_size_aliases("List", sizes))) {
        return error;
    }
    Ref spec = helpers::from_annotation(element_value);
    if (!spec || failed(resolve_sizes(sizes, false))) {
        return error;
    }
    // min_size is read as set at this point. An empty max_size becomes None, so the key is built
    // as (min, None) for an unbounded list.
    Ref lo = new_int(*sizes.min_size);
    Ref hi = sizes.max_size ? new_int(*sizes.max_size) : none();
    if (!lo || !hi) {
        return error;
    }
    PyTypeObject *list_key = key_specs::list_key_type();
    if (list_key == nullptr) {
        return error;
    }
    PyObject *key_args[] = {lo.get(), hi.get()};
    // The key type is called with two positional arguments: the lower size and the upper size.
    Ref key = Ref::steal(PyObject_Vectorcall(reinterpret_cast<PyObject *>(list_key), key_args, 2, nullptr));
    Ref description = new_str("Field of list element");
    if (!key || !description) {
        return error;
    }
    Ref field = make_field(key.get(), spec.get(), description.get());
    if (!field) {
        return error;
    }
    // The value type is exactly list; the kind keeps the element spec, the field and both sizes.
    return engine::build_base(reinterpret_cast<PyObject *>(&PyList_Type),
                              ListKind{*sizes.min_size, std::move(spec), std::move(field), sizes.max_size},
                              default_value, default_factory, transform, is_noneable, frozen, strict);
}

namespace {

TypeCell LIST_TYPE;

// Positions matter because container_tp_new binds by this order; min_length and max_length can
// only be passed by keyword.
const Signature LIST_SIG{"List.__new__",
                         {arg("element_value"), opt("default"), opt("default_factory"), opt("min_size"),
                          opt("max_size"), opt("size"), opt("transform"), opt("is_noneable"), opt("frozen"),
                          opt("strict"), kwopt("min_length"), kwopt("max_length")}};

PyObject *list_tp_new(PyTypeObject *cls, PyObject *args, PyObject *kwargs)
{
    return container_tp_new(cls, args, kwargs, LIST_SIG, list_new);
}

const Signature LIST_FROM_JSON_SIG{
    "List.from_json", {arg("json_value")}, {.var_kwargs = true, .method = true}};

// A JSON dict without element_value raises with the given message.
Ref list_from_json(PyObject *cls, FastArgs a)
{
    return container_from_json(cls, LIST_FROM_JSON_SIG, a, "element_value",
                               "List json missing 'element_value'.", list_new);
}

const Signature LIST_TYPE_ARGS_SIG{"List.with_type_args", {arg("type_args")}, {.method = true}};

Ref list_with_type_args(PyObject *cls, FastArgs a)
{
    Bound b;
    if (failed(LIST_TYPE_ARGS_SIG.bind(a, b))) {
        return error;
    }
    Ref args = helpers::as_type_args(b[0]);
    if (!args) {
        return error;
    }
    // as_type_args turns a lone argument into a one-tuple, so List[int] passes and List[int, str]
    // raises TypeError.
    if (PyTuple_GET_SIZE(args.get()) != 1) {
        // Two arguments, as the host raises it: they are not joined.
        Ref text = str_of(b[0]);
        if (!text) {
            return error;
        }
        // With N, the call takes over the formatted string. If formatting fails, the call fails as
        // well, exc stays empty, and the error already set is returned.
        Ref exc = Ref::steal(PyObject_CallFunction(PyExc_TypeError, "sN",
                                                   "`nv.typing.List` requires 1 type argument. ",
                                                   PyUnicode_FromFormat("Encountered: %U.", text.get())));
        if (exc) {
            // PyErr_SetRaisedException takes the reference, hence release().
            PyErr_SetRaisedException(exc.release());
        }
        return error;
    }
    Ref d = helpers::missing_default();
    if (!d) {
        return error;
    }
    // A subscripted List has the missing default, no factory, default sizes, no transform, and
    // strict unset.
    return base::wrap(reinterpret_cast<PyTypeObject *>(cls),
                      list_new(PyTuple_GET_ITEM(args.get(), 0), d.get(), nullptr, Sizes{}, nullptr, false,
                               false, STRICT_UNSET));
}

Ref list_class_getitem(PyObject *cls, FastArgs a)
{
    Ref spec = list_with_type_args(cls, a);
    // Under typing.TYPE_CHECKING, the spec's annotation is returned instead of the spec.
    return spec ? helpers::generic_getitem_result(spec.get()) : Ref();
}

Ref get_element(SpecEngine &e)
{
    // Returns the element field, not the element spec; element and _element both read it.
    return Ref::borrow(e.kind.get<ListKind>()->element_field.get());
}
Ref get_min_size(SpecEngine &e)
{
    return new_int(e.kind.get<ListKind>()->min_size);
}
Ref get_max_size(SpecEngine &e)
{
    // An unbounded list reports max_size as None.
    const OptInt &m = e.kind.get<ListKind>()->max_size;
    return m ? new_int(*m) : none();
}

PyObject *no_bulk_check(PyObject *, void *)
{
    // The _nested_dict_bulk_check getter always answers None for a List.
    Py_RETURN_NONE;
}

PyMethodDef LIST_METHODS[] = {
    NORV_SPEC_APPLY_METHOD,
    NORV_SPEC_COPY_METHODS,
    method<list_from_json>("from_json", "from_json($cls, json_value, **kwargs)\n--\n\n", METH_CLASS),
    method<list_with_type_args>("with_type_args", "with_type_args($cls, type_args)\n--\n\n", METH_CLASS),
    method<list_class_getitem>("__class_getitem__", "__class_getitem__($cls, type_args)\n--\n\n", METH_CLASS),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef LIST_GETSET[] = {
    {"skip_user_transform", frame::skip_user_transform, nullptr, nullptr, nullptr},
    {"element", kind_getter<get_element>, nullptr, nullptr, nullptr},
    {"_element", kind_getter<get_element>, nullptr, nullptr, nullptr},
    {"min_size", kind_getter<get_min_size>, nullptr, nullptr, nullptr},
    {"max_size", kind_getter<get_max_size>, nullptr, nullptr, nullptr},
    {"_nested_dict_bulk_check", no_bulk_check, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The docstring's first part, up to "--", is the text signature Python shows for the class.
NORV_SPEC_CLASS_SPEC(LIST, "List",
                     "List(element_value, default=..., default_factory=None, min_size=None, max_size=None, "
                     "size=None, transform=None, is_noneable=False, frozen=False, strict=None, *, "
                     "min_length=None, max_length=None)\n--\n\n"
                     "Value spec of a list whose elements share one value spec.",
                     list_tp_new, LIST_METHODS, LIST_GETSET, 0)

}  // namespace

PyTypeObject *list_type()
{
    // Passes the LIST_TYPE cell and LIST_SPEC to make.
    return make(LIST_TYPE, &LIST_SPEC);
}

}  // namespace norv::typing::container_specs
