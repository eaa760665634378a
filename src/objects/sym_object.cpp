// The SymObject class: layout, the blank instance, the collector's slots, the
// node-state properties and the field-dict seams.
#include "objects/sym_object.hpp"

#include <array>
#include <new>

#include "core/args.hpp"
#include "core/boundary.hpp"
#include "core/registry.hpp"
#include "nodes/node_properties.hpp"

namespace norv::objects {

namespace {

// Holds the class once `type()` has built it from `SPEC`; `check()` only peeks at it, so an object
// tests as no SymObject until the class exists.
TypeCell TYPE;

// ---- lifecycle --------------------------------------------------------------------------------

// Arguments are ignored: a blank instance of `cls`.
PyObject *symobject_new(PyTypeObject *cls, PyObject *, PyObject *)
{
    // The allocator's result is stolen into a Ref; an empty one means the allocation failed with
    // its error already set, and that is passed on as the error.
    return guard([&]() -> Ref {
        Ref self = Ref::steal(cls->tp_alloc(cls, 0));
        if (!self) {
            return error;
        }
        // The allocator zeroed the fields; zeroed fields hold nothing.
        new (&SymObject::fields(self.get())) ObjectFields();
        return self;
    });
}

// The field dict, then parent, path and origin.
void release_fields(PyObject *self) noexcept
{
    // Called by `gc_dealloc` as the release step: the field dict goes first, then parent, path and
    // origin, in that order. The explicit destructor call is needed because `symobject_new` built
    // `ObjectFields` with placement new into memory Python frees itself.
    ObjectFields &f = SymObject::fields(self);
    f.sym_dict.reset();
    f.node.parent.reset();
    f.node.path.reset();
    f.node.origin.reset();
    f.~ObjectFields();
}

// The instance's type first: a host subclass's traverse leaves that visit
// to its nearest heap-type base, this one.
int symobject_traverse(PyObject *self, visitproc visit, void *arg)
{
    Py_VISIT(Py_TYPE(self));
    const ObjectFields &f = SymObject::fields(self);
    // An exclusive holder may be changing the fields, so while it holds them the traverse visits
    // only the type and reads nothing else.
    if (f.borrow.is_exclusive()) {
        return 0;
    }
    Py_VISIT(f.sym_dict.get());
    return f.node.traverse(visit, arg);
}

int symobject_clear(PyObject *self)
{
    return guard_int<int, Faults::Panic, StackCheck::Off>([&]() -> Status {
        ObjectFields &f = SymObject::fields(self);
        // Released once the access has ended: a finalizer may read this object.
        nodes::SymNode::Released released;
        // A conflicting access makes the clear fail with the error the borrow set. Because
        // `released` is declared before `hold`, the references it collects are dropped only after
        // the exclusive access has ended.
        ExclusiveBorrow hold(f.borrow);
        if (hold.failed()) {
            return error;
        }
        // Moving the dict out leaves the object blank; the node's references go to `released` in
        // the same way.
        released.add(std::move(f.sym_dict));
        nodes::SymNode::clear_refs(f.node, released);
        return Status::ok;
    });
}

// ---- node-state properties --------------------------------------------------------------------
// Getters pass the blank-object guard first.

Status blank_guard(PyObject *self)
{
    // Getters raise on a conflicting access instead of taking the default `OnConflict::Panic` of
    // `SymObject::node_read_guard`.
    return SymObject::node_read_guard(self, OnConflict::Raise);
}

using Props = nodes::node_properties::Properties<ObjectFields, SymObject::fields, blank_guard>;

// The node-state getters and setters of `Props` followed by the `_sym_attributes` getter, joined
// into one table that `Py_tp_getset` points to.
auto GETSET =
    table(Props::node_getset(),
          std::array{
              PyGetSetDef{"_sym_attributes", shim_getter<faces::_sym_attributes>, nullptr,
                          "A new symbolic dict view of the fields, its parent the object.", nullptr},
          });

// ---- methods and seams ------------------------------------------------------------------------

Ref node_read_guard(PyObject *self)
{
    // Python face of the guard: None when the object was constructed, else the error the guard
    // raised.
    if (failed(SymObject::node_read_guard(self, OnConflict::Raise))) {
        return error;
    }
    return none();
}

Ref field_dict(PyObject *self)
{
    // A shared access reads the dict, and a blank object answers None instead of an empty value.
    ObjectFields &f = SymObject::fields(self);
    SharedBorrow hold(f.borrow);
    if (hold.failed()) {
        return error;
    }
    return none_if_null(f.sym_dict);
}

// Bound by keyword or by position, each with a single `obj` argument.
const Signature PROBE_INLINE_SIG{"_probe_object_is_inline", {arg("obj")}};
const Signature INLINE_FIELDS_SIG{"_native_object_inline_fields", {arg("obj")}};

Ref probe_object_is_inline(PyObject *, FastArgs a)
{
    Bound b;
    if (failed(PROBE_INLINE_SIG.bind(a, b))) {
        return error;
    }
    // `inline_storage` casts without checking the type, so any other object is refused here with
    // the argument named `obj`.
    if (!SymObject::check(b[0])) {
        (void)raise_not_instance(b[0], "SymObject");
        wrap_argument_error("obj");
        return error;
    }
    // True only when the field dict is present, that is once the construction ran.
    return new_bool(bool(SymObject::inline_storage(b[0])));
}

// A decline seam: None for a blank object and for anything not a SymObject.
Ref native_object_inline_fields(PyObject *, FastArgs a)
{
    Bound b;
    if (failed(INLINE_FIELDS_SIG.bind(a, b))) {
        return error;
    }
    // The type check comes first because `inline_storage` reads the object's layout unchecked; a
    // failed check declines instead of raising.
    Ref d = SymObject::check(b[0]) ? SymObject::inline_storage(b[0]) : Ref();
    return d ? std::move(d) : none();
}

// The list ends with a zeroed sentinel entry, as `Py_tp_methods` requires.
PyMethodDef METHODS[] = {
    method_noargs<node_read_guard>(
        "node_read_guard",
        "node_read_guard($self)\n--\n\n"
        "Refuse to read the node state of an object whose construction never ran."),
    method_noargs<field_dict>("field_dict",
                              "field_dict($self)\n--\n\n"
                              "The live field dict, or None for an object whose construction never ran."),
    method<faces::_sym_field>("_sym_field",
                              "_sym_field($self, name)\n--\n\n"
                              "The stored value of a field; an Inferential value is inferred."),
    method<faces::sym_setpath>("sym_setpath",
                               "sym_setpath($self, path)\n--\n\n"
                               "Set the path and re-path the symbolic children."),
    method<faces::sym_setparent>("sym_setparent",
                                 "sym_setparent($self, parent)\n--\n\n"
                                 "Set the parent."),
    method<faces::sym_setorigin>(
        "sym_setorigin",
        "sym_setorigin($self, source, tag, stacktrace=None, stacklimit=None, stacktop=-1)\n--\n\n"
        "Record the origin of the object."),
    method<faces::set_accessor_writable>("set_accessor_writable",
                                         "set_accessor_writable($self, writable=True)\n--\n\n"
                                         "Allow or refuse writes through the object's accessors."),
    method<faces::sym_seal>("sym_seal",
                            "sym_seal($self, is_seal=True)\n--\n\n"
                            "Seal (or unseal) the symbolic field values, then the object."),
    method<faces::store_symbolic_field>(
        "store_symbolic_field",
        "store_symbolic_field($self, cls, name, value, field, sym_mode, schema)\n--\n\n"
        "Write a symbolic field: the permission gates, the write and its notification."),
    {nullptr, nullptr, 0, nullptr},
};

// Construction, attribute writes, deallocation and collection all go through the native functions
// above; the zeroed entry ends the list.
PyType_Slot SLOTS[] = {
    {Py_tp_doc, const_cast<char *>("SymObject(*_args, **_kwargs)\n--\n\n"
                                   "The native base of the host's symbolic object classes.")},
    {Py_tp_new, reinterpret_cast<void *>(symobject_new)},
    {Py_tp_init, reinterpret_cast<void *>(construct_slot)},
    {Py_tp_setattro, reinterpret_cast<void *>(setattro_slot)},
    {Py_tp_dealloc, reinterpret_cast<void *>(gc_dealloc<release_fields>)},
    {Py_tp_traverse, reinterpret_cast<void *>(symobject_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(symobject_clear)},
    {Py_tp_methods, METHODS},
    {Py_tp_getset, GETSET.data()},
    {0, nullptr},
};

// `Py_TPFLAGS_BASETYPE` lets the host's Python classes subclass it, and `Py_TPFLAGS_HAVE_GC` is
// why the traverse and clear slots are given.
PyType_Spec SPEC = {
    .name = "norv_core._native.SymObject",
    .basicsize = sizeof(SymObjectObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = SLOTS,
};

}  // namespace

// Module functions; module_functions.cpp lists them in the host's order.
PyMethodDef PROBE_IS_INLINE_DEF = method<probe_object_is_inline>(
    "_probe_object_is_inline",
    "_probe_object_is_inline($module, /, obj)\n--\n\nWhether a SymObject holds its field dict.");
PyMethodDef INLINE_FIELDS_DEF =
    method<native_object_inline_fields>("_native_object_inline_fields",
                                        "_native_object_inline_fields($module, /, obj)\n--\n\n"
                                        "The live field dict of a SymObject; None when there is none.");

PyTypeObject *SymObject::type()
{
    // Builds the class from `SPEC` on the first call; later calls return the same class.
    return TYPE.get(&SPEC);
}

bool SymObject::check(PyObject *o) noexcept
{
    // `peek` creates nothing, so before the first `type()` call every object fails the check.
    PyTypeObject *tp = TYPE.peek();
    return tp != nullptr && PyObject_TypeCheck(o, tp);
}

Status SymObject::node_read_guard(PyObject *obj, OnConflict mode)
{
    // `fields` casts without checking, so `obj` must already be a SymObject.
    ObjectFields &f = fields(obj);
    // Never the path: `sym_setpath(None)` stores None before it raises.
    bool initialised;
    {
        // The borrow is scoped to the read of `constructed`, so it has ended before the
        // blank-object error is built.
        SharedBorrow hold(f.borrow, mode);
        if (hold.failed()) {
            return error;
        }
        initialised = f.node.constructed;
    }
    if (initialised) {
        return Status::ok;
    }
    return nodes::blank_object_error(Py_TYPE(obj));
}

}  // namespace norv::objects
