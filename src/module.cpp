// The module `norv_core._native`: its definition and the registration of every
// public name, in one fixed order that the host relies on (`__all__` lists the
// names in that order).
#include <Python.h>

#ifdef Py_GIL_DISABLED
#error "norv_core._native supports only the CPython build with the global interpreter lock"
#endif

#include "containers/dict.hpp"
#include "containers/list.hpp"
#include "containers/wrap_node.hpp"
#include "core/boundary.hpp"
#include "core/hooks.hpp"
#include "core/registry.hpp"
#include "emission/module_functions.hpp"
#include "formatting/format.hpp"
#include "formatting/module_functions.hpp"
#include "kernel/module_functions.hpp"
#include "nodes/module_functions.hpp"
#include "objects/construct.hpp"
#include "objects/ctor_meta.hpp"
#include "objects/field_read.hpp"
#include "objects/module_functions.hpp"
#include "objects/object_topology.hpp"
#include "objects/sym_object.hpp"
#include "scopes/flags.hpp"
#include "scopes/module_functions.hpp"
#include "topology/keypath.hpp"
#include "topology/keypath_set.hpp"
#include "topology/missing.hpp"
#include "topology/module_functions.hpp"
#include "typing/bridge/module_functions.hpp"
#include "typing/field/field.hpp"
#include "typing/key_specs/key_specs.hpp"
#include "typing/schema/schema.hpp"
#include "typing/value_specs/base.hpp"
#include "typing/value_specs/classes.hpp"
#include "typing/value_specs/container_specs.hpp"
#include "typing/value_specs/primitives.hpp"

