// Tuple: a fixed-length tuple with one element spec per position, or a
// variable-length one whose items share one element spec within size bounds.
#include "typing/value_specs/services.hpp"
#include "typing/value_specs/container_specs.hpp"
#include "typing/value_specs/class_kit.hpp"
#include "typing/value_specs/helpers.hpp"

namespace norv::typing::container_specs {

using namespace class_kit;

namespace {

// The TupleKey class is created on first use; a null here already carries the error that creation
// set.
Ref make_tuple_key(PyObject *index)
{
    PyTypeObject *tp = key_specs::tuple_key_type();
    if (tp == nullptr) {
        return error;
    }
    return Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject *>(tp), index));
}

// One field per spec of `specs` (a list), keyed by position.
Ref fixed_fields(PyObject *specs)
{
    const Py_ssize_t n = PyList_GET_SIZE(specs);
    Ref out = Ref::steal(PyList_New(0));
    if (!out) {
        return error;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref index = Ref::steal(PyLong_FromSsize_t(i));
        if (!index) {
            return error;
        }
        Ref key = make_tuple_key(index.get());
        Ref description = Ref::steal(PyUnicode_FromFormat("Field of tuple element at %zd", i));
        if (!key || !description) {
            return error;
        }
        Ref field = make_field(key.get(), PyList_GET_ITEM(specs, i), description.get());
        if (!field || PyList_Append(out.get(), field.get()) < 0) {
            return error;
        }
    }
    return out;
}

}  // namespace

// A list or tuple of annotations gives a fixed-length tuple and forbids sizes; any other value is
// one element annotation with size bounds. When the bounds are equal the result is fixed too: e.g.
// `Tuple(int, size=3)` gives three fields sharing one spec, min 3, max 3.
Maybe<std::unique_ptr<SpecEngine>> tuple_new(PyObject *element_values, PyObject *default_value,
                                             PyObject *default_factory, Sizes sizes, PyObject *transform,
                                             bool is_noneable, bool frozen, std::uint8_t strict)
{
    if (failed(normalize_size_aliases("Tuple", sizes))) {
        return error;
    }
    bool fixed = false;
    std::int64_t min_size = 0;
    OptInt max_size;
    Ref elements;
    if (PyList_Check(element_values) || PyTuple_Check(element_values)) {
        // Copying into a new list lets the annotations be replaced by specs in place without
        // touching the caller's object, and turns a tuple argument into a list as well.
        Ref items = Ref::steal(PySequence_List(element_values));
        if (!items) {
            return error;
        }
        const Py_ssize_t n = PyList_GET_SIZE(items.get());
        if (n == 0) {
            return raise(PyExc_ValueError, "Argument 'element_values' must be a non-empty list.");
        }
        // Any of the three counts, even one that agrees with the element count.
        if (sizes.size || sizes.min_size || sizes.max_size) {
            return raise_format(
                PyExc_ValueError,
                "\"size\", \"min_size\" and \"max_size\" are not applicable for fixed-length Tuple "
                "with elements: %R",
                element_values);
        }
        for (Py_ssize_t i = 0; i < n; ++i) {
            Ref spec = helpers::from_annotation(PyList_GET_ITEM(items.get(), i));
            // `PyList_SetItem` steals the reference that `release` hands over and drops the
            // annotation that held the slot.
            if (!spec || PyList_SetItem(items.get(), i, spec.release()) < 0) {
                return error;
            }
        }
        elements = fixed_fields(items.get());
        fixed = true;
        min_size = n;
        max_size = n;
    }
    else {
        Ref spec = helpers::from_annotation(element_values);
        // `min_size` is dereferenced right after this check, so it must always hold a value once
        // `resolve_sizes` succeeds.
        if (!spec || failed(resolve_sizes(sizes, true))) {
            return error;
        }
        min_size = *sizes.min_size;
        max_size = sizes.max_size;
        if (max_size && *max_size == min_size) {
            Ref specs = Ref::steal(PyList_New(0));
            if (!specs) {
                return error;
            }
            // With equal bounds of 0 this loop adds nothing, and the tuple becomes fixed with an
            // empty field list.
            for (std::int64_t i = 0; i < min_size; ++i) {
                if (PyList_Append(specs.get(), spec.get()) < 0) {
                    return error;
                }
            }
            elements = fixed_fields(specs.get());
            fixed = true;
        }
        else {
            // The single field of a variable-length tuple is keyed by `TupleKey(None)` rather than
            // by a position.
            Ref key = make_tuple_key(Py_None);
            Ref description = new_str("Field of variable-length tuple element");
            if (!key || !description) {
                return error;
            }
            Ref field = make_field(key.get(), spec.get(), description.get());
            if (!field) {
                return error;
            }
            elements = Ref::steal(PyList_New(0));
            if (!elements || PyList_Append(elements.get(), field.get()) < 0) {
                return error;
            }
        }
    }
    // Catches a failed `fixed_fields` from either fixed branch; the variable-length branch has
    // already checked its own list.
    if (!elements) {
        return error;
    }
    // The value type is the builtin tuple, and the kind stores `fixed`, the bounds and the field
    // list built above.
    return engine::build_base(reinterpret_cast<PyObject *>(&PyTuple_Type),
                              TupleKind{fixed, min_size, std::move(elements), max_size}, default_value,
                              default_factory, transform, is_noneable, frozen, strict);
}

