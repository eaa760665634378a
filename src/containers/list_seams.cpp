// SymList's spec binding and the seams the host and the other layers build
// lists through: the fused typed construct, the wrap node, the one-pass
// clone and adoption.
#include "core/args.hpp"
#include "core/names.hpp"
#include "nodes/container_bridge.hpp"
#include "containers/adopt.hpp"
#include "containers/list.hpp"
#include "containers/list_faces.hpp"
#include "containers/container_topology.hpp"
#include "containers/write.hpp"
#include "typing/field/field_meta.hpp"
#include "typing/value_specs/base.hpp"
#include "typing/value_specs/container_specs.hpp"

namespace norv::containers {

namespace {

namespace funnel = typing::funnel;

const Signature RELOCATE_SIG{
    "_relocate_if_symbolic", {arg("idx"), arg("value"), opt("seen")}, {.method = true}};

// What the fused construct reads of a `List` spec: its element spec and
// size bounds, when the spec is not frozen and has no transform.
struct TypedList {
    Ref element_spec;
    std::int64_t min_size;
    std::optional<std::int64_t> max_size;
};

// Whether `answer` (a list) holds the very elements of `list` in the same
// order: taking it would change nothing. Read in place, no code runs.
bool holds_the_same(PyObject *list, PyObject *answer) noexcept
{
    const Py_ssize_t n = PyList_GET_SIZE(list);
    if (PyList_GET_SIZE(answer) != n) {
        return false;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (PyList_GET_ITEM(list, i) != PyList_GET_ITEM(answer, i)) {
            return false;
        }
    }
    return true;
}

Maybe<std::optional<TypedList>> plain_list_spec(PyObject *spec)
{
    PyTypeObject *list_spec = typing::container_specs::list_type();
    if (list_spec == nullptr) {
        return error;
    }
    if (!PyObject_TypeCheck(spec, list_spec)) {
        return std::optional<TypedList>();
    }
    typing::base::NativeRead read(spec);
    if (read.failed()) {
        return error;
    }
    const typing::SpecEngine &e = read.engine();
    const typing::ListKind *l = e.kind.get<typing::ListKind>();
    if (e.frozen || e.transform || l == nullptr) {
        return std::optional<TypedList>();
    }
    return std::optional<TypedList>(TypedList{Ref::borrow(l->element_spec.get()), l->min_size, l->max_size});
}

}  // namespace

bool SymList::accepts_partial(PyObject *self)
{
    return container::accepts_partial(fields(self));
}

Ref SymList::use_value_spec(PyObject *self, PyObject *value_spec, bool allow_partial)
{
    return binding::use_value_spec(self, fields(self), value_spec, allow_partial, KIND);
}

Status SymList::take_answer(PyObject *self, PyObject *answer)
{
    if (write::is_sealed(fields(self))) {
        return holds_the_same(storage(self), answer)
                   ? Status::ok
                   : write::refuse_store(fields(self), {SEALED_WRITE, true});
    }
    // Read in its storage: the answer's own iteration is not consulted.
    Ref values = Ref::steal(PyList_GetSlice(answer, 0, PyList_GET_SIZE(answer)));
    Ref members = snapshot(self);
    Ref adopted = values ? Ref::steal(PyList_New(0)) : Ref();
    if (!members || !adopted) {
        return error;
    }
    write::Leavers leavers;
    leavers.add_all(members.get());
    PyObject *keypath_cls = nodes::bridge::get().keypath_cls;
    // Each element adopted at its index; one adoption refused takes back
    // those before it.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); ++i) {
        PyObject *value = PyList_GET_ITEM(values.get(), i);
        Ref taken = Ref::borrow(value);
        if (!funnel::is_scalar_value(value)) {
            Ref idx = Ref::steal(PyLong_FromSsize_t(i));
            Ref replaced = idx ? held_at(self, idx.get()) : Ref();
            taken =
                idx ? container::relocate(self, fields(self), self, idx.get(), value, nullptr, replaced.get())
                    : Ref();
            if (taken) {
                leavers.add(taken.get());
            }
        }
        if (!taken || PyList_Append(adopted.get(), taken.get()) < 0) {
            (void)leavers.detach(storage(self), self, keypath_cls);
            return error;
        }
    }
    // No code runs from the checks to the store (adoption may have sealed
    // the list meanwhile). What adoption's host code put into the list
    // meanwhile leaves with the members it replaces.
    leavers.add_all(storage(self));
    if (write::is_sealed(fields(self))) {
        (void)write::refuse_store(fields(self), {SEALED_WRITE, true});
        (void)leavers.detach(storage(self), self, keypath_cls);
        return error;
    }
    if (failed(check_not_sorted(self)) ||
        PyList_SetSlice(storage(self), 0, PyList_GET_SIZE(storage(self)), adopted.get()) < 0) {
        (void)leavers.detach(storage(self), self, keypath_cls);
        return error;
    }
    moved(self);
    return leavers.detach(storage(self), self, keypath_cls);
}