namespace norv {
#ifdef NORV_TEST_PROBES
namespace testing {
Status add_probes(PyObject *module);
}
#endif

namespace {

constexpr int ABI_MAJOR = 0;
constexpr int ABI_MINOR = 0;

Ref abi_tuple()
{
    return Ref::steal(Py_BuildValue("(ii)", ABI_MAJOR, ABI_MINOR));
}

Ref abi_version(PyObject *)
{
    return abi_tuple();
}

PyMethodDef ABI_VERSION_DEF = method_noargs<abi_version>(
    "abi_version", "abi_version()\n--\n\nReturn the native core ABI version `(major, minor)`.");

PyMethodDef *const ABI_TABLE[] = {&ABI_VERSION_DEF};

// A step of registration: a class, made on first request; a run of a
// layer's module functions or constants; or one named value.
struct Entry {
    PyTypeObject *(*type)() = nullptr;
    FunctionTable functions{};
    ConstantTable constants{};
    const char *name = nullptr;
    Ref (*value)() = nullptr;
};

Entry type_name(PyTypeObject *(*type)())
{
    return {.type = type};
}

Entry run(FunctionTable functions)
{
    return {.functions = functions};
}

Entry constants(ConstantTable constants)
{
    return {.constants = constants};
}

Entry value(const char *name, Ref (*make)())
{
    return {.name = name, .value = make};
}

Status add_entry(PyObject *m, const Entry &entry)
{
    if (entry.type != nullptr) {
        return add_type(m, entry.type());
    }
    if (entry.value != nullptr) {
        Ref made = entry.value();
        return made ? add_name(m, entry.name, made.get()) : Status(error);
    }
    if (!entry.constants.empty()) {
        return add_constants(m, entry.constants);
    }
    return add_functions(m, entry.functions);
}

// Every public name, in the host's order, which interleaves the layers: the
// containers with their bridges and the to-JSON walk, the objects with their
// inline serde and fast renderer among them, the flag scopes between the
// objects and the record kernel, the objects' native type slots among the
// kernel's functions. Each class is asked for only once the step before it
// succeeded.
Status add_names(PyObject *m)
{
    const Entry entries[] = {
        run(ABI_TABLE),
        value("__abi__", abi_tuple),
        type_name(keypath::type),
        type_name(keypath_set::type),
        type_name(missing::type),
        run(module_functions::TOPOLOGY),
        run(module_functions::FORMATTING),
        type_name(typing::key_specs::const_str_key_type),
        type_name(typing::key_specs::str_key_type),
        type_name(typing::key_specs::list_key_type),
        type_name(typing::key_specs::tuple_key_type),
        run(module_functions::TYPING_INSTALLERS),
        // The value-spec classes.
        type_name(typing::base::type),
        type_name(typing::primitives::bool_type),
        type_name(typing::primitives::str_type),
        type_name(typing::primitives::int_type),
        type_name(typing::primitives::float_type),
        type_name(typing::classes::enum_type),
        type_name(typing::primitives::any_type),
        type_name(typing::container_specs::list_type),
        type_name(typing::container_specs::tuple_type),
        type_name(typing::classes::union_type),
        type_name(typing::classes::object_type),
        type_name(typing::classes::type_type),
        type_name(typing::field::type),
        type_name(typing::schema::type),
        type_name(typing::classes::dict_type),
        type_name(typing::classes::callable_type),
        type_name(typing::classes::functor_type),
        // The symbolic layers.
        type_name(containers::SymDict::type),
        run(module_functions::CONTAINER_BRIDGE),
        run(module_functions::TO_JSON_WALK),
        type_name(containers::SymList::type),
        run(module_functions::LIST_BRIDGE),
        type_name(objects::SymObject::type),
        type_name(objects::ObjectCtorMeta::type),
        type_name(objects::field_getter_type),
        run(module_functions::OBJECT_BRIDGE),
        run(module_functions::FAST_RENDER),
        run(module_functions::OBJECT_SEAMS),
        run(module_functions::INLINE_SERDE),
        run(module_functions::RECORD_CONSTRUCT_AND_PROBES),
        run(module_functions::FLAG_SCOPES),
        constants(module_functions::FLAG_CONSTANTS),
        // The record kernel.
        run(module_functions::RECORD_CELLS),
        run(module_functions::TYPE_SLOTS),
        run(module_functions::RECORD_TYPES),
    };
    for (const Entry &entry : entries) {
        if (failed(add_entry(m, entry))) {
            return error;
        }
    }
    return Status::ok;
}

// Each step returns a Status; the first failure stops execution.
Status exec_steps(PyObject *m)
{
    // The hooks into the layers above, in place before any name is: the
    // schema drivers emit validated containers through the first, the typing
    // bridge asks the object layer whether an object is partial, adoption
    // reads an object's or a record's parent and path and whether it holds a
    // value, the engine a list's order and key-path navigation a container's
    // members.
    hooks::WRAP_NODE_HOOK.set(containers::build_wrap_node);
    hooks::LIST_ORDER_HOOK.set(&containers::SymList::order_of);
    hooks::MEMBER_STAMP_HOOK.set(&containers::container::member_stamp);
    hooks::HOLDS_MEMBER_HOOK.set(&containers::container::holds_member);
    hooks::SYM_PARTIAL_HOOK.set(&objects::construct::sym_partial_native);
    hooks::OBJECT_PARENT_HOOK.set(&objects::object_topology::sym_object_parent);
    hooks::OBJECT_PATH_HOOK.set(&objects::object_topology::sym_object_path);
    hooks::OBJECT_HOLDS_HOOK.set(&objects::object_topology::sym_object_holds);

    // What the flag scope functions read, in place before they can be called.
    if (failed(flags::init_state())) {
        return error;
    }

    // Not a registered name: the class of internal faults.
    PyObject *panic_type = panic_exception_type();
    if (panic_type == nullptr || PyObject_SetAttrString(m, "PanicException", panic_type) < 0) {
        return error;
    }

    if (failed(add_names(m))) {
        return error;
    }
    // Nested rendering goes through the module's own `format` and `kvlist_str`.
    if (failed(formatting::init_format_fn(m))) {
        return error;
    }
#ifdef NORV_TEST_PROBES
    // Not a registered name: test builds only.
    return testing::add_probes(m);
#else
    return Status::ok;
#endif
}

int module_exec(PyObject *m)
{
    // Bridges, hooks and types live in process-wide cells. A subinterpreter
    // would fill them with objects that die with it; the slot below refuses
    // isolated ones, and this refuses the legacy kind, which the slot lets in.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError,
                        "norv_core._native does not support subinterpreters: its state is process-wide");
        return -1;
    }
    return guard_int([&] { return exec_steps(m); });
}

PyModuleDef_Slot SLOTS[] = {
    {Py_mod_exec, reinterpret_cast<void *>(module_exec)},
    // Every call arrives holding the interpreter lock and native code never
    // releases it; free-threaded builds are refused at compile time.
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef MODULE_DEF = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_native",
    .m_doc = "",
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = SLOTS,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

}  // namespace norv

PyMODINIT_FUNC PyInit__native(void)
{
    return PyModuleDef_Init(&norv::MODULE_DEF);
}
