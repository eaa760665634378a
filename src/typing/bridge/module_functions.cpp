// The typing bridge's module functions: each definition lives beside its code,
// and the table below lists them in the host's registration order.
#include "typing/bridge/module_functions.hpp"

#include "typing/bridge/typing_bridge.hpp"

namespace norv::module_functions {

namespace {

PyMethodDef *const TYPING_INSTALLERS_TABLE[] = {
    &typing::bridge::INSTALL_TYPING_BRIDGE_DEF,          // _install_typing_bridge
    &typing::bridge::INSTALL_JSON_SCHEMA_FN_DEF,         // _install_json_schema_fn
    &typing::bridge::INSTALL_FIELD_FROM_ANNOTATION_DEF,  // _install_field_from_annotation
    &typing::bridge::INSTALL_CONTAINER_TYPES_DEF,        // _install_symbolic_container_types
};

}  // namespace

constinit const FunctionTable TYPING_INSTALLERS = TYPING_INSTALLERS_TABLE;

}  // namespace norv::module_functions
