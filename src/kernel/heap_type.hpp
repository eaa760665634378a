// Record types: heap types built at run time from a name, field names and a
// layout plan, and the kernel's layout constants and probes.
#pragma once

#include <Python.h>

#include "core/ref.hpp"
#include "kernel/layout.hpp"

namespace norv::kernel::heap_type {

// A new Record type named `name` (a str; "norv_core._native." is put in
// front of a name without a dot) with one cell per name of `field_names`
// (a list of str) after the plan's reserved cells; `base` is nullptr for a
// root type, else a base the kernel accepted.
Ref make(PyObject *name, PyObject *field_names, Layout layout, PyTypeObject *base, bool sym_mode);

// Module functions, listed in module_functions.cpp.
extern PyMethodDef TOPOLOGY_RESERVED_DEF;    // _kernel_topology_reserved
extern PyMethodDef PROBE_TYPE_LAYOUT_DEF;    // _kernel_probe_type_layout
extern PyMethodDef MAKE_RECORD_DEF;          // _kernel_make_record
extern PyMethodDef MAKE_RECORD_SUBTYPE_DEF;  // _kernel_make_record_subtype
extern PyMethodDef RECORD_LAYOUT_DEF;        // _kernel_record_layout
extern PyMethodDef GENERIC_GETATTR_DEF;      // _kernel_generic_getattr

}  // namespace norv::kernel::heap_type