namespace {

TypeCell TUPLE_TYPE;

// `min_length` and `max_length` are keyword-only and are accepted only by name.
const Signature TUPLE_SIG{"Tuple.__new__",
                          {arg("element_values"), opt("default"), opt("default_factory"), opt("min_size"),
                           opt("max_size"), opt("size"), opt("transform"), opt("is_noneable"), opt("frozen"),
                           opt("strict"), kwopt("min_length"), kwopt("max_length")}};

PyObject *tuple_tp_new(PyTypeObject *cls, PyObject *args, PyObject *kwargs)
{
    return container_tp_new(cls, args, kwargs, TUPLE_SIG, tuple_new);
}

const Signature TUPLE_FROM_JSON_SIG{
    "Tuple.from_json", {arg("json_value")}, {.var_kwargs = true, .method = true}};

Ref tuple_from_json(PyObject *cls, FastArgs a)
{
    // Builds the spec from the JSON's "element_values" entry through `tuple_new`, raising the
    // given message when that entry is absent.
    return container_from_json(cls, TUPLE_FROM_JSON_SIG, a, "element_values",
                               "Tuple json missing 'element_values'.", tuple_new);
}

const Signature TUPLE_TYPE_ARGS_SIG{"Tuple.with_type_args", {arg("type_args")}, {.method = true}};

// `Tuple[int, ...]` becomes a variable-length spec of int; any other arguments are passed on as a
// tuple of fixed elements, e.g. `Tuple[int, str]` gives two fields. The default is the missing
// marker, so the spec has none.
Ref tuple_with_type_args(PyObject *cls, FastArgs a)
{
    Bound b;
    if (failed(TUPLE_TYPE_ARGS_SIG.bind(a, b))) {
        return error;
    }
    Ref args = helpers::as_type_args(b[0]);
    if (!args) {
        return error;
    }
    Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
    Ref ellipsis = builtins ? getattr(builtins.get(), "Ellipsis") : Ref();
    Ref d = ellipsis ? helpers::missing_default() : Ref();
    if (!d) {
        return error;
    }
    PyObject *elements = args.get();
    Ref spec;
    // Only exactly two arguments, the second being the very Ellipsis object, select the
    // variable-length form; `Tuple[int, str, ...]` stays fixed.
    if (PyTuple_GET_SIZE(args.get()) == 2 && PyTuple_GET_ITEM(args.get(), 1) == ellipsis.get()) {
        spec = helpers::from_annotation(PyTuple_GET_ITEM(args.get(), 0));
        if (!spec) {
            return error;
        }
        elements = spec.get();
    }
    return base::wrap(reinterpret_cast<PyTypeObject *>(cls),
                      tuple_new(elements, d.get(), nullptr, Sizes{}, nullptr, false, false, STRICT_UNSET));
}

Ref tuple_class_getitem(PyObject *cls, FastArgs a)
{
    Ref spec = tuple_with_type_args(cls, a);
    return spec ? helpers::generic_getitem_result(spec.get()) : Ref();
}

// Returns the kind's own field list object, not a new list built from it.
Ref get_elements(SpecEngine &e)
{
    return Ref::borrow(e.kind.get<TupleKind>()->elements.get());
}
Ref get_fixed_length(SpecEngine &e)
{
    return new_bool(e.kind.get<TupleKind>()->fixed_length);
}
Ref get_min_size(SpecEngine &e)
{
    return new_int(e.kind.get<TupleKind>()->min_size);
}
Ref get_max_size(SpecEngine &e)
{
    const OptInt &m = e.kind.get<TupleKind>()->max_size;
    return m ? new_int(*m) : none();
}

// `len()` of a variable-length Tuple spec is 0, while a fixed one gives its field count; the kind
// is read under `SelfRead`, and -1 reports a failure.
Py_ssize_t tuple_length(PyObject *self)
{
    return guard_int<Py_ssize_t>([&]() -> Py_ssize_t {
        base::SelfRead r(self);
        if (r.failed()) {
            return -1;
        }
        const TupleKind *t = r.engine().kind.get<TupleKind>();
        if (!t->fixed_length) {
            return 0;
        }
        return PyObject_Length(t->elements.get());
    });
}

PyMethodDef TUPLE_METHODS[] = {
    NORV_SPEC_APPLY_METHOD,
    NORV_SPEC_COPY_METHODS,
    method<tuple_from_json>("from_json", "from_json($cls, json_value, **kwargs)\n--\n\n", METH_CLASS),
    method<tuple_with_type_args>("with_type_args", "with_type_args($cls, type_args)\n--\n\n", METH_CLASS),
    method<tuple_class_getitem>("__class_getitem__", "__class_getitem__($cls, type_args)\n--\n\n",
                                METH_CLASS),
    {nullptr, nullptr, 0, nullptr},
};

// Every getter has a null setter, so these attributes are read-only from Python.
PyGetSetDef TUPLE_GETSET[] = {
    {"skip_user_transform", frame::skip_user_transform, nullptr, nullptr, nullptr},
    {"elements", kind_getter<get_elements>, nullptr, nullptr, nullptr},
    {"fixed_length", kind_getter<get_fixed_length>, nullptr, nullptr, nullptr},
    {"min_size", kind_getter<get_min_size>, nullptr, nullptr, nullptr},
    {"max_size", kind_getter<get_max_size>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot TUPLE_SLOTS[] = {
    {Py_tp_doc,
     const_cast<char *>("Tuple(element_values, default=..., default_factory=None, min_size=None, "
                        "max_size=None, size=None, transform=None, is_noneable=False, frozen=False, "
                        "strict=None, *, min_length=None, max_length=None)\n--\n\n"
                        "Value spec of a fixed- or variable-length tuple.")},
    {Py_tp_new, reinterpret_cast<void *>(tuple_tp_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(base::dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(base::traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(base::clear)},
    {Py_tp_methods, TUPLE_METHODS},
    {Py_tp_getset, TUPLE_GETSET},
    {Py_mp_length, reinterpret_cast<void *>(tuple_length)},
    {0, nullptr},
};

PyType_Spec TUPLE_SPEC = {
    .name = "norv_core._native.Tuple",
    .basicsize = 0,
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC,
    .slots = TUPLE_SLOTS,
};

}  // namespace

// The class is created on the first call and kept in `TUPLE_TYPE` for the calls after it.
PyTypeObject *tuple_type()
{
    return make(TUPLE_TYPE, &TUPLE_SPEC);
}

}  // namespace norv::typing::container_specs
