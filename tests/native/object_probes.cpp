// Test-only entry points into the object layer's native steps that have no
// Python surface of their own (part of `_native._testing`).
#include <Python.h>

#include "core/args.hpp"
#include "core/borrow.hpp"
#include "core/boundary.hpp"
#include "core/none.hpp"
#include "containers/dict.hpp"
#include "objects/construct.hpp"
#include "objects/ctor_meta.hpp"
#include "objects/record_object.hpp"
#include "objects/sym_object.hpp"
#include "objects/object_topology.hpp"

namespace norv::testing {

namespace {

// Anything that is not a SymObject raises the not-instance error naming SymObject, which is then
// turned into a Status.
Status require_object(PyObject *o)
{
    return objects::SymObject::check(o) ? Status::ok : Status(raise_not_instance(o, "SymObject"));
}

const Signature HOLD{"object_holding", {arg("obj"), arg("exclusive"), arg("fn")}};

// Calls `fn()` while the object's fields are held as a native operation
// would hold them.
Ref object_holding(PyObject *, FastArgs a)
{
    Bound b;
    // Both the binding and the SymObject check must pass before the object's fields are touched.
    if (failed(HOLD.bind(a, b)) || failed(require_object(b[0]))) {
        return error;
    }
    objects::ObjectFields &f = objects::SymObject::fields(b[0]);
    // Only the True object selects an exclusive hold; any other value, including 1, takes a shared
    // hold.
    if (b[1] == Py_True) {
        // The hold lasts until the return, so `fn` runs while the borrow is taken. A conflicting
        // borrow during `fn` panics, because of OnConflict::Panic.
        ExclusiveBorrow hold(f.borrow, OnConflict::Panic);
        return Ref::steal(PyObject_CallNoArgs(b[2]));
    }
    SharedBorrow hold(f.borrow, OnConflict::Panic);
    return Ref::steal(PyObject_CallNoArgs(b[2]));
}

Ref address_of(const typing::MetaPtr &meta)
{
    // The record's pointer is exposed as an int so tests can compare records by identity. const is
    // cast away only to fit PyLong_FromVoidPtr's signature.
    return Ref::steal(PyLong_FromVoidPtr(const_cast<typing::FieldMeta *>(meta.get())));
}

// A metadata's content as a dict: its references (None when absent; the
// name tables copied), its compiled fields as (key, default or None,
// has_default, default_is_container, record address) and its facts.
Ref meta_view(const objects::CtorMeta &m)
{
    const objects::CtorMeta::Refs &r = m.refs;
    // compiled_fields stays None when the metadata has no compiled list.
    Ref compiled = none();
    if (r.compiled_fields) {
        compiled = Ref::steal(PyList_New(0));
        for (const objects::CompiledField &c : *r.compiled_fields) {
            Ref address = address_of(c.meta);
            // The third item tells a default of None apart from no default at all, since only a
            // stored default_value makes it True.
            Ref item =
                address
                    ? Ref::steal(Py_BuildValue("(OOOOO)", c.key.get(), none_if_null(c.default_value.get()),
                                               py_bool(c.default_value.get() != nullptr),
                                               py_bool(c.default_is_container), address.get()))
                    : Ref();
            // A failure to get the address, build the tuple or append it ends the view with the
            // error set.
            if (!item || PyList_Append(compiled.get(), item.get()) < 0) {
                return error;
            }
        }
    }
    // The name sets are copied into frozensets, so the caller cannot alter the metadata's own
    // sets. An absent set becomes None.
    auto copy_set = [](const Ref &set) { return set ? Ref::steal(PyFrozenSet_New(set.get())) : none(); };
    Ref write_meta = r.write_meta ? Ref::steal(PyDict_Copy(r.write_meta.get())) : none();
    Ref non_symbolic_names = copy_set(r.non_symbolic_names), alias_names = copy_set(r.alias_names),
        init_names = copy_set(r.init_names);
    // Any copy that failed leaves null here, and its error is returned.
    if (!compiled || !write_meta || !non_symbolic_names || !alias_names || !init_names) {
        return error;
    }
    // Py_BuildValue's "O" format adds its own reference to each value, so the local Refs still
    // release theirs.
    return Ref::steal(Py_BuildValue(
        "{sOsOsOsOsOsOsOsOsOsOsOsOsOsOsOsOsOsOsOsOsOsOsOsOsOsOsOsO}", "compiled_fields", compiled.get(),
        "class_schema", none_if_null(r.class_schema.get()), "sym_fields", none_if_null(r.sym_fields.get()),
        "fields_schema", none_if_null(r.fields_schema.get()), "init_fields",
        none_if_null(r.init_fields.get()), "non_symbolic_fields", none_if_null(r.non_symbolic_fields.get()),
        "non_symbolic_names", non_symbolic_names.get(), "alias_names", alias_names.get(), "init_names",
        init_names.get(), "write_meta", write_meta.get(), "topo_sym", py_bool(m.topo.topo_sym),
        "parent_change_overridden", py_bool(m.topo.parent_change_overridden),
        "update_children_paths_overridden", py_bool(m.topo.update_children_paths_overridden),
        "path_change_overridden", py_bool(m.topo.path_change_overridden), "sym", py_bool(m.sym), "attr_write",
        py_bool(m.attr_write), "frozen", py_bool(m.frozen), "post_init_overridden",
        py_bool(m.post_init_overridden), "bound_overridden", py_bool(m.bound_overridden), "ready_overridden",
        py_bool(m.ready_overridden), "preinit_overridden", py_bool(m.preinit_overridden),
        "validate_overridden", py_bool(m.validate_overridden), "has_attrs_builder",
        py_bool(m.has_attrs_builder), "has_non_symbolic_fields", py_bool(m.has_non_symbolic_fields),
        "needs_cooperative_init", py_bool(m.needs_cooperative_init), "topology_methods_native",
        py_bool(m.topology_methods_native), "sym_missing_default", py_bool(m.sym_missing_default),
        "puresymbolic_default", py_bool(m.puresymbolic_default)));
}

// The view of a metadata instance, or of a class's metadata as native code
// finds or builds it.
Ref ctor_meta_view(PyObject *, PyObject *o)
{
    // A metadata object is viewed as it is. Anything else is treated as a class and asked for its
    // metadata through SymObject::ctor_meta.
    Ref meta = objects::ObjectCtorMeta::check(o) ? Ref::borrow(o) : objects::SymObject::ctor_meta(o);
    if (!meta) {
        return error;
    }
    objects::MetaRead read(std::move(meta));
    return meta_view(*read);
}

// A fresh metadata of `cls`, wrapped but stored nowhere.
Ref ctor_meta_build(PyObject *, PyObject *cls)
{
    // build returns an owned CtorMeta, and wrap hands that ownership to the Python object it
    // returns.
    Maybe<std::unique_ptr<objects::CtorMeta>> built = objects::ObjectCtorMeta::build(cls);
    if (!built) {
        return error;
    }
    return objects::ObjectCtorMeta::wrap(std::move(*built));
}

// The address of the record a native field's cell holds; None when empty.
Ref field_meta_address(PyObject *, PyObject *field)
{
    if (!typing::field::is_field(field)) {
        return raise_not_instance(field, "Field");
    }
    const typing::MetaPtr &meta = typing::field::meta_cell(field).meta;
    return meta ? address_of(meta) : none();
}

const Signature TRY_FIELD{"try_sym_field", {arg("obj"), arg("name")}};

// (True, value) when read, (False, None) when declined.
Ref try_sym_field(PyObject *, FastArgs a)
{
    Bound b;
    if (failed(TRY_FIELD.bind(a, b)) || failed(require_object(b[0]))) {
        return error;
    }
    // An empty Maybe signals an error; a Maybe holding a null Ref means the read was declined.
    Maybe<Ref> v = objects::SymObject::try_sym_field(b[0], b[1]);
    if (!v) {
        return error;
    }
    // For example, a read value of 5 gives (True, 5), and a decline gives (False, None).
    return Ref::steal(Py_BuildValue("(OO)", py_bool(v->get() != nullptr), none_if_null(v->get())));
}

Ref sym_mode_of(PyObject *, PyObject *cls)
{
    Maybe<bool> sym = objects::SymObject::sym_mode_of(cls);
    return sym ? new_bool(*sym) : Ref();
}

const Signature FALSE_ERR{"record_inferential_sym_false_err", {arg("cls"), arg("name")}};

// The exception made, returned rather than raised.
Ref record_inferential_sym_false_err(PyObject *, FastArgs a)
{
    Bound b;
    if (failed(FALSE_ERR.bind(a, b))) {
        return error;
    }
    (void)nodes::record_inferential_sym_false_err(b[0], b[1]);
    return Ref::steal(PyErr_GetRaisedException());
}

Ref topo_facts_of(PyObject *, PyObject *inst)
{
    Maybe<std::optional<objects::TopoFacts>> facts = objects::object_topology::topo_facts_of(inst);
    if (!facts) {
        return error;
    }
    // An instance with no facts yields None. Otherwise the result is a 4-tuple in this order:
    // topo_sym, parent_change_overridden, update_children_paths_overridden,
    // path_change_overridden.
    if (!*facts) {
        return none();
    }
    const objects::TopoFacts &f = **facts;
    return Ref::steal(Py_BuildValue("(OOOO)", py_bool(f.topo_sym), py_bool(f.parent_change_overridden),
                                    py_bool(f.update_children_paths_overridden),
                                    py_bool(f.path_change_overridden)));
}

Ref blank_node_guard(PyObject *, PyObject *inst)
{
    // Success returns None; a failure passes the guard's error through.
    return failed(objects::object_topology::blank_node_guard(inst)) ? Ref() : none();
}

Ref record_reserved_count(PyObject *, PyObject *type)
{
    const Maybe<std::size_t> count = objects::record_reserved_count(type);
    // The count is returned as a Python int; an empty Maybe passes its error through.
    return count ? Ref::steal(PyLong_FromSize_t(*count)) : Ref();
}

Ref record_symbolic_children(PyObject *, PyObject *inst)
{
    return objects::record_symbolic_children(inst);
}

const Signature ATTRS{"build_object_attrs",
                      {arg("normalized"), arg("value_spec"), arg("allow_partial"), arg("sealed"),
                       arg("sym_mode"), arg("root_path"), arg("verbatim"), arg("owner")}};

// SymDict::build_object_attrs; None stands for an absent spec, path or owner.
Ref build_object_attrs(PyObject *, FastArgs a)
{
    Bound b;
    if (failed(ATTRS.bind(a, b))) {
        return error;
    }
    // `normalized` must be a dict. The flag arguments count as true only when they are the True
    // object itself.
    if (!PyDict_Check(b[0])) {
        return raise_not_instance(b[0], "dict");
    }
    // null_if_none turns a None value_spec, root_path or owner into null before the call.
    return containers::SymDict::build_object_attrs(b[0], b.null_if_none(1), b[2] == Py_True, b[3] == Py_True,
                                                   b[4] == Py_True, b.null_if_none(5), b[6] == Py_True,
                                                   b.null_if_none(7));
}

// The table uses method<> for probes bound through a Signature and method_onearg<> for probes
// taking one argument. The all-null row ends the table.
PyMethodDef METHODS[] = {
    method<build_object_attrs>("build_object_attrs", nullptr),
    method<object_holding>("object_holding", nullptr),
    method_onearg<ctor_meta_view>("ctor_meta_view", nullptr),
    method_onearg<ctor_meta_build>("ctor_meta_build", nullptr),
    method_onearg<field_meta_address>("field_meta_address", nullptr),
    method<try_sym_field>("try_sym_field", nullptr),
    method_onearg<sym_mode_of>("sym_mode_of", nullptr),
    method<record_inferential_sym_false_err>("record_inferential_sym_false_err", nullptr),
    method_onearg<topo_facts_of>("topo_facts_of", nullptr),
    method_onearg<blank_node_guard>("blank_node_guard", nullptr),
    method_onearg<record_reserved_count>("record_reserved_count", nullptr),
    method_onearg<record_symbolic_children>("record_symbolic_children", nullptr),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

Status add_object_probes(PyObject *probes)
{
    // Adds every entry of this table to the shared `probes` module.
    return check(PyModule_AddFunctions(probes, METHODS));
}

}  // namespace norv::testing
