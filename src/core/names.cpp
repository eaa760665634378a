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

Maybe<bool> class_has(PyObject *cls, PyObject *name)
{
    if (Py_IS_TYPE(cls, &PyType_Type)) {
        // What `type`'s own lookup reads first: the metaclass's attributes,
        // then the class's. A found attribute runs no code when it has no
        // `__get__`, or is a function (which gives itself on a class).
        PyObject *found = _PyType_Lookup(&PyType_Type, name);
        if (found == nullptr) {
            found = _PyType_Lookup(reinterpret_cast<PyTypeObject *>(cls), name);
            if (found == nullptr) {
                return false;
            }
            if (Py_TYPE(found)->tp_descr_get == nullptr || Py_IS_TYPE(found, &PyFunction_Type)) {
                return true;
            }
        }
    }
    RecursionGuard depth(" while looking up a marker");
    if (depth.failed()) {
        return error;
    }
    return has_attr(cls, name);
}

}  // namespace norv
