/*
 * Holds the object bridge in a process-wide once-cell filled by the `_install_object_bridge`
 * module function and read by the object layer through `get` or `peek`. The installer binds its
 * keyword-only arguments by `INSTALL_SIG` and offers the bound slots to the cell. Readers that
 * must have the handles use `get`, which panics while the cell is empty; readers that can do
 * without them use `peek` and test for nullptr.
 */
#include "nodes/object_bridge.hpp"

#include "core/args.hpp"
#include "core/boundary.hpp"
#include "core/once.hpp"

namespace norv::nodes::object_bridge {

namespace {

// Empty until the first successful install; the stored pointer is what `get` and `peek` return.
OnceCell<const ObjectBridge *> BRIDGE;

// Every argument is keyword-only and required. The header gives `ObjectBridge`'s fields in this
// keyword order, so a keyword added, removed or moved here needs the same change there and in
// `INSTALL_DEF`'s text signature.
const Signature INSTALL_SIG{"_install_object_bridge",
                            {kwarg("dict_cls"),
                             kwarg("symbolic_mode_error"),
                             kwarg("keypath_cls"),
                             kwarg("empty_key_path"),
                             kwarg("origin_cls"),
                             kwarg("auto_plural"),
                             kwarg("comma_delimited_str"),
                             kwarg("seed_non_symbolic_fields"),
                             kwarg("clone_non_symbolic_fields"),
                             kwarg("symbolic_transform_fn"),
                             kwarg("missing_value"),
                             kwarg("copy_default"),
                             kwarg("cooperative_init"),
                             kwarg("needs_cooperative_init"),
                             kwarg("message_on_path"),
                             kwarg("write_permission_error"),
                             kwarg("object_setattr"),
                             kwarg("object_delattr"),
                             kwarg("prepare_construct_error"),
                             kwarg("default_on_sym_parent_change"),
                             kwarg("default_update_children_paths"),
                             kwarg("default_on_sym_path_change"),
                             kwarg("default_sym_missing_code"),
                             kwarg("default_sym_puresymbolic_prop"),
                             kwarg("default_sym_values"),
                             kwarg("is_pure_symbolic")}};

// Returns None after the offer, also when an earlier install already filled the cell. A binding
// error (a missing or unknown keyword) returns before anything is offered.
Ref install_object_bridge(PyObject *, FastArgs a)
{
    Bound b;
    if (failed(INSTALL_SIG.bind(a, b))) {
        return error;
    }
    offer_handles(BRIDGE, b.slots());
    return none();
}

}  // namespace

// Module functions; module_functions.cpp lists them in the host's order.
PyMethodDef INSTALL_DEF = method<install_object_bridge>(
    "_install_object_bridge",
    "_install_object_bridge($module, /, *, dict_cls, symbolic_mode_error, keypath_cls, empty_key_path, "
    "origin_cls, auto_plural, comma_delimited_str, seed_non_symbolic_fields, clone_non_symbolic_fields, "
    "symbolic_transform_fn, missing_value, copy_default, cooperative_init, needs_cooperative_init, "
    "message_on_path, write_permission_error, object_setattr, object_delattr, prepare_construct_error, "
    "default_on_sym_parent_change, default_update_children_paths, default_on_sym_path_change, "
    "default_sym_missing_code, default_sym_puresymbolic_prop, default_sym_values, is_pure_symbolic)\n--\n\n"
    "Inject the oracle handles the native object layer calls back (first install wins).");

// Only for callers that cannot go on without a handle; the panic marks use before install as an
// internal fault, not a Python exception.
const ObjectBridge &get()
{
    const ObjectBridge *p = peek();
    if (p == nullptr) {
        panic("object bridge not installed");
    }
    return *p;
}

// `BRIDGE.get()` gives a pointer to the stored value, or null while the cell is empty; both cases
// are folded into one nullable bridge pointer here.
const ObjectBridge *peek() noexcept
{
    const ObjectBridge *const *p = BRIDGE.get();
    return p ? *p : nullptr;
}

}  // namespace norv::nodes::object_bridge
