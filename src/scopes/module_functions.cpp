// The flag scopes' module functions and constants: each definition lives
// beside its code, and the tables below list them in the host's registration order.
#include "scopes/module_functions.hpp"

#include "scopes/flags.hpp"

namespace norv::module_functions {

namespace {

PyMethodDef *const FLAG_SCOPES_TABLE[] = {
    &flags::GET_DEF,  // _flag_scope_get
    &flags::SET_DEF,  // _flag_scope_set
    &flags::HAS_DEF,  // _flag_scope_has
    &flags::DEL_DEF,  // _flag_scope_del
};

constexpr IntConstant FLAG_CONSTANTS_TABLE[] = {
    {"_FLAG_SEALED", flags::SEALED},
    {"_FLAG_ACCESSOR_WRITABLE", flags::ACCESSOR_WRITABLE},
    {"_FLAG_ALLOW_PARTIAL", flags::ALLOW_PARTIAL},
    {"_FLAG_ORIGIN_TRACKING", flags::ORIGIN_TRACKING},
    {"_FLAG_CHANGE_NOTIFICATION", flags::CHANGE_NOTIFICATION},
};

}  // namespace

constinit const FunctionTable FLAG_SCOPES = FLAG_SCOPES_TABLE;
constinit const ConstantTable FLAG_CONSTANTS = FLAG_CONSTANTS_TABLE;

}  // namespace norv::module_functions
