// The reduction of object that the native classes build theirs on.
#pragma once

#include <Python.h>

#include "core/names.hpp"
#include "core/ref.hpp"

namespace norv {

// object's `__reduce_ex__`, at `protocol` or at 2 where it is below. Below 2
// object's hands over to `copyreg._reduce_ex`, which ignores the state a
// native class keeps and refuses a native base ("cannot pickle 'SymList'
// object"); the reduction of protocol 2 names `copyreg.__newobj__`, which a
// pickler of any protocol writes as it writes any function, so every
// protocol gets the reduction protocol 2 gets.
inline Ref object_reduce_ex(PyObject *self, PyObject *protocol)
{
    static PyObject *const base = _PyType_Lookup(&PyBaseObject_Type, interned<"__reduce_ex__">());
    const long given = PyLong_AsLong(protocol);
    if (given == -1 && PyErr_Occurred()) {
        return error;
    }
    Ref least = given < 2 ? new_int(2) : Ref::borrow(protocol);
    if (!least) {
        return error;
    }
    PyObject *args[] = {self, least.get()};
    return Ref::steal(PyObject_Vectorcall(base, args, 2, nullptr));
}

}  // namespace norv
