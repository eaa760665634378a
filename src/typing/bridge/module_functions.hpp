// The typing bridge's module functions, in the host's registration order;
// `module.cpp` registers the table in its place among the other layers' names.
#pragma once

#include "core/registry.hpp"

namespace norv::module_functions {

// The four installers: the typing bridge, the JSON-schema function, the
// field-from-annotation function and the symbolic container types.
extern const FunctionTable TYPING_INSTALLERS;

}  // namespace norv::module_functions