Maybe<bool> SymList::try_fused_typed_construct(PyObject *self, PyObject *spec, PyObject *elements)
{
    PyObject *list = storage(self);
    // Elements already stored would be bound to the spec unchecked, and the
    // size bounds would count only the new ones: the general route validates
    // the whole list instead.
    if (PyList_GET_SIZE(list) != 0) {
        return false;
    }
    Ref bound = bound_spec(self);
    Maybe<std::optional<TypedList>> typed = plain_list_spec(spec);
    if (!typed) {
        return error;
    }
    if (!*typed) {
        return false;
    }
    Maybe<Ref> leaf = funnel::exact_leaf_type((*typed)->element_spec.get());
    if (!leaf) {
        return error;
    }
    if (!*leaf) {
        return false;
    }
    // No code runs from here to the store: the elements are read in place.
    const Py_ssize_t n = PyList_GET_SIZE(elements);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *element = PyList_GET_ITEM(elements, i);
        if (!funnel::is_scalar_value(element) ||
            reinterpret_cast<PyObject *>(Py_TYPE(element)) != leaf->get()) {
            return false;
        }
    }
    if (n < (*typed)->min_size || ((*typed)->max_size && *(*typed)->max_size < n)) {
        return false;
    }
    // The spec's reads may have run Python code: no sort may hold the list
    // now, and a binding made meanwhile refuses the store.
    if (failed(check_not_sorted(self)) ||
        failed(binding::check_construction_binding(fields(self), bound.get(), KIND)) ||
        PyList_SetSlice(list, 0, 0, elements) < 0) {
        return error;
    }
    changed(self);
    binding::store_spec(fields(self), spec);
    container::mark_validated(fields(self), spec);
    return true;
}

Ref SymList::build_wrap_node(PyObject *cls, PyObject *value, PyObject *value_spec, bool allow_partial,
                             PyObject *root_path, PyObject *parent, const adopt::FillScreen *screen)
{
    Ref node = container::new_blank(cls, check, "SymList");
    if (!node) {
        return error;
    }
    Maybe<Ref> origin = nodes::bridge::default_origin();
    if (!origin) {
        return error;
    }
    ContainerFields &f = fields(node.get());
    container::init_wrap_node(f, root_path, allow_partial, value_spec, std::move(*origin));
    // A list subclass is copied by its storage, not through its own
    // iteration; one a sort holds reads empty, as `list(value)` reads it. No
    // code runs from here to the copy.
    Ref source = Ref::borrow(value);
    if (PyList_Check(value) && !PyList_CheckExact(value)) {
        source = Ref::steal(PyList_GetSlice(value, 0, PyList_GET_SIZE(value)));
        if (!source) {
            return error;
        }
    }
    PyObject *list = storage(node.get());
    if (PyList_SetSlice(list, 0, 0, source.get()) < 0 ||
        (screen != nullptr && failed(screen->check_taken(root_path, list)))) {
        return error;
    }
    const Py_ssize_t n = PyList_GET_SIZE(list);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref item = Ref::steal(PyList_GetItemRef(list, i));
        if (!item) {
            return error;
        }
        if (funnel::is_scalar_value(item.get())) {
            continue;
        }
        Ref index = Ref::steal(PyLong_FromSsize_t(i));
        Ref adopted = index ? container::relocate(node.get(), f, node.get(), index.get(), item.get(), nullptr,
                                                  held_at(node.get(), index.get()).get(),
                                                  screen != nullptr ? screen->taken() : nullptr)
                            : Ref();
        if (!adopted) {
            return error;
        }
        if (adopted.get() != item.get() && PyList_SetItem(list, i, adopted.release()) < 0) {
            return error;
        }
    }
    if (parent != nullptr) {
        container_topology::store_parent(f, parent);
    }
    return node;
}

Ref SymList::_clone_if_primitive(PyObject *self)
{
    // A list a sort holds reads empty: its clone holds nothing.
    PyObject *list = storage(self);
    const Py_ssize_t n = PyList_GET_SIZE(list);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!funnel::is_scalar_value(PyList_GET_ITEM(list, i))) {
            return none();
        }
    }
    // Taken before any host code runs, with the binding they are copied
    // under: what was scanned is what is copied, and one state of the list.
    Ref elements = Ref::steal(PyList_GetSlice(list, 0, n));
    if (!elements) {
        return error;
    }
    container::CloneState state = container::clone_state(fields(self), false);
    // Unbound while a sort holds the list, as `copied_binding` reads it.
    if (being_sorted(self)) [[unlikely]] {
        state.spec = Ref();
        state.validated = false;
    }
    PyObject *cls = reinterpret_cast<PyObject *>(Py_TYPE(self));
    Ref clone = container::new_blank(cls, check, "SymList");
    if (!clone || PyList_SetSlice(storage(clone.get()), 0, 0, elements.get()) < 0) {
        return error;
    }
    Maybe<Ref> origin = nodes::bridge::default_origin();
    if (!origin) {
        return error;
    }
    container::init_clone(fields(clone.get()), std::move(state), std::move(*origin));
    return clone;
}

Ref SymList::_relocate_if_symbolic(PyObject *self, PyObject *idx, PyObject *value, PyObject *seen)
{
    Ref held = held_at(self, idx);
    return container::relocate(self, fields(self), self, idx, value, seen, held.get());
}

namespace list_faces {

Ref clone_if_primitive(PyObject *self)
{
    return SymList::_clone_if_primitive(self);
}

Ref relocate_if_symbolic(PyObject *self, FastArgs a)
{
    return container::relocate_face(self, a, RELOCATE_SIG, SymList::_relocate_if_symbolic);
}

}  // namespace list_faces

}  // namespace norv::containers
