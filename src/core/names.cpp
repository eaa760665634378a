#include "core/names.hpp"

#include <new>

#include "core/recursion.hpp"

namespace norv {

namespace {

// Only memory can run out while making a name: its MemoryError is dropped
// here, so no Python code runs with it set while the stack unwinds, and the
// shim sets it again.
[[noreturn]] void fail_for_memory()
{
    (void)discard_error_of({PyExc_MemoryError});
    throw std::bad_alloc();
}

}  // namespace

PyObject *intern_name(const char *text)
{
    PyObject *name = PyUnicode_InternFromString(text);
    if (name == nullptr) {
        fail_for_memory();
    }
    return name;
}

PyObject *make_name_tuple(std::initializer_list<PyObject *> names)
{
    PyObject *t = PyTuple_New(static_cast<Py_ssize_t>(names.size()));
    if (t == nullptr) {
        fail_for_memory();
    }
    Py_ssize_t i = 0;
    for (PyObject *name : names) {
        PyTuple_SET_ITEM(t, i++, Py_NewRef(name));
    }
    return t;
}

bool plain_class_lookup(PyTypeObject *cls, PyObject *name, PyObject **found) noexcept
{
    if (!Py_IS_TYPE(cls, &PyType_Type) || _PyType_Lookup(&PyType_Type, name) != nullptr) {
        return false;
    }
    *found = _PyType_Lookup(cls, name);
    return *found == nullptr || Py_TYPE(*found)->tp_descr_get == nullptr ||
           Py_IS_TYPE(*found, &PyFunction_Type);
}

namespace {

constexpr const char *CLASS_READ = " while reading a class attribute";

}  // namespace

Ref class_attr(PyObject *cls, PyObject *name)
{
    PyObject *found = nullptr;
    if (PyType_Check(cls) && plain_class_lookup(reinterpret_cast<PyTypeObject *>(cls), name, &found) &&
        found != nullptr) {
        return Ref::borrow(found);
    }
    RecursionGuard depth(CLASS_READ);
    if (depth.failed()) {
        return error;
    }
    return getattr(cls, name);
}

namespace {

// `cls.<name>` or nothing; `where` names the read in a RecursionError.
Maybe<Ref> optional_class_read(PyObject *cls, PyObject *name, const char *where)
{
    PyObject *found = nullptr;
    if (PyType_Check(cls) && plain_class_lookup(reinterpret_cast<PyTypeObject *>(cls), name, &found)) {
        return Ref::borrow(found);
    }
    RecursionGuard depth(where);
    if (depth.failed()) {
        return error;
    }
    if (PyObject_GetOptionalAttr(cls, name, &found) < 0) {
        return error;
    }
    return Ref::steal(found);
}

}  // namespace

Maybe<Ref> class_attr_optional(PyObject *cls, PyObject *name)
{
    return optional_class_read(cls, name, CLASS_READ);
}

Maybe<bool> class_has(PyObject *cls, PyObject *name)
{
    Maybe<Ref> found = optional_class_read(cls, name, " while looking up a marker");
    if (!found) {
        return error;
    }
    return bool(*found);
}

bool plain_class_attr(PyTypeObject *t) noexcept
{
    // The builtin scalars and containers, met on every write, answer without
    // a lookup: their classes are immutable and define no `__class__`.
    if (t == &PyLong_Type || t == &PyUnicode_Type || t == &PyFloat_Type || t == &PyBool_Type ||
        t == Py_TYPE(Py_None) || t == &PyTuple_Type || t == &PyList_Type || t == &PyDict_Type) {
        return true;
    }
    if (t->tp_getattro != PyObject_GenericGetAttr) {
        return false;
    }
    PyObject *name = interned<"__class__">();
    static PyObject *const own = _PyType_Lookup(&PyBaseObject_Type, name);  // object is immutable
    return own != nullptr && _PyType_Lookup(t, name) == own;
}

bool is_plain_value_type(PyObject *t) noexcept
{
    if (!PyTuple_Check(t)) {
        return Py_IS_TYPE(t, &PyType_Type);
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(t); ++i) {
        if (!Py_IS_TYPE(PyTuple_GET_ITEM(t, i), &PyType_Type)) {
            return false;
        }
    }
    return true;
}

Maybe<bool> is_instance(PyObject *value, PyObject *cls)
{
    // No `__instancecheck__` runs for plain classes. Against one class, a
    // subclass instance is answered before `__class__` is read; otherwise
    // the interpreter reads `value.__class__` (member by member, for a
    // tuple), which only the object's own descriptor answers with no code.
    if (is_plain_value_type(cls)) {
        PyTypeObject *t = Py_TYPE(value);
        if (!PyTuple_Check(cls)) {
            if (PyType_IsSubtype(t, reinterpret_cast<PyTypeObject *>(cls))) {
                return true;
            }
            if (plain_class_attr(t)) {
                return false;
            }
        }
        else if (plain_class_attr(t)) {
            return is_subtype_of(t, cls);
        }
    }
    RecursionGuard depth(" in __instancecheck__");
    if (depth.failed()) {
        return error;
    }
    return predicate(PyObject_IsInstance(value, cls));
}

}  // namespace norv
