// Interned attribute and keyword names, and the attribute reads built on them.
//
//     PyObject *key = interned<"root_path">();   // borrowed, never NULL
//     Ref v = attr<"value">(field);             // field.value
//     PyObject_VectorcallMethod(interned<"apply">(), args, nargsf,
//                               kwnames<"allow_partial", "root_path">());
//
// Each name is interned on its first use and kept for the life of the process
// in a static pointer of its own, so every later use is one load. The pointer
// is written and read under the interpreter lock. Interning a literal fails
// only when memory runs out, which is thrown as std::bad_alloc (the shims make
// it MemoryError), so callers never check for NULL.
#pragma once

#include <Python.h>

#include <cstddef>
#include <initializer_list>

#include "core/ref.hpp"
#include "core/truth.hpp"

namespace norv {

// A string literal as a template argument.
template <std::size_t N>
struct NameText {
    char text[N];
    constexpr NameText(const char (&s)[N])
    {
        for (std::size_t i = 0; i < N; ++i) {
            text[i] = s[i];
        }
    }
};

// The interned str of `text`, a new reference kept forever; throws
// std::bad_alloc when it cannot be made.
[[gnu::cold]] PyObject *intern_name(const char *text);

// A new tuple of `names`, kept forever; throws std::bad_alloc when it cannot
// be made.
[[gnu::cold]] PyObject *make_name_tuple(std::initializer_list<PyObject *> names);

template <NameText T>
inline PyObject *interned()
{
    static PyObject *name = nullptr;
    if (name == nullptr) [[unlikely]] {
        name = intern_name(T.text);
    }
    return name;
}

// The keyword names of a vectorcall, in call order: one tuple per list of
// names, made on first use and kept like the names.
template <NameText... T>
inline PyObject *kwnames()
{
    static PyObject *names = nullptr;
    if (names == nullptr) [[unlikely]] {
        names = make_name_tuple({interned<T>()...});
    }
    return names;
}

// `o.<name>`.
template <NameText T>
inline Ref attr(PyObject *o)
{
    return getattr(o, interned<T>());
}

// Python's `hasattr(o, name)`: AttributeError means no, any other error
// propagates. Only presence counts; the value read is dropped.
inline Maybe<bool> has_attr(PyObject *o, PyObject *name)
{
    PyObject *found = nullptr;
    const int rc = PyObject_GetOptionalAttr(o, name, &found);
    Py_XDECREF(found);
    if (rc < 0) {
        return error;
    }
    return rc != 0;
}

template <NameText T>
inline Maybe<bool> has_attr(PyObject *o)
{
    return has_attr(o, interned<T>());
}

// Reads of a class, and `isinstance`, that may run Python code (a
// descriptor's `__get__`, a metaclass's hooks, an `__instancecheck__`, a
// `__class__` of the instance's own) hold one recursion guard level: that
// code may construct or write again and come back here with no Python frame
// the interpreter weighs against the C stack. One that runs no code holds
// none, so the common case costs a lookup or two.

// What `cls.<name>` gives with no code run, where one lookup along the MRO
// of `cls` is the whole answer: the plain metaclass `type`, which does not
// define `name` itself, and a value found without `__get__` (or a function,
// which a class gives as itself). Then `*found` is that value, borrowed, or
// nullptr when no class of the MRO has the name. False when the read may
// run code.
bool plain_class_lookup(PyTypeObject *cls, PyObject *name, PyObject **found) noexcept;

// `cls.<name>`.
Ref class_attr(PyObject *cls, PyObject *name);
template <NameText T>
inline Ref class_attr(PyObject *cls)
{
    return class_attr(cls, interned<T>());
}
// `cls.<name>`, an empty Ref when there is no such attribute.
Maybe<Ref> class_attr_optional(PyObject *cls, PyObject *name);
// `hasattr(cls, name)` for a class (a marker looked up on a value's type).
Maybe<bool> class_has(PyObject *cls, PyObject *name);

// Whether `x.__class__` is `type(x)`, read with no code run, for every
// instance `x` of `t`: the generic attribute lookup finds object's own
// descriptor.
bool plain_class_attr(PyTypeObject *t) noexcept;

// A class made by the plain metaclass `type`, or a tuple of such classes.
bool is_plain_value_type(PyObject *t) noexcept;

// Whether class `t` is `vt` or a subclass of it (of any member, for a tuple
// of classes). For a plain value type and an instance whose `__class__` is
// its type, that is isinstance's whole answer.
inline bool is_subtype_of(PyTypeObject *t, PyObject *vt) noexcept
{
    if (!PyTuple_Check(vt)) {
        return PyType_IsSubtype(t, reinterpret_cast<PyTypeObject *>(vt)) != 0;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(vt); ++i) {
        if (PyType_IsSubtype(t, reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(vt, i)))) {
            return true;
        }
    }
    return false;
}

// `isinstance(value, cls)`.
Maybe<bool> is_instance(PyObject *value, PyObject *cls);

// The truth of `o.<name>`.
template <NameText T>
Maybe<bool> truth_attr(PyObject *o)
{
    Ref v = attr<T>(o);
    if (!v) {
        return error;
    }
    return truth(v.get());
}

}  // namespace norv
