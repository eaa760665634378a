// Topology and sealing of SymList. A walk over the elements (a seal, a
// re-path) covers every element the list holds when it ends, each once,
// whatever another thread or a child's own call does to the list meanwhile:
// it walks a snapshot taken when it starts, each element at the index the
// list holds it at when it is reached (one no longer held is passed over),
// then the elements that arrived meanwhile and were not reached. A sort that
// holds the elements (they read empty) is left the walk, done when it ends.
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/args.hpp"
#include "core/names.hpp"
#include "core/none.hpp"
#include "containers/list.hpp"
#include "containers/list_faces.hpp"
#include "nodes/markers.hpp"
#include "containers/container_topology.hpp"
#include "containers/write.hpp"
#include "nodes/container_bridge.hpp"

namespace norv::containers {

namespace {

// Where the list holds each element now, for one walk: `hint` (the index
// the walk expects) when it is still right, else an index of positions the
// walk builds from the storage once per reorder (the order stamp), so a walk
// that meets reorders costs the list's length per reorder, not per element.
// Reads the storage only, with no Python code.
class Positions {
public:
    explicit Positions(PyObject *self) : self_(self) {}

    // The index at which the list holds `element`: the first position holding
    // it; -1 when it no longer holds it (a sort holding the list included).
    Py_ssize_t of(PyObject *element, Py_ssize_t hint)
    {
        PyObject *list = SymList::storage(self_);
        const Py_ssize_t n = PyList_GET_SIZE(list);
        if (hint >= 0 && hint < n && PyList_GET_ITEM(list, hint) == element) {
            return hint;
        }
        if (!built_ || order_ != SymList::order_stamp(self_)) {
            build(list);
        }
        for (bool again = true;; again = false) {
            const auto at = index_.find(element);
            if (at == index_.end()) {
                break;
            }
            if (at->second < n && PyList_GET_ITEM(list, at->second) == element) {
                return at->second;
            }
            // Moved by a write that renews no stamp (the `list` methods
            // called at C level): the index is built again, once.
            if (!again) {
                break;
            }
            build(list);
        }
        // Appended since the index was built (an append moves none).
        for (Py_ssize_t i = covered_; i < n; ++i) {
            if (PyList_GET_ITEM(list, i) == element) {
                return i;
            }
        }
        return -1;
    }

private:
    void build(PyObject *list)
    {
        index_.clear();
        covered_ = PyList_GET_SIZE(list);
        for (Py_ssize_t i = 0; i < covered_; ++i) {
            index_.emplace(PyList_GET_ITEM(list, i), i);
        }
        order_ = SymList::order_stamp(self_);
        built_ = true;
    }

    PyObject *self_;
    std::unordered_map<PyObject *, Py_ssize_t> index_;
    Py_ssize_t covered_ = 0;
    std::uint64_t order_ = 0;
    bool built_ = false;
};

// What a visit of one element made of it.
enum class Step : std::uint8_t {
    Done,  // called, or not one the walk calls
    Gone,  // the list no longer held it: an arrival if it comes back
    Stop,  // the walk ends here (a sort holds the list, a newer re-path covers the rest)
};

// A walk of the elements (see the file's head). `visit(element, hint)` reads
// the element's index itself, in place, right before its call.
template <class Visit>
class ElementWalk {
public:
    ElementWalk(PyObject *self, Visit visit) : self_(self), visit_(std::move(visit)) {}

    // The snapshot's elements, in index order.
    Status snapshot()
    {
        reached_ = SymList::snapshot(self_);
        if (!reached_) {
            return error;
        }
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(reached_.get()); ++i) {
            Ref element = Ref::borrow(PyList_GET_ITEM(reached_.get(), i));
            const Maybe<Step> step = visit_(element.get(), i);
            if (!step) {
                return error;
            }
            if (*step == Step::Stop) {
                stopped_ = true;
                return Status::ok;
            }
            if (*step == Step::Gone && PyList_SetItem(reached_.get(), i, Py_NewRef(Py_None)) < 0) {
                return error;
            }
        }
        return Status::ok;
    }

    // The elements the list holds now that the walk did not reach, each once,
    // pass after pass until one finds none: a pass that calls nothing runs no
    // Python code, so nothing can arrive while it looks.
    Status arrivals()
    {
        if (stopped_ || !reached_) {
            return Status::ok;
        }
        for (bool called = true; called;) {
            called = false;
            PyObject *list = SymList::storage(self_);
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
                PyObject *element = PyList_GET_ITEM(list, i);
                if (i < snapshot_size() && PyList_GET_ITEM(reached_.get(), i) == element) {
                    continue;
                }
                if (known_.empty()) {
                    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(reached_.get()); ++j) {
                        known_.insert(PyList_GET_ITEM(reached_.get(), j));
                    }
                }
                if (!known_.insert(element).second) {
                    continue;
                }
                Ref held = Ref::borrow(element);
                if (PyList_Append(reached_.get(), held.get()) < 0) {
                    return error;
                }
                const Maybe<Step> step = visit_(held.get(), i);
                if (!step) {
                    return error;
                }
                if (*step == Step::Stop) {
                    stopped_ = true;
                    return Status::ok;
                }
                called = true;
                list = SymList::storage(self_);
            }
        }
        return Status::ok;
    }

