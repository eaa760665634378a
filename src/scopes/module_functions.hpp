// The flag scopes' module functions and constants, in the host's registration
// order; `module.cpp` registers them in their place among the other layers' names.
#pragma once

#include "core/registry.hpp"

namespace norv::module_functions {

// `_flag_scope_get`, `_flag_scope_set`, `_flag_scope_has`, `_flag_scope_del`.
extern const FunctionTable FLAG_SCOPES;

// The five flag ids the scope functions take, `_FLAG_SEALED` first.
extern const ConstantTable FLAG_CONSTANTS;

}  // namespace norv::module_functions
