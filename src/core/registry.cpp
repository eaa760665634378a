/*
 * Adds native functions, integer constants and types to a module, listing each added name in the
 * module's `__all__`, and sets class attributes on native types. Each type is made from its spec
 * on its first request through `TypeCell`, and an init hook runs on it before it is handed out.
 */
#include "core/registry.hpp"

#include <cstring>

#include "core/error.hpp"

namespace norv {

Status add_name(PyObject *module, const char *name, PyObject *value)
{
    PyObject *found = nullptr;
    // A missing `__all__` becomes a new empty list; one that is not a list is refused before the
    // name is bound.
    if (PyObject_GetOptionalAttrString(module, "__all__", &found) < 0) {
        return error;
    }
    Ref all = Ref::steal(found);
    if (!all) {
        all = Ref::steal(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) {
            return error;
        }
    }
    if (!PyList_Check(all.get())) {
        return raise(PyExc_TypeError, "__all__ must be a list");
    }
    Ref key = new_str(name);
    if (!key || PyList_Append(all.get(), key.get()) < 0) {
        return error;
    }
    return check(PyObject_SetAttr(module, key.get(), value));
}

Status add_function(PyObject *module, PyMethodDef *def)
{
    Ref modname = Ref::steal(PyModule_GetNameObject(module));
    if (!modname) {
        return error;
    }
    // The module is passed as the function's self and its name as the function's module.
    Ref fn = Ref::steal(PyCFunction_NewEx(def, module, modname.get()));
    if (!fn) {
        return error;
    }
    return add_name(module, def->ml_name, fn.get());
}

Status add_functions(PyObject *module, FunctionTable functions)
{
    // Stops at the first failure; names added before it stay on the module.
    for (PyMethodDef *def : functions) {
        if (failed(add_function(module, def))) {
            return error;
        }
    }
    return Status::ok;
}

Status add_constants(PyObject *module, ConstantTable constants)
{
    for (const IntConstant &constant : constants) {
        Ref value = new_int(constant.value);
        if (!value || failed(add_name(module, constant.name, value.get()))) {
            return error;
        }
    }
    return Status::ok;
}

Status add_type(PyObject *module, PyTypeObject *type)
{
    // A null type is taken as a failed creation whose error is already set.
    if (type == nullptr) {
        return error;
    }
    // Only the text after the last dot is exported: `a.b.SymList` is added as `SymList`.
    const char *dot = std::strrchr(type->tp_name, '.');
    return add_name(module, dot ? dot + 1 : type->tp_name, reinterpret_cast<PyObject *>(type));
}

Status set_class_attr(PyTypeObject *type, const char *name, PyObject *value)
{
    // Writing into `tp_dict` directly bypasses `type.__setattr__`, so `PyType_Modified` must
    // follow to invalidate the attribute cache for this type.
    if (PyDict_SetItemString(type->tp_dict, name, value) < 0) {
        return error;
    }
    PyType_Modified(type);
    return Status::ok;
}

Status set_serializable_class_attrs(PyTypeObject *type, const char *serialization_key)
{
    Ref key = new_str(serialization_key);
    if (!key || failed(set_class_attr(type, "__serialization_key__", key.get()))) {
        return error;
    }
    // A serializable type is also marked formattable.
    return mark_formattable(type);
}

Status mark_formattable(PyTypeObject *type)
{
    return set_class_attr(type, "__norv_formattable__", Py_True);
}

PyTypeObject *TypeCell::get(PyType_Spec *spec, PyObject *bases, Init init)
{
    return reinterpret_cast<PyTypeObject *>(cell_.get_or_init([&]() -> Ref {
        Ref type = Ref::steal(PyType_FromSpecWithBases(spec, bases));
        // A failing init makes the request fail, and the type just made is released with its
        // `Ref`.
        if (type && init && failed(init(reinterpret_cast<PyTypeObject *>(type.get())))) {
            return error;
        }
        return type;
    }));
}

}  // namespace norv
