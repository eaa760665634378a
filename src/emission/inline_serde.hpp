// The inline serde's module functions.
#pragma once

#include <Python.h>

namespace norv::emission {

// Module functions, listed in module_functions.cpp.
extern PyMethodDef INLINE_OBJECT_TO_JSON_DEF;       // _native_inline_object_to_json
extern PyMethodDef INLINE_OBJECT_TO_JSON_OPEN_DEF;  // _native_inline_object_to_json_open
extern PyMethodDef FROM_JSON_ALL_PLAIN_DEF;         // _native_from_json_all_plain

}  // namespace norv::emission
