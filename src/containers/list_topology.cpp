// Topology and sealing of SymList. The elements are walked live, by index
// over the length read at the start of a round: an element that a host call
// removes at C level meanwhile makes the walk raise IndexError. A round in
// which elements moved (the order stamp) is walked again; a sort that holds
// the elements (they read empty) is left the walk, done when it ends.
#include <algorithm>

#include "core/args.hpp"
#include "core/names.hpp"
#include "containers/list.hpp"
#include "containers/list_faces.hpp"
#include "nodes/markers.hpp"
#include "containers/container_topology.hpp"
#include "containers/write.hpp"
#include "nodes/container_bridge.hpp"

namespace norv::containers {

namespace {

// Rounds a walk takes before it gives up on a list that Python code it runs
// keeps reordering.
constexpr int WALK_ROUNDS = 4;

// `visit(element, index)` for every element. A sort holding the elements
// (now, or started by Python code a visit ran) is owed the walk (`owed`
// added to the list's debts) and the walk ends there; a round in which
// elements moved to other indices is walked again from the start, at most
// `WALK_ROUNDS` times.
template <class Visit>
Status walk_elements(PyObject *self, std::uint8_t owed, const char *what, Visit visit)
{
    for (int round = 0; round < WALK_ROUNDS; ++round) {
        const std::uint64_t order = SymList::order_stamp(self);
        PyObject *list = SymList::storage(self);
        const Py_ssize_t n = PyList_GET_SIZE(list);
        bool moved = false;
        // Elements appended meanwhile are walked too (an append moves none).
        for (Py_ssize_t i = 0;; ++i) {
            if (SymList::being_sorted(self)) {
                SymList::owe(self, owed);
                return Status::ok;
            }
            moved = SymList::order_stamp(self) != order;
            if (moved || i >= std::max(n, PyList_GET_SIZE(list))) {
                break;
            }
            Ref element = Ref::steal(PyList_GetItemRef(list, i));
            if (!element || failed(visit(element.get(), i))) {
                return error;
            }
        }
        if (!moved) {
            return Status::ok;
        }
    }
    return SymList::refuse_modified(what);
}

Status repath_elements(PyObject *self, PyObject *path)
{
    // Python code a child's call runs may re-path the list again: from then
    // on its own path is the one to give.
    const Ref own = SymList::path_arg(self);
    Ref now = Ref::borrow(path);
    if (!own) {
        return error;
    }
    return walk_elements(self, SymList::OWED_PATHS, "the re-path", [&](PyObject *element, Py_ssize_t i) {
        Ref current = SymList::path_arg(self);
        if (!current) {
            return Status::error;
        }
        if (current.get() != own.get() && current.get() != Py_None) {
            now = std::move(current);
        }
        Maybe<bool> in_tree = nodes::markers::in_tree(element);
        if (!in_tree || !*in_tree) {
            return in_tree ? Status::ok : Status::error;
        }
        Ref index = Ref::steal(PyLong_FromSsize_t(i));
        return index ? container_topology::repath_child(element, index.get(), now.get()) : Status::error;
    });
}

Status seal_elements(PyObject *self, bool is_seal)
{
    return walk_elements(self, SymList::OWED_SEAL, "the seal", [&](PyObject *element, Py_ssize_t) -> Status {
        Maybe<bool> symbolic = nodes::markers::is_symbolic(element);
        if (!symbolic || !*symbolic) {
            return symbolic ? Status::ok : Status::error;
        }
        return call_method(element, interned<"sym_seal">(), py_bool(is_seal)) ? Status::ok : Status::error;
    });
}

}  // namespace

void SymList::owe(PyObject *self, std::uint8_t walks) noexcept
{
    fields(self).owed |= walks;
}

Status SymList::owe_leaving(PyObject *self, PyObject *node)
{
    ContainerFields &f = fields(self);
    if (!f.owed_leavers) {
        // Made before it is stored: the collector may run while it is made.
        Ref made = Ref::steal(PyList_New(0));
        if (!made) {
            return error;
        }
        f.owed_leavers = std::move(made);
    }
    return norv::check(PyList_Append(f.owed_leavers.get(), node));
}

Status SymList::settle_after_sort(PyObject *self)
{
    ContainerFields &f = fields(self);
    const std::uint8_t owed = f.owed;
    f.owed = 0;
    // Every debt is paid even when one fails: the first error is raised.
    Status settled = Status::ok;
    auto pay = [&](auto step) {
        if (failed(settled)) {
            (void)cleanup_keeping_error(step);
        }
        else {
            settled = step();
        }
    };
    if (Ref leaving = std::move(f.owed_leavers)) {
        pay([&]() -> Status {
            write::Leavers leavers;
            leavers.add_all(leaving.get());
            return leavers.detach(storage(self), self, nodes::bridge::get().keypath_cls);
        });
    }
    if ((owed & OWED_SEAL) != 0) {
        pay([&]() -> Status {
            bool sealed;
            {
                SharedBorrow hold(f.borrow, OnConflict::Panic);
                sealed = f.node.sealed;
            }
            if (!failed(seal_elements(self, sealed))) {
                return Status::ok;
            }
            // As a seal whose walk failed leaves its node: in its former state.
            ExclusiveBorrow hold(f.borrow, OnConflict::Panic);
            if (f.node.sealed == sealed) {
                f.node.sealed = !sealed;
            }
            return error;
        });
    }
    if ((owed & OWED_PATHS) != 0) {
        pay([&]() -> Status {
            Ref path = path_arg(self);
            if (!path) {
                return error;
            }
            return path.get() == Py_None ? Status::ok : _update_children_paths(self, path.get());
        });
    }
    return settled;
}

Ref SymList::sym_seal(PyObject *self, bool is_seal)
{
    return container_topology::seal(self, fields(self), is_seal, seal_elements);
}

Status SymList::_update_children_paths(PyObject *self, PyObject *new_path)
{
    return container_topology::update_children(self, fields(self), new_path, repath_elements);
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
