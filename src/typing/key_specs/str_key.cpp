// StrKey: the key spec of any string key, optionally constrained by a pattern
// that must match from the key's start.
#include <new>
#include <utility>

#include "core/none.hpp"
#include "core/args.hpp"
#include "core/names.hpp"
#include "core/once.hpp"
#include "core/registry.hpp"
#include "core/truth.hpp"
#include "formatting/format.hpp"
#include "typing/key_specs/common.hpp"
#include "typing/key_specs/key_specs.hpp"
#include "typing/value_specs/helpers.hpp"

namespace norv::typing::key_specs {

namespace {

// Defines a Python type whose instances hold an optional compiled pattern and describe string
// keys. `match` accepts only str keys: all of them when there is no pattern, otherwise those the
// pattern's `match` method accepts from position zero. Equality compares the held pattern objects.
// Hashing uses the pattern's text, or the str ".*" when there is no pattern. The JSON form carries
// the serialization key and the pattern text, and `from_json` rebuilds the key through the same
// `make` path the constructor uses.
constexpr const char *SERIALIZATION_KEY = "norv.typing.StrKey";

// Instance layout: `regex` is constructed with placement new in `make_with` and destroyed by hand
// in `str_key_dealloc`, so those two sites must stay paired.
struct StrKeyObject {
    PyObject_HEAD
    // Whatever `re.compile` returned; empty means any string. Never changes.
    Ref regex;
};

TypeCell TYPE;
// Built on the first hash of a key without a pattern, so that key hashes exactly like one whose
// pattern text is ".*". The two still compare unequal, which hashing allows.
ObjectCell ANY_PATTERN_TEXT;

// Borrowed pointer, null when the key has no pattern.
PyObject *regex_of(PyObject *self)
{
    return payload<StrKeyObject>(self)->regex.get();
}

bool is_str_key(PyObject *o) noexcept
{
    // An exact-type test is enough: the spec lacks Py_TPFLAGS_BASETYPE, so the type cannot be
    // subclassed.
    return Py_TYPE(o) == TYPE.peek();
}

// Takes ownership of `regex`, which may be empty; if allocation fails, the Ref is released along
// with the argument.
Ref make_with(Ref regex)
{
    Ref self = alloc_instance(str_key_type());
    if (!self) {
        return error;
    }
    new (&payload<StrKeyObject>(self.get())->regex) Ref(std::move(regex));
    return self;
}

// No pattern for None or a false value.
Ref make(PyObject *regex)
{
    // An empty Maybe means compile_regex has set an exception, which is passed on unchanged.
    Maybe<Ref> compiled = typing::helpers::compile_regex(regex);
    if (!compiled) {
        return error;
    }
    return make_with(std::move(*compiled));
}

// Sets `out` to the pattern's text as an exact str; left empty without a pattern.
Status pattern_text(PyObject *self, Ref &out)
{
    PyObject *regex = regex_of(self);
    if (regex == nullptr) {
        return Status::ok;
    }
    // Reads the pattern's `pattern` attribute. A bytes pattern fails the str check below and
    // raises instead of producing text.
    Ref pattern = attr<"pattern">(regex);
    if (!pattern) {
        return error;
    }
    if (!PyUnicode_Check(pattern.get())) {
        return raise_not_instance(pattern.get(), "str");
    }
    // A str subclass is converted to an exact str, so hashing and JSON only ever see plain str.
    out = PyUnicode_CheckExact(pattern.get()) ? std::move(pattern)
                                              : Ref::steal(PyUnicode_FromObject(pattern.get()));
    return out ? Status::ok : Status::error;
}

// `regex` is optional for the constructor; the to_json and from_json signatures also bind extra
// keyword arguments, which the code never reads.
const Signature NEW_SIG{"StrKey", {opt("regex")}};
const Signature MATCH_SIG{"StrKey.match", {arg("key")}, {.method = true}};
const Signature EXTEND_SIG{"StrKey.extend", {arg("base")}, {.method = true}};
const Signature DEEPCOPY_SIG{"StrKey.__deepcopy__", {arg("_memo")}, {.method = true}};
const Signature TO_JSON_SIG{"StrKey.to_json", {}, {.var_kwargs = true, .method = true}};
const Signature FROM_JSON_SIG{"StrKey.from_json", {arg("json_value")}, {.var_kwargs = true, .method = true}};

// The type argument is unused: the instance always comes from `str_key_type()` by way of `make`.
PyObject *str_key_new(PyTypeObject *, PyObject *args, PyObject *kwargs)
{
    return guard([&]() -> Ref {
        Bound b;
        if (failed(NEW_SIG.bind_tuple(args, kwargs, b))) {
            return error;
        }
        return make(b[0]);
    });
}

void str_key_dealloc(PyObject *self)
{
    // The Ref must be destroyed before the memory is freed, which releases the pattern reference.
    payload<StrKeyObject>(self)->regex.~Ref();
    free_instance(self);
}

// Two keys without a pattern are equal; two with patterns compare the pattern
// objects (same text and flags).
Maybe<bool> str_key_eq(PyObject *self, PyObject *other)
{
    if (!is_str_key(other)) {
        return false;
    }
    PyObject *a = regex_of(self);
    PyObject *b = regex_of(other);
    // If exactly one key lacks a pattern, the keys are unequal; if both lack one, they are equal.
    if (a == nullptr || b == nullptr) {
        return a == b;
    }
    return eq_truth(a, b);
}

Py_hash_t str_key_hash(PyObject *self)
{
    return guard_int<Py_hash_t>([&]() -> Py_hash_t {
        Ref text;
        if (failed(pattern_text(self, text))) {
            return -1;
        }
        // Example: StrKey("ab") hashes the str "ab", while StrKey() hashes ".*". If the cached str
        // cannot be made, the hash returns -1.
        PyObject *hashed = text ? text.get() : ANY_PATTERN_TEXT.get_or_init([] { return new_str(".*"); });
        if (hashed == nullptr) {
            return -1;
        }
        return PyObject_Hash(hashed);
    });
}

Ref text_value(PyObject *self)
{
    Ref pattern;
    if (failed(pattern_text(self, pattern))) {
        return error;
    }
    // The formatter gets one triple: the name "regex", the pattern text or None, and None, with
    // the label "StrKey".
    Ref items = Ref::steal(Py_BuildValue("[(sOO)]", "regex", none_if_null(pattern.get()), Py_None));
    if (!items) {
        return error;
    }
    Ref kwargs = Ref::steal(Py_BuildValue("{ss}", "label", "StrKey"));
    if (!kwargs) {
        return error;
    }
    return formatting::call_kvlist_str(items.get(), kwargs.get());
}

Ref regex_value(PyObject *self)
{
    PyObject *regex = regex_of(self);
    // Returns a new reference to the stored pattern, or to None when there is none.
    return Ref::borrow(none_if_null(regex));
}

Ref str_key_match(PyObject *self, FastArgs a)
{
    Bound b;
    if (failed(MATCH_SIG.bind(a, b))) {
        return error;
    }
    PyObject *key = b[0];
    if (!PyUnicode_Check(key)) {
        // A non-str key is a non-match, not an error.
        return new_bool(false);
    }
    PyObject *regex = regex_of(self);
    if (regex == nullptr) {
        return new_bool(true);
    }
    // `regex.match(key)` anchors at the start only: pattern "ab" matches "abc" but not "cab". Any
    // non-None result counts as a match.
    Ref found = Ref::steal(PyObject_CallMethodOneArg(regex, interned<"match">(), key));
    if (!found) {
        return error;
    }
    return new_bool(found.get() != Py_None);
}

Ref str_key_extend(PyObject *self, FastArgs a)
{
    Bound b;
    if (failed(EXTEND_SIG.bind(a, b))) {
        return error;
    }
    // A StrKey never changes, so there is nothing to adopt; extending only checks equality through
    // extend_if_equal.
    return extend_if_equal(self, b[0]);
}

// Patterns are immutable: copies share the compiled object.
Ref str_key_copy(PyObject *self)
{
    return make_with(Ref::borrow(regex_of(self)));
}

Ref str_key_deepcopy(PyObject *self, FastArgs a)
{
    Bound b;
    if (failed(DEEPCOPY_SIG.bind(a, b))) {
        return error;
    }
    // The memo is bound but unused; the deep copy shares the pattern just as `__copy__` does.
    return str_key_copy(self);
}

// Only the pattern text is written; its flags are lost on the way back.
Ref str_key_to_json(PyObject *self, FastArgs a)
{
    Bound b;
    if (failed(TO_JSON_SIG.bind(a, b))) {
        return error;
    }
    Ref pattern;
    if (failed(pattern_text(self, pattern))) {
        return error;
    }
    // Example: StrKey("a+") gives {"_type": "norv.typing.StrKey", "regex": "a+"}, while StrKey()
    // gives only the "_type" entry.
    Ref out = Ref::steal(Py_BuildValue("{ss}", "_type", SERIALIZATION_KEY));
    if (!out || (pattern && PyDict_SetItemString(out.get(), "regex", pattern.get()) < 0)) {
        return error;
    }
    return out;
}

Ref str_key_from_json(PyObject *, FastArgs a)
{
    Bound b;
    if (failed(FROM_JSON_SIG.bind(a, b))) {
        return error;
    }
    Ref regex;
    if (failed(from_json_field(b[0], "regex", regex))) {
        return error;
    }
    // Stored text goes through the same compile step as a constructor argument, so JSON input is
    // checked the same way.
    return make(regex.get());
}

PyMethodDef METHODS[] = {
    method<str_key_match>("match",
                          "match($self, key)\n--\n\n"
                          "Whether `key` is a str that the pattern matches from its start."),
    method<str_key_extend>("extend", "extend($self, base)\n--\n\nReturn self when `base` is an equal key."),
    method<format_ignoring_options<text_value>>("format", "format($self, *_args, **_kwargs)\n--\n\n"),
    method_noargs<str_key_copy>("__copy__", "__copy__($self)\n--\n\n"),
    method<str_key_deepcopy>("__deepcopy__", "__deepcopy__($self, _memo)\n--\n\n"),
    method<str_key_to_json>("to_json", "to_json($self, **_kwargs)\n--\n\n"),
    method<str_key_from_json>("from_json", "from_json($cls, json_value, **_kwargs)\n--\n\n", METH_CLASS),
    {nullptr, nullptr, 0, nullptr},
};

// Every StrKey reports `is_const` as False and `const_text` as None; `regex` has no setter.
PyGetSetDef GETSET[] = {
    {"regex", shim_getter<regex_value>, nullptr, nullptr, nullptr},
    {"is_const", shim_getter<false_value>, nullptr, nullptr, nullptr},
    {"const_text", shim_getter<none_value>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// `repr` and `str` give the same formatter text.
PyType_Slot SLOTS[] = {
    {Py_tp_doc, const_cast<char *>("StrKey(regex=None)\n--\n\n"
                                   "The key spec of any string key, optionally matching a pattern.")},
    {Py_tp_new, reinterpret_cast<void *>(str_key_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(str_key_dealloc)},
    {Py_tp_repr, reinterpret_cast<void *>(shim_unary<text_value>)},
    {Py_tp_str, reinterpret_cast<void *>(shim_unary<text_value>)},
    {Py_tp_hash, reinterpret_cast<void *>(str_key_hash)},
    {Py_tp_richcompare, reinterpret_cast<void *>(keyspec_richcompare<str_key_eq>)},
    {Py_tp_methods, METHODS},
    {Py_tp_getset, GETSET},
    {0, nullptr},
};

// IMMUTABLETYPE blocks setting attributes on the type; without BASETYPE, no Python class can
// derive from it.
PyType_Spec SPEC = {
    .name = "norv_core._native.StrKey",
    .basicsize = sizeof(StrKeyObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = SLOTS,
};

Status init_class(PyTypeObject *tp)
{
    // Runs when the type is built, attaching the class attributes tied to SERIALIZATION_KEY.
    return set_serializable_class_attrs(tp, SERIALIZATION_KEY);
}

}  // namespace

PyTypeObject *str_key_type()
{
    // Hands TYPE.get the spec and init_class; `make_with`, and through it every constructor path,
    // allocates from the type returned here.
    return TYPE.get(&SPEC, nullptr, init_class);
}

}  // namespace norv::typing::key_specs
