// Topology and sealing of SymList. The elements are walked live, by index
// over the length read at the start: an element a host call removes
// meanwhile makes the walk raise IndexError. While `list.sort` holds the
// storage (it reads empty) the seal and the re-path are refused.
#include "core/args.hpp"
#include "core/names.hpp"
#include "containers/list.hpp"
#include "containers/list_faces.hpp"
#include "nodes/markers.hpp"
#include "containers/container_topology.hpp"

namespace norv::containers {

namespace {

// The seal walks the storage itself.
Ref live_elements(PyObject *self)
{
    return Ref::borrow(SymList::storage(self));
}

}  // namespace

Ref SymList::sym_seal(PyObject *self, bool is_seal)
{
    return container_topology::seal(self, fields(self), is_seal, live_elements, check_not_sorted);
}

Status SymList::_update_children_paths(PyObject *self, PyObject *new_path)
{
    return container_topology::update_children(
        self, fields(self), new_path, [](PyObject *self_, PyObject *path) -> Status {
            // A sorted list reads empty: refused before the length is read,
            // and again before each element, since a child's `sym_setpath`
            // runs Python code and another thread may start a sort.
            if (failed(check_not_sorted(self_))) {
                return error;
            }
            PyObject *list = storage(self_);
            const Py_ssize_t n = PyList_GET_SIZE(list);
            for (Py_ssize_t i = 0; i < n; ++i) {
                if (failed(check_not_sorted(self_))) {
                    return error;
                }
                Ref element = Ref::steal(PyList_GetItemRef(list, i));
                if (!element) {
                    return error;
                }
                Maybe<bool> in_tree = nodes::markers::in_tree(element.get());
                if (!in_tree) {
                    return error;
                }
                if (!*in_tree) {
                    continue;
                }
                Ref index = Ref::steal(PyLong_FromSsize_t(i));
                if (!index || failed(container_topology::repath_child(element.get(), index.get(), path))) {
                    return error;
                }
            }
            return Status::ok;
        });
}

namespace list_faces {

// A list never passes its parent on: its elements have the list itself as
// their parent.
Ref sym_setparent(PyObject *self, FastArgs a)
{
    return container_topology::set_parent(SymList::fields(self), a) ? none() : Ref();
}

}  // namespace list_faces

}  // namespace norv::containers
