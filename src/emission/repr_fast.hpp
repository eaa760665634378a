// The fast object renderer's module function.
#pragma once

#include <Python.h>

namespace norv::emission {

// Module functions, listed in module_functions.cpp.
extern PyMethodDef RENDER_OBJECT_FAST_DEF;  // _render_object_fast

}  // namespace norv::emission
