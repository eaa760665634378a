// The SymList class: layout, the blank instance, the collector's slots and
// the node-state properties.
#include "containers/list.hpp"

#include "core/boundary.hpp"
#include "core/registry.hpp"
#include "containers/list_faces.hpp"
#include "containers/container_topology.hpp"
#include "typing/value_specs/container_specs.hpp"

namespace norv::containers {

namespace {

// Holds the class once it is made: `type()` creates it through `get`, while `check` and `fields`
// only `peek`, so neither of them ever creates the class.
TypeCell TYPE;

using Lifecycle = container::Slots<ContainerFields, SymList::fields, &PyList_Type>;
using Topology =
    container_topology::Faces<SymList::fields, SymList::_update_children_paths, SymList::sym_seal>;
using Binding = binding::Faces<SymList::fields, SymList::KIND>;

// ---- properties -----------------------------------------------------------------------------

using Props = container::Properties<SymList::fields>;

// The getters joined into one table: the node's shared properties, the container's own ones (with
// `list_faces::init` as a parameter), then two that are list-specific. Both of those have a null
// setter, so `value_spec` and `max_size` can be read but not assigned from Python.
auto GETSET = table(
    container::node_getset<Props, SymList::fields>(),
    container::own_properties<Props, SymList::fields, list_faces::init>(),
    std::array{
        PyGetSetDef{"value_spec", container::get_value_spec<SymList::fields>, nullptr, nullptr, nullptr},
        PyGetSetDef{"max_size", shim_getter<list_faces::max_size>, nullptr,
                    "The max size of the bound spec's element key, or None.", nullptr},
    });

// ---- methods --------------------------------------------------------------------------------

auto METHODS = table(
    std::array{
        method_onearg<container::reduce_ex_face<SymList::fields>>(
            "__reduce_ex__",
            "__reduce_ex__($self, protocol, /)\n--\n\n"
            "The reduction for the copy module and pickle: object's, the members, binding and flags handed "
            "over in the state."),
        method<list_faces::relocate_if_symbolic>(
            "_relocate_if_symbolic",
            "_relocate_if_symbolic($self, idx, value, seen=None)\n--\n\n"
            "Adopt `value` as the element at `idx`; return what to store."),
        method<list_faces::sym_getattr>("_sym_getattr",
                                        "_sym_getattr($self, key)\n--\n\n"
                                        "The element at index `key`, as stored."),
        method<list_faces::sym_hasattr>("sym_hasattr",
                                        "sym_hasattr($self, key)\n--\n\n"
                                        "Whether `key` is an int indexing an element."),
        method_noargs<list_faces::sym_keys>("sym_keys",
                                            "sym_keys($self)\n--\n\n"
                                            "An iterator over the indices of the elements."),
        method_noargs<list_faces::sym_values>("sym_values",
                                              "sym_values($self)\n--\n\n"
                                              "An iterator over a snapshot of the elements as stored."),
        method_noargs<list_faces::sym_items>(
            "sym_items",
            "sym_items($self)\n--\n\n"
            "An iterator over a snapshot of (index, element) pairs, elements as stored."),
        method<list_faces::sym_attr_field>("sym_attr_field",
                                           "sym_attr_field($self, key)\n--\n\n"
                                           "The bound spec's element field, shared by every index; None "
                                           "when schemaless."),
        method<list_faces::append>("append",
                                   "append($self, value)\n--\n\n"
                                   "Append `value`, validated and adopted."),
        method<list_faces::insert>("insert",
                                   "insert($self, index, value)\n--\n\n"
                                   "Insert `value` before `index`, validated and adopted."),
        method_joining<list_faces::extend>(
            "extend",
            "extend($self, other)\n--\n\n"
            "Append every element of `other` (a symbolic list's as stored); one "
            "notification."),
        method<list_faces::pop>("pop",
                                "pop($self, index=-1)\n--\n\n"
                                "Remove the element at `index` and return it, inferred when it is "
                                "inferential."),
        method<list_faces::remove>("remove",
                                   "remove($self, value)\n--\n\n"
                                   "Remove the first element equal to `value`."),
        method_noargs<list_faces::clear>("clear",
                                         "clear($self)\n--\n\n"
                                         "Remove every element; nothing is reported."),
        method<list_faces::sort>("sort",
                                 "sort($self, *, key=None, reverse=False)\n--\n\n"
                                 "Sort the elements in place; nothing is reported."),
        method_noargs<list_faces::reverse>("reverse",
                                           "reverse($self)\n--\n\n"
                                           "Reverse the elements in place; nothing is reported."),
        method_noargs<list_faces::copy>("copy",
                                        "copy($self)\n--\n\n"
                                        "A new list of the class holding the elements, bound to the same "
                                        "spec."),
        method<list_faces::sym_setparent>("sym_setparent",
                                          "sym_setparent($self, parent)\n--\n\n"
                                          "Set the parent; the elements keep theirs."),
        method<list_faces::set_item_without_permission_check>(
            "_set_item_without_permission_check",
            "_set_item_without_permission_check($self, key, value)\n--\n\n"
            "Write an element without the permission checks; the change record, or None when nothing "
            "changed."),
        method<list_faces::delete_and_notify>(
            "delete_and_notify",
            "delete_and_notify($self, i)\n--\n\n"
            "Delete the element at `i` and report it, without the permission "
            "checks."),
        method<list_faces::formalized_value>("_formalized_value",
                                             "_formalized_value($self, idx, value, seen=None)\n--\n\n"
                                             "The element the list would store for `value` at `idx`."),
        method_noargs<list_faces::clone_if_primitive>("_clone_if_primitive",
                                                      "_clone_if_primitive($self)\n--\n\n"
                                                      "A clone made in one pass when every element is a "
                                                      "scalar; None otherwise."),
    },
    Binding::methods(), Topology::methods());

// The common container slots get the docstring and the data of the method and getter tables. The
// type keeps these pointers, which is why the tables are namespace-scope objects defined above.
// The list-specific slots follow. Because the mapping subscript slots are set, `list[i]` and
// `list[i] = v` go through `list_faces` rather than through the base list's own item access.
auto SLOTS = table(container::common_slots<Lifecycle>("SymList(*_args, **_kwargs)\n--\n\n"
                                                      "The native base of the host's symbolic list class.",
                                                      METHODS.data(), GETSET.data()),
                   std::array{
                       PyType_Slot{Py_tp_init, reinterpret_cast<void *>(list_faces::init)},
                       PyType_Slot{Py_mp_subscript, reinterpret_cast<void *>(list_faces::subscript)},
                       PyType_Slot{Py_mp_ass_subscript, reinterpret_cast<void *>(list_faces::ass_subscript)},
                       PyType_Slot{Py_tp_iter, reinterpret_cast<void *>(list_faces::iter)},
                       PyType_Slot{Py_nb_add, reinterpret_cast<void *>(list_faces::add)},
                       PyType_Slot{Py_nb_multiply, reinterpret_cast<void *>(list_faces::multiply)},
                   });

// A negative size: the fields go in a data region after the base's layout,
// which this type does not fix.
PyType_Spec SPEC = {
    .name = "norv_core._native.SymList",
    .basicsize = -static_cast<int>(sizeof(ContainerFields)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = SLOTS.data(),
};

}  // namespace

// The list side of spec binding. It gives the spec type a list binds to (`list_type`), the names
// used in messages, how a binding is restored into the fields, and `take_answer` for a spec that
// answers with another list. It also gives `PyList_Type` as the base and `check_not_sorted` as the
// guard that refuses while a sort holds the storage.
const binding::Kind SymList::KIND{"List",
                                  "list",
                                  typing::container_specs::list_type,
                                  binding::restore<SymList::fields>,
                                  SymList::take_answer,
                                  &PyList_Type,
                                  SymList::check_not_sorted};

// The class is created from `SPEC` on the first call and then reused, so every instance shares the
// same `TYPE`.
PyTypeObject *SymList::type()
{
    // `list` is the base, and because `SPEC` has a negative basicsize, the `ContainerFields`
    // region is placed after whatever layout the base gives each instance.
    return TYPE.get(&SPEC, reinterpret_cast<PyObject *>(&PyList_Type));
}

// This is safe to call at any time: it never creates the class.
bool SymList::check(PyObject *o) noexcept
{
    // `peek` is null until `type()` has succeeded. An object cannot be an instance of a class that
    // does not exist yet, so the answer is false then without creating anything.
    PyTypeObject *tp = TYPE.peek();
    // `PyObject_TypeCheck` also accepts instances of subclasses, such as the host's symbolic list
    // class derived from this one.
    return tp != nullptr && PyObject_TypeCheck(o, tp);
}

// Precondition: `self` is an instance of this class or of a subclass, so the class exists and
// `peek` is not null. The stamp helpers and every other member that reads the fields rely on this.
ContainerFields &SymList::fields(PyObject *self) noexcept
{
    // `PyObject_GetTypeData` gives the start of the data region that this class added to `self`'s
    // layout. It does this whatever a subclass appends after that region, which lets host
    // subclasses extend the layout without moving the fields.
    return *static_cast<ContainerFields *>(PyObject_GetTypeData(self, TYPE.peek()));
}

}  // namespace norv::containers