private:
    Py_ssize_t snapshot_size() const noexcept { return PyList_GET_SIZE(reached_.get()); }

    PyObject *self_;
    Visit visit_;
    Ref reached_;  // the snapshot (None where an element was gone), then the arrivals
    std::unordered_set<PyObject *> known_;  // built on the first element not where the snapshot has it
    bool stopped_ = false;
};

// The list's path, read in place (None when absent): a walk gives its path
// only while the list still has the one it had when the walk began.
PyObject *path_in_place(PyObject *self) noexcept
{
    ContainerFields &f = SymList::fields(self);
    SharedBorrow hold(f.borrow, OnConflict::Panic);
    return none_if_null(f.node.path.get());
}

// A sort holding the list (now, or started by Python code a visit ran) is
// owed the walk (`owed` added to the list's debts), done when it ends.
bool left_to_a_sort(PyObject *self, std::uint8_t owed) noexcept
{
    if (!SymList::being_sorted(self)) {
        return false;
    }
    SymList::owe(self, owed);
    return true;
}

Status repath_elements(PyObject *self, PyObject *path)
{
    if (left_to_a_sort(self, SymList::OWED_PATHS)) {
        return Status::ok;
    }
    // A newer re-path of the list (Python code a child's call ran, another
    // thread) walks again and covers every element: this one stops there.
    const Ref own = Ref::borrow(path_in_place(self));
    Positions positions(self);
    auto visit = [&](PyObject *element, Py_ssize_t hint) -> Maybe<Step> {
        Maybe<bool> in_tree = nodes::markers::in_tree(element);
        if (!in_tree) {
            return error;
        }
        if (!*in_tree) {
            return Step::Done;
        }
        if (left_to_a_sort(self, SymList::OWED_PATHS) || path_in_place(self) != own.get()) {
            return Step::Stop;
        }
        const Py_ssize_t at = positions.of(element, hint);
        if (at < 0) {
            return Step::Gone;
        }
        Ref index = Ref::steal(PyLong_FromSsize_t(at));
        if (!index) {
            return error;
        }
        bool stop = false, gone = false;
        const Maybe<bool> given =
            container_topology::repath_child_if(element, index.get(), path, [&]() -> Maybe<bool> {
                stop = left_to_a_sort(self, SymList::OWED_PATHS) || path_in_place(self) != own.get();
                // Its index may have moved on meanwhile: a reorder keeps the
                // elements' paths as they were; the prefix is what counts.
                gone = !stop && positions.of(element, at) < 0;
                if (stop || gone) {
                    return false;
                }
                return container_topology::names_holder(element, self);
            });
        if (!given) {
            return error;
        }
        return stop ? Step::Stop : gone ? Step::Gone : Step::Done;
    };
    ElementWalk walk(self, visit);
    if (failed(walk.snapshot())) {
        return error;
    }
    return walk.arrivals();
}

// A seal's visit of one element: `sym_seal(is_seal)` when it is symbolic and
// the list still holds it, read in place right before the call.
auto seal_visit(PyObject *self, bool is_seal, const container_topology::SealWalk *walk)
{
    return [self, is_seal, walk, positions = Positions(self)](PyObject *element,
                                                              Py_ssize_t hint) mutable -> Maybe<Step> {
        if (walk != nullptr && walk->superseded()) {
            return Step::Stop;
        }
        Maybe<bool> symbolic = nodes::markers::is_symbolic(element);
        if (!symbolic) {
            return error;
        }
        if (!*symbolic) {
            return Step::Done;
        }
        if (left_to_a_sort(self, SymList::OWED_SEAL)) {
            return Step::Stop;
        }
        if (positions.of(element, hint) < 0) {
            return Step::Gone;
        }
        if (!call_method(element, interned<"sym_seal">(), py_bool(is_seal))) {
            return error;
        }
        if (walk != nullptr && failed(walk->follow_newer(element, is_seal, [&]() -> Maybe<bool> {
                return positions.of(element, hint) >= 0;
            }))) {
            return error;
        }
        return Step::Done;
    };
}

using SealElements = ElementWalk<decltype(seal_visit(nullptr, true, nullptr))>;

class ListSeal final : public container_topology::SealWalk {
public:
    ListSeal(PyObject *self, bool is_seal) : self_(self), walk_(self, seal_visit(self, is_seal, this)) {}

    Status children(bool) override
    {
        return left_to_a_sort(self_, SymList::OWED_SEAL) ? Status::ok : walk_.snapshot();
    }
    Status arrivals(bool) override { return walk_.arrivals(); }

private:
    PyObject *self_;
    SealElements walk_;
};

// The whole walk of a seal the list's flag already shows (a sort's debt).
Status seal_elements(PyObject *self, bool is_seal)
{
    ListSeal walk(self, is_seal);
    if (failed(walk.children(is_seal))) {
        return error;
    }
    return walk.arrivals(is_seal);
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
    ListSeal walk(self, is_seal);
    return container_topology::seal(self, fields(self), is_seal, walk);
}

Status SymList::_update_children_paths(PyObject *self, PyObject *new_path)
{
    // A walk a copy owes is made with the path the list has when it finishes.
    auto rewalk = [](PyObject *self_) -> Status {
        Ref path = container_topology::path_in_place(fields(self_));
        return path.get() == Py_None ? Status::ok : _update_children_paths(self_, path.get());
    };
    return container_topology::update_children(self, fields(self), new_path, repath_elements, rewalk);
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
