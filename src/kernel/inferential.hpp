// The kernel's Inferential test.
#pragma once

#include <Python.h>

namespace norv::kernel::inferential {

// Whether `type(value)` or a class on its MRO defines `infer`: one lookup
// through the interpreter's method cache, no descriptor invoked, no error.
// Unlike the containers' test, a scalar whose class defines `infer` counts.
bool is_inferential(PyObject *value);

// Module functions, listed in module_functions.cpp.
extern PyMethodDef IS_INFERENTIAL_DEF;  // _kernel_is_inferential

}  // namespace norv::kernel::inferential
