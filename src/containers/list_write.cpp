// The write path of SymList: item and slice assignment and item deletion with
// their permission gates, the core write and its change record, member
// formalisation with the list's own context, and the notification.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <unordered_set>
#include <vector>

#include "core/none.hpp"
#include "core/args.hpp"
#include "core/names.hpp"
#include "core/recursion.hpp"
#include "core/truth.hpp"
#include "core/undo.hpp"
#include "containers/binding.hpp"
#include "core/write_back.hpp"
#include "scopes/flags.hpp"
#include "nodes/container_bridge.hpp"
#include "containers/adopt.hpp"
#include "containers/container_topology.hpp"
#include "containers/dict.hpp"
#include "containers/list.hpp"
#include "containers/list_faces.hpp"
#include "nodes/markers.hpp"
#include "containers/write.hpp"
#include "topology/keypath.hpp"
#include "typing/field/field_meta.hpp"

namespace norv::containers {

namespace {

// How the core write takes its value.
enum class Take : std::uint8_t {
    Given,  // as the caller gave it: an `Insertion` is unwrapped and inserted, the value formalised
    Item,   // as given, and a write that grows the list must find room under the max size
    Kept,   // as given, except that a missing value at the end is stored, not skipped
};

// A replaced element in the tree leaves it as far as its parent goes; it
// keeps its path.
Status detach(PyObject *old)
{
    Maybe<bool> in_tree = nodes::markers::in_tree(old);
    if (!in_tree) {
        return error;
    }
    if (*in_tree && !call_method(old, interned<"sym_setparent">(), Py_None)) {
        return error;
    }
    return Status::ok;
}

// `field_update_cls(path of idx, list, element field or None, old, now)`.
Ref change_record(PyObject *self, PyObject *idx, PyObject *old, PyObject *now)
{
    Ref path = keypath::child_key_path(idx, SymList::path_arg(self).get());
    if (!path) {
        return error;
    }
    Maybe<Ref> field = SymList::element_of(self);
    if (!field) {
        return error;
    }
    PyObject *args[] = {path.get(), self, none_if_null(field->get()), old, now};
    return Ref::steal(PyObject_Vectorcall(nodes::bridge::get().field_update_cls, args, 5, nullptr));
}

// What a write checks again right before it stores: that no sort holds the
// list, the permission gate it passed at its entry, and for a write that
// grows it, the max size `first` was checked against, with `ahead` elements
// to add (this one and those the operation still adds).
struct AtStore {
    const SymList::SizeCheck *first = nullptr;
    std::int64_t ahead = 1;
    // The order stamp a caller that decided several positions at once (a
    // slice) decided them under, kept current across its own stores; nullptr
    // when the write decides its position alone.
    std::uint64_t *order = nullptr;
    // The entry's gate; nullptr for a write that passes none (the core write
    // an apply writes back through).
    SymList::Gate gate = nullptr;
};

// Whether the place a write decided is still what it decided, read with no
// Python code before the store: the list is not sealed meanwhile (the entry's
// gate), the positions a slice decided still hold (its order stamp), a
// replaced slot still holds the element read at `pos`, and the value, if
// Python code stored since the write began (`stamp`), is not held at another
// position (a hook that stored it there: one node is never held at two
// places).
Status check_place(PyObject *self, std::int64_t pos, PyObject *old, bool replaces, PyObject *now,
                   std::uint64_t stamp, const AtStore &at)
{
    if (at.gate != nullptr && failed(at.gate(self))) {
        return error;
    }
    PyObject *list = SymList::storage(self);
    if (at.order != nullptr && SymList::order_stamp(self) != *at.order) {
        return SymList::refuse_modified("the write");
    }
    if (replaces) {
        if (pos >= PyList_GET_SIZE(list)) {
            return raise(PyExc_IndexError, "list assignment index out of range");
        }
        if (PyList_GET_ITEM(list, pos) != old) {
            return SymList::refuse_modified("the write");
        }
    }
    return SymList::check_stored_since(self, now, stamp, replaces ? static_cast<Py_ssize_t>(pos) : -1);
}

// The put-back of a reported write-back, reported as the write-back was:
// one update, from what the slot held to what it holds again.
Status report_put_back(PyObject *self, PyObject *idx, PyObject *taken, PyObject *back)
{
    return write::notify_one(self, change_record(self, idx, taken, back));
}

// Takes back an element an apply wrote back (`saved`: its index, the
// element it replaced, the element it stored, the order stamp after the
// store) when the operation is refused: only while the list is as the write
// left it at that index (no reorder since, the slot holding the very element
// stored). A node goes back only when it names no parent now (the write
// detached it; one Python code placed elsewhere since stays there, and the
// slot keeps what it holds); into a sealed list, only a value that is no
// node. The element taken out leaves the list as a replaced one does. A
// put-back is `reported` when the write-back was (one made through the
// list's item assignment; the no-check write an apply writes back through
// reports nothing, and neither does taking it back); a slot that keeps what
// it has reports nothing.
void restore_written_back(PyObject *self, Ref saved, bool reported, undo::Stamp)
{
    PyObject *t = saved.get();
    PyObject *idx = PyTuple_GET_ITEM(t, 0);
    PyObject *old = PyTuple_GET_ITEM(t, 1);
    PyObject *now = PyTuple_GET_ITEM(t, 2);
    const Py_ssize_t pos = PyLong_AsSsize_t(idx);
    const unsigned long long order = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(t, 3));
    PyObject *list = SymList::storage(self);
    auto as_left = [&] {
        return !SymList::being_sorted(self) && SymList::order_stamp(self) == order && pos >= 0 &&
               pos < PyList_GET_SIZE(list) && PyList_GET_ITEM(list, pos) == now;
    };
    // What adoption and leaving run (host overrides of the parent and path
    // setters, finalizers) is operations of its own, never this one's.
    undo::Fence fence;
    const Status done = [&]() -> Status {
        Maybe<bool> aware = typing::funnel::is_scalar_value(old) ? Maybe<bool>(false)
                                                                 : nodes::markers::is_topology_aware(old);
        if (!aware) {
            return error;
        }
        if (!as_left()) {
            return Status::ok;
        }
        if (*aware) {
            // Into a list sealed since the write-back, an old member that
            // was not sealed with it would break the seal: it stays out.
            // One sealed then, as the apply wrote in place, goes back.
            const bool sealed_then = PyTuple_GET_ITEM(t, 4) == Py_True;
            if (!adopt::free_in_place(old) || (write::is_sealed(SymList::fields(self)) && !sealed_then)) {
                return Status::ok;
            }
            Ref adopted = SymList::adopt_validated(self, idx, old, false);
            if (!adopted) {
                return error;
            }
            if (adopted.get() != old) {
                return SymList::take_back(self, adopted.get());
            }
            // Adoption ran Python code: read again, with none from here to the store.
            if (!as_left() || !adopt::names_parent_in_place(old, self) ||
                SymList::holds_elsewhere(self, old, -1)) {
                return SymList::take_back(self, old);
            }
        }
        // `saved` keeps the displaced element alive: no finalizer runs here.
        if (PyList_SetItem(list, pos, Py_NewRef(old)) < 0) {
            return error;
        }
        SymList::changed(self);
        if (failed(SymList::take_back(self, now)) && failed(discard_ordinary_error())) {
            return error;
        }
        return reported ? report_put_back(self, idx, now, old) : Status::ok;
    }();
    if (failed(done)) {
        (void)discard_ordinary_error();
    }
}

// Tells the apply that named this write-back how to take back its store of
// `now` over `old` at `idx` (an int); `counted`: this store is the one it
// takes back (the first).
Status record_written_back(PyObject *self, const write_back::Named &named, PyObject *idx, PyObject *old,
                           PyObject *now, bool &counted)
{
    Ref order = Ref::steal(PyLong_FromUnsignedLongLong(SymList::order_stamp(self)));
    Ref saved = order ? Ref::steal(PyTuple_Pack(5, idx, old, now, order.get(),
                                                py_bool(write::is_sealed(SymList::fields(self)))))
                      : Ref();
    if (!saved) {
        return error;
    }
    counted = write_back::record_store(named, std::move(saved), restore_written_back);
    return Status::ok;
}

}  // namespace

bool SymList::holds_elsewhere(PyObject *self, PyObject *value, Py_ssize_t except) noexcept
{
    PyObject *list = storage(self);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        if (i != except && PyList_GET_ITEM(list, i) == value) {
            return true;
        }
    }
    return false;
}

Status SymList::check_stored_since(PyObject *self, PyObject *value, std::uint64_t since, Py_ssize_t except)
{
    if (stamp(self) != since && adopt::names_parent_in_place(value, self) &&
        holds_elsewhere(self, value, except)) [[unlikely]] {
        return refuse_modified("the write");
    }
    return Status::ok;
}

Status SymList::repath_placed(PyObject *self, PyObject *now, PyObject *idx)
{
    const Py_ssize_t at = PyLong_AsSsize_t(idx);
    if (at == -1 && PyErr_Occurred() != nullptr) {
        return error;
    }
    // An index made stale by a reorder since is the one a reorder leaves any
    // element (reorders do not re-path); the prefix is what counts.
    return container_topology::follow_moved_path(
        now, self, nullptr, [&] { return path_arg(self); },
        [&](PyObject *path) { return container_topology::build_child_path(idx, path); },
        [&] {
            PyObject *list = storage(self);
            return (at >= 0 && at < PyList_GET_SIZE(list) && PyList_GET_ITEM(list, at) == now) ||
                   holds_elsewhere(self, now, -1);
        });
}

namespace {

// The gate of item and slice assignment.
Status check_assignable(PyObject *self)
{
    return write::check_writable(
        SymList::fields(self), {SymList::SEALED_WRITE, true},
        {"Cannot modify List item by __setitem__ while accessor_writable is set to False. Use 'sym_rebind' "
         "method instead.",
         true});
}

// The gate of an apply's write-back, which passes no gate of its own (the
// no-check write): a binding rewrites no sealed list, as the item assignment
// a dict's write-back goes through refuses to rewrite a sealed dict.
Status check_written_back(PyObject *self)
{
    return write::check_unsealed(SymList::fields(self), {SymList::SEALED_WRITE, true});
}

// Writes `given` at `index` as `take` says. Another thread's binding of the
// list, open when the write begins or at its store, makes it a second
// writer: it is refused, taking back what it did.
Maybe<Ref> write_element(PyObject *self, std::int64_t index, PyObject *given, Take take, AtStore at = {})
{
    if (failed(binding::check_not_held_elsewhere(SymList::fields(self), SymList::KIND)) ||
        failed(SymList::check_not_sorted(self))) {
        return error;
    }
    if (at.order != nullptr && SymList::order_stamp(self) != *at.order) {
        return SymList::refuse_modified("the write");
    }
    // What the write decides below (its position, the element it replaces,
    // the length) holds at this stamp.
    const std::uint64_t stamp = SymList::stamp(self);
    const nodes::bridge::ContainerBridge &br = nodes::bridge::get();
    PyObject *list = SymList::storage(self);
    const std::int64_t n = PyList_GET_SIZE(list);
    const bool past_end = index >= n;
    if (past_end) {
        // An insertion is tested as its wrapper.
        if (take != Take::Kept) {
            Maybe<bool> missing = eq_truth(br.missing_value, given);
            if (!missing) {
                return error;
            }
            if (*missing) {
                return Ref();
            }
        }
        index = n;
    }
    Ref value = Ref::borrow(given);
    bool insertion = false;
    Maybe<SymList::SizeCheck> room = error;
    Maybe<bool> wrapped = SymList::is_insertion(given);
    if (!wrapped) {
        return error;
    }
    if (take == Take::Item && (*wrapped || past_end)) {
        room = SymList::check_room(self);
        if (!room) {
            return error;
        }
        at.first = &*room;
        at.ahead = 1;
    }
    if (*wrapped) {
        value = attr<"value">(given);
        if (!value) {
            return error;
        }
        insertion = true;
    }
    const std::int64_t pos = index < 0 ? index + n : index;
    // An element that an apply of the list's own spec validated, written back
    // in place: adopted, not validated again.
    const write_back::Named *named = take == Take::Item && !past_end && !insertion
                                         ? write_back::named(self, nullptr, index, given)
                                         : nullptr;
    if (named != nullptr && at.gate == nullptr) {
        if (failed(check_written_back(self))) {
            return error;
        }
        at.gate = check_written_back;
    }
    if (named != nullptr && named->replaces != nullptr &&
        (pos < 0 || pos >= PyList_GET_SIZE(list) || PyList_GET_ITEM(list, pos) != named->replaces)) {
        // The element the apply read here was replaced or moved meanwhile:
        // what it validated has no slot to go to.
        return Ref();
    }
    bool validated = named != nullptr && container::takes_validated(SymList::fields(self), *named, given,
                                                                    container::BoundAs::ListElement);
    // A validated value that is no scalar is adopted as it is stored.
    const bool adopts = validated && !typing::funnel::is_scalar_value(given);
    const bool replaces = !past_end && !insertion;
    Ref old = Ref::borrow(br.missing_value);
    if (replaces) {
        old = Ref::steal(PyList_GetItemRef(list, pos));
        if (!old) {
            return error;
        }
        if (old.get() == value.get()) {
            return Ref();
        }
    }
    Ref idx = new_int(index);
    if (!idx) {
        return error;
    }
    // A store refused after the value was formalised takes back what the
    // formalisation bound, as a refused formalisation does.
    undo::Scope undo;
    const bool grows = past_end || insertion;
    Ref now;
    // A value formalised against a binding that another took meanwhile is
    // formalised again against that one, once.
    bool reformalised = false;
    // The list's path as formalisation found it at the latest: the path the
    // value is given is made from it.
    Ref given_path;
    for (;;) {
        // Held: a spec freed meanwhile must not pass for one made at its address.
        const Ref bound = SymList::bound_spec(self);
        given_path = SymList::path_arg(self);
        if (!given_path) {
            return error;
        }
        now = !validated ? SymList::_formalized_value(self, idx.get(), value.get(), nullptr, insertion)
              : adopts   ? SymList::adopt_validated(self, idx.get(), value.get(), insertion)
                         : Ref::borrow(value.get());
        if (!now) {
            return error;
        }
        // From the last of these checks to the store no Python code runs.
        // Formalisation may hand back the stored child itself, which stays.
        const bool own = now.get() != old.get();
        if (container::bound_elsewhere(SymList::fields(self))) {
            // Another thread began binding the list meanwhile: its check may
            // reach this slot, or have passed it.
            if (own && failed(SymList::take_back(self, now.get()))) {
                undo.refuse();
                return error;
            }
            undo.refuse();
            return binding::refuse_held_elsewhere(SymList::KIND);
        }
        if (failed(grows && at.first != nullptr ? SymList::check_at_store(self, *at.first, at.ahead)
                                                : SymList::check_not_sorted(self)) ||
            failed(check_place(self, pos, old.get(), replaces, now.get(), stamp, at))) {
            if (own) {
                (void)SymList::take_back(self, now.get());
            }
            undo.refuse();
            return error;
        }
        // Adoption ran host code, which may have bound the list to another
        // spec: the value is then validated against that one.
        const bool rebound = validated ? !container::takes_validated(SymList::fields(self), *named, given,
                                                                     container::BoundAs::ListElement)
                                       : !SymList::is_bound(self, bound.get());
        if (!rebound) {
            break;
        }
        if (own && failed(SymList::take_back(self, now.get()))) {
            undo.refuse();
            return error;
        }
        // What the formalisation bound against the binding it read goes too.
        undo.refuse();
        if (reformalised) {
            return SymList::refuse_modified("the write");
        }
        reformalised = true;
        validated = false;
    }
    Ref placed = Ref::borrow(idx.get());
    // The apply's write-back this write stored (the first store it names).
    bool counted = false;
    if (past_end) {
        const Py_ssize_t end = PyList_GET_SIZE(list);
        if (PyList_Append(list, now.get()) < 0) {
            return error;
        }
        SymList::changed(self);
        if (end != n) {
            placed = Ref::steal(PyLong_FromSsize_t(end));
        }
    }
    else if (insertion) {
        // Placed as `list.insert` places it in the list as it is now; below
        // the start, in front. A position past an end that moved in takes
        // the path of the index it got (a negative one keeps the index given).
        const Py_ssize_t end = PyList_GET_SIZE(list);
        const Py_ssize_t where = index < 0 ? static_cast<Py_ssize_t>(std::max<std::int64_t>(index + end, 0))
                                           : static_cast<Py_ssize_t>(std::min<std::int64_t>(index, end));
        if (PyList_Insert(list, where, now.get()) < 0) {
            return error;
        }
        SymList::moved(self);
        if (index >= 0 && where != index) {
            placed = Ref::steal(PyLong_FromSsize_t(where));
        }
    }
    else {
        // The slot still holds `old` (checked above): the store displaces it.
        if (PyList_SetItem(list, pos, Py_NewRef(now.get())) < 0) {
            return error;
        }
        SymList::changed(self);
        if (named != nullptr && now.get() != old.get()) {
            Ref slot = pos == index ? Ref::borrow(idx.get()) : Ref::steal(PyLong_FromLongLong(pos));
            if (!slot ||
                failed(record_written_back(self, *named, slot.get(), old.get(), now.get(), counted))) {
                return error;
            }
        }
    }
    if (at.order != nullptr) {
        *at.order = SymList::order_stamp(self);
    }
    if (!placed) {
        return error;
    }
    // A value given its path under a list path that a re-path (of the list
    // or an ancestor) replaced while the write ran Python code takes the one
    // its place gives now; any later re-path walks it.
    const bool repaths = placed.get() != idx.get() || SymList::path_arg(self).get() != given_path.get();
    if (repaths && now.get() != old.get() && failed(SymList::repath_placed(self, now.get(), placed.get()))) {
        return error;
    }
    // Formalisation may hand back the stored child itself (re-adopted in
    // place): it stays attached.
    if (replaces && old.get() != now.get() && failed(detach(old.get()))) {
        return error;
    }
    Ref update = change_record(self, placed.get(), old.get(), now.get());
    if (update && counted) {
        write_back::record_update(*named, update.get());
    }
    return some(std::move(update));
}

Status assign_index(PyObject *self, PyObject *key, PyObject *value)
{
    const Py_ssize_t n = PyList_GET_SIZE(SymList::storage(self));
    Maybe<std::int64_t> i = to_i64(key);
    if (!i) {
        return error;
    }
    if (*i < -n || *i >= n) {
        return raise_format(PyExc_IndexError, "list assignment index out of range. Length=%zd, index=%lld", n,
                            static_cast<long long>(*i));
    }
    return SymList::notify_update(self,
                                  write_element(self, *i, value, Take::Item, {.gate = check_assignable}));
}

// ---- slices -----------------------------------------------------------------------------------

// One bound of a slice, read by name: None is no bound, anything else an int
// within 64 bits.
Maybe<std::optional<std::int64_t>> slice_bound(PyObject *slice, PyObject *name)
{
    Ref v = getattr(slice, name);
    if (!v) {
        return error;
    }
    if (v.get() == Py_None) {
        return std::optional<std::int64_t>();
    }
    Maybe<std::int64_t> i = to_i64(v.get());
    if (!i) {
        return error;
    }
    return std::optional<std::int64_t>(*i);
}

// The positions a slice of a list of `n` elements covers: start, step and how
// many. A positive step counts from the bounds clamped into the list; a
// negative one takes the positions Python's own slices take.
struct Positions {
    std::int64_t start;
    std::int64_t step;
    std::int64_t count;

    std::int64_t at(std::size_t k) const { return start + static_cast<std::int64_t>(k) * step; }
};

Maybe<Positions> slice_positions(PyObject *slice, std::int64_t n)
{
    Maybe<std::optional<std::int64_t>> start = slice_bound(slice, interned<"start">());
    if (!start) {
        return error;
    }
    Maybe<std::optional<std::int64_t>> stop = slice_bound(slice, interned<"stop">());
    if (!stop) {
        return error;
    }
    Maybe<std::optional<std::int64_t>> step = slice_bound(slice, interned<"step">());
    if (!step) {
        return error;
    }
    const std::int64_t s = step->value_or(1);
    if (s == 0) {
        return raise(PyExc_ValueError, "slice step cannot be zero");
    }
    if (s > 0) {
        auto bound = [n](std::int64_t v) {
            v = std::clamp(v, -n, n);
            return v < 0 ? v + n : v;
        };
        const std::int64_t a = bound(start->value_or(0)), b = bound(stop->value_or(n));
        return Positions{a, s, b > a ? (b - a - 1) / s + 1 : 0};
    }
    // From the last element down; -1 stands for "before the first".
    auto bound = [n](std::int64_t v) {
        if (v < 0) {
            v += n;
            return v < 0 ? -1 : v;
        }
        return v >= n ? n - 1 : v;
    };
    const std::int64_t a = start->has_value() ? bound(**start) : n - 1;
    const std::int64_t b = stop->has_value() ? bound(**stop) : -1;
    const std::int64_t down =
        s == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max() : -s;
    return Positions{a, s, a > b ? (a - b - 1) / down + 1 : 0};
}

// Refuses, as adoption will, storing `value` at `idx` when that closes a cycle.
Status screen_cycle(PyObject *self, PyObject *idx, PyObject *value)
{
    Ref path = keypath::child_key_path(idx, SymList::path_arg(self).get());
    return path ? adopt::guard_free_value(self, value, path.get()) : Status::error;
}

// Where each value of a slice goes, decided from the list as it is: whether
// it is inserted, and for a value that replaces an element, that element's
// index in the list now. Values are written in order, each at its position
// in the list as the writes before it left it: with step 1 the values fill
// the slice's start onward and the elements they replace are the next ones
// there; otherwise an insertion shifts the slots behind it.
struct SlicePlan {
    std::vector<bool> inserts;
    std::vector<Py_ssize_t> replaced;  // an index of the list now; -1: inserted
    Py_ssize_t replacing = 0;          // how many elements the values replace
    bool shifts = false;               // an extended slice holding an insertion
};

Status plan_slice(PyObject *self, const Positions &at, SlicePlan &plan)
{
    const auto size = static_cast<std::int64_t>(PyList_GET_SIZE(SymList::storage(self)));
    const std::size_t m = plan.inserts.size();
    plan.replaced.assign(m, -1);
    plan.replacing = 0;
    // An extended slice with an insertion: the indices, walked as the writes go.
    std::vector<std::int64_t> walked;
    if (plan.shifts) {
        walked.resize(static_cast<std::size_t>(size));
        for (std::int64_t i = 0; i < size; ++i) {
            walked[static_cast<std::size_t>(i)] = i;
        }
    }
    for (std::size_t k = 0; k < m; ++k) {
        if (plan.shifts) {
            const std::int64_t where = at.at(k);
            if (plan.inserts[k]) {
                const auto pos = static_cast<std::ptrdiff_t>(std::min<std::int64_t>(
                    std::max<std::int64_t>(where, 0), static_cast<std::int64_t>(walked.size())));
                walked.insert(walked.begin() + pos, -1);
                continue;
            }
            if (where < 0 || where >= static_cast<std::int64_t>(walked.size())) {
                return raise(PyExc_IndexError, "list assignment index out of range");
            }
            if (walked[static_cast<std::size_t>(where)] < 0) {
                return SymList::refuse_modified("the write");
            }
            plan.replaced[k] = static_cast<Py_ssize_t>(walked[static_cast<std::size_t>(where)]);
        }
        else if (!plan.inserts[k]) {
            const std::int64_t where = at.step == 1 ? at.start + plan.replacing : at.at(k);
            if (where < 0 || where >= size) {
                return raise(PyExc_IndexError, "list assignment index out of range");
            }
            plan.replaced[k] = static_cast<Py_ssize_t>(where);
        }
        plan.replacing += plan.inserts[k] ? 0 : 1;
    }
    return Status::ok;
}

// Takes back what a refused slice adopted (`now` against `old`): a value the
// list does not hold leaves it.
void take_back_all(PyObject *self, const std::vector<Ref> &now, const std::vector<Ref> &old,
                   const std::vector<bool> &adopted)
{
    for (std::size_t k = 0; k < now.size(); ++k) {
        if (adopted[k] && now[k] && now[k].get() != old[k].get()) {
            (void)SymList::take_back(self, now[k].get());
        }
    }
}

// Whether Python code stored one of the adopted values `now` into the list
// since `since`: one node is never held at two places.
bool stored_meanwhile(PyObject *self, const std::vector<Ref> &now, const std::vector<Ref> &old,
                      std::uint64_t since)
{
    if (SymList::stamp(self) == since) {
        return false;
    }
    PyObject *list = SymList::storage(self);
    std::unordered_set<PyObject *> held;
    held.reserve(static_cast<std::size_t>(PyList_GET_SIZE(list)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        held.insert(PyList_GET_ITEM(list, i));
    }
    for (std::size_t k = 0; k < now.size(); ++k) {
        PyObject *v = now[k].get();
        if (v != old[k].get() && !typing::funnel::is_scalar_value(v) && held.contains(v) &&
            adopt::names_parent_in_place(v, self)) {
            return true;
        }
    }
    return false;
}

// Every value is validated, under the index it ends at, and screened for a
// cycle as adoption would, before anything is stored; with step 1, surplus
// slots receive the missing value and surplus values go in as
// `insertion_cls(value)`. An `Insertion` among the values is unwrapped and
// inserted where it stands, as the item write does. A list that would grow
// past its max size is refused first. Then every value is adopted, before
// any is stored (a clone is of the list as it was), and the values are
// placed in one step: with step 1 one splice, so the assignment is linear in
// the list and the values. Right before it, with no Python code between, the
// positions (the order stamp), the replaced slots, the binding the values
// were validated under, the max size and no second index of a value are
// read again; a refusal there takes back what was adopted. One notification
// for the whole assignment.
Status assign_slice(PyObject *self, PyObject *slice, PyObject *value)
{
    // The positions hold while no element moves: the store checks that.
    std::uint64_t order = SymList::order_stamp(self);
    const std::int64_t n = PyList_GET_SIZE(SymList::storage(self));
    Maybe<Positions> at = slice_positions(slice, n);
    if (!at) {
        return error;
    }
    std::vector<Ref> values;
    if (failed(for_each_item(value, [&](PyObject *item) {
            values.push_back(Ref::borrow(item));
            return Status::ok;
        }))) {
        return error;
    }
    const auto given = static_cast<std::int64_t>(values.size());
    const std::size_t m = values.size();
    if (at->step != 1 && given != at->count) {
        return raise_format(PyExc_ValueError,
                            "attempt to assign sequence of size %lld to extended slice of size %lld",
                            static_cast<long long>(given), static_cast<long long>(at->count));
    }
    // The values that add a slot: the surplus ones and every insertion.
    SlicePlan plan;
    plan.inserts.resize(m);
    std::vector<bool> surplus(m);
    std::int64_t growth = 0;
    for (std::size_t k = 0; k < m; ++k) {
        Maybe<bool> wrapped = SymList::is_insertion(values[k].get());
        if (!wrapped) {
            return error;
        }
        if (*wrapped) {
            values[k] = attr<"value">(values[k].get());
            if (!values[k]) {
                return error;
            }
        }
        surplus[k] = !*wrapped && static_cast<std::int64_t>(k) >= at->count;
        plan.inserts[k] = *wrapped || surplus[k];
        plan.shifts = plan.shifts || (*wrapped && at->step != 1);
        growth += plan.inserts[k] ? 1 : 0;
    }
    // The length as it is now: the bounds and the values ran host code since
    // it was read. A slice that adds nothing is checked only at a store that
    // would grow the list after all.
    Maybe<SymList::SizeCheck> room =
        SymList::check_growth(self, growth > 0 ? PyList_GET_SIZE(SymList::storage(self)) + growth : 0);
    if (!room) {
        return error;
    }
    std::vector<bool> adopts(m);
    for (std::size_t k = 0; k < m; ++k) {
        adopts[k] = !typing::funnel::is_scalar_value(values[k].get());
    }
    std::vector<Ref> idx(m), now(m), old(m), validated_under(m);
    std::vector<bool> adopted(m);
    // A refusal before the store unbinds the live containers the values
    // bound and lets go of what was adopted.
    undo::Scope undo;
    auto refuse = [&]() -> Status {
        take_back_all(self, now, old, adopted);
        undo.refuse();
        return error;
    };
    // A refusal of the slice's own: no error is set unless letting go failed.
    auto refuse_quietly = [&]() -> Status {
        (void)refuse();
        return PyErr_Occurred() == nullptr ? Status::ok : discard_ordinary_error();
    };
    // A value given again at the slot it replaces is no write at all.
    auto unchanged = [&](std::size_t k) { return !plan.inserts[k] && now[k].get() == old[k].get(); };
    // A binding that Python code changed while the values were validated or
    // adopted validates them again against that one, once.
    // The list's path as the values' adoption found it at the latest: the
    // paths they are given are made from it.
    Ref given_path;
    for (int round = 0;; ++round) {
        adopted.assign(m, false);
        const std::uint64_t since = SymList::stamp(self);
        given_path = SymList::path_arg(self);
        if (!given_path) {
            return error;
        }
        for (std::size_t k = 0; k < m; ++k) {
            idx[k] = new_int(at->at(k));
            validated_under[k] = SymList::bound_spec(self);
            now[k] = idx[k] ? SymList::validated_value(self, idx[k].get(), values[k].get(), plan.inserts[k])
                            : Ref();
            // A value its adoption would refuse is refused here, before anything is stored.
            if (!now[k] || (adopts[k] && failed(screen_cycle(self, idx[k].get(), now[k].get())))) {
                undo.refuse();
                return error;
            }
        }
        // The surplus values in the host's insertion class, as the core write
        // would take them; the list places each validated value itself.
        for (std::size_t k = 0; k < m; ++k) {
            if (surplus[k] &&
                !Ref::steal(PyObject_CallOneArg(nodes::bridge::insertion_cls(), now[k].get()))) {
                undo.refuse();
                return error;
            }
        }
        if (SymList::order_stamp(self) != order) {
            undo.refuse();
            return SymList::refuse_modified("the write");
        }
        if (failed(plan_slice(self, *at, plan))) {
            undo.refuse();
            return error;
        }
        PyObject *list = SymList::storage(self);
        for (std::size_t k = 0; k < m; ++k) {
            old[k] = plan.replaced[k] < 0 ? Ref::borrow(nodes::bridge::get().missing_value)
                                          : Ref::borrow(PyList_GET_ITEM(list, plan.replaced[k]));
        }
        // Every value adopted before any is stored; one given again at its
        // own slot stays, one held elsewhere is cloned from the list as it is.
        for (std::size_t k = 0; k < m; ++k) {
            if (!adopts[k] || unchanged(k)) {
                continue;
            }
            Ref placed = container::relocate(self, SymList::fields(self), self, idx[k].get(), now[k].get(),
                                             nullptr, plan.inserts[k] ? nullptr : old[k].get());
            if (!placed) {
                return refuse();
            }
            now[k] = std::move(placed);
            adopted[k] = true;
        }
        // The splice's values, made before the last checks.
        Ref placed;
        if (at->step == 1) {
            placed = Ref::steal(PyList_New(static_cast<Py_ssize_t>(m)));
            if (!placed) {
                return refuse();
            }
            for (std::size_t k = 0; k < m; ++k) {
                PyList_SET_ITEM(placed.get(), static_cast<Py_ssize_t>(k), Py_NewRef(now[k].get()));
            }
        }
        // From the last of these checks to the store no Python code runs.
        if (failed(growth > 0 ? SymList::check_at_store(self, *room, growth)
                              : SymList::check_not_sorted(self)) ||
            failed(check_assignable(self))) {
            return refuse();
        }
        // A binding another thread began meanwhile makes this a second
        // writer, refused; a change of this thread's own code is taken once.
        // What letting go of the adopted values raised gives way, an
        // interrupt excepted.
        if (container::bound_elsewhere(SymList::fields(self))) {
            return failed(refuse_quietly()) ? Status::error
                                            : Status(binding::refuse_held_elsewhere(SymList::KIND));
        }
        bool rebound = false;
        for (std::size_t k = 0; k < m && !rebound; ++k) {
            rebound = !SymList::is_bound(self, validated_under[k].get());
        }
        if (rebound) {
            if (failed(refuse_quietly()) || round > 0) {
                return PyErr_Occurred() != nullptr ? Status::error : SymList::refuse_modified("the write");
            }
            continue;
        }
        list = SymList::storage(self);
        bool held = SymList::order_stamp(self) == order;
        for (std::size_t k = 0; k < m && held; ++k) {
            const Py_ssize_t i = plan.replaced[k];
            held = i < 0 || (i < PyList_GET_SIZE(list) && PyList_GET_ITEM(list, i) == old[k].get());
        }
        if (!held || stored_meanwhile(self, now, old, since)) {
            return failed(refuse_quietly()) ? Status::error : SymList::refuse_modified("the write");
        }
        // The store.
        if (m == 0) {
            break;
        }
        if (at->step == 1) {
            if (PyList_SetSlice(list, at->start, at->start + plan.replacing, placed.get()) < 0) {
                return refuse();
            }
        }
        else {
            for (std::size_t k = 0; k < m; ++k) {
                const Py_ssize_t where = static_cast<Py_ssize_t>(at->at(k));
                if (plan.inserts[k]
                        ? PyList_Insert(list, std::min(where, PyList_GET_SIZE(list)), now[k].get()) < 0
                        : PyList_SetItem(list, where, Py_NewRef(now[k].get())) < 0) {
                    return error;
                }
            }
        }
        if (growth > 0) {
            SymList::moved(self);
        }
        else {
            SymList::changed(self);
        }
        order = SymList::order_stamp(self);
        break;
    }
    // Values given their paths under a list path that a re-path replaced
    // meanwhile take the ones their places give now.
    if (m > 0 && SymList::path_arg(self).get() != given_path.get()) {
        for (std::size_t k = 0; k < m; ++k) {
            if (adopted[k] && failed(SymList::repath_placed(self, now[k].get(), idx[k].get()))) {
                return error;
            }
        }
    }
    // The replaced elements leave, unless the list holds them again, and each
    // write is reported as the core write reports it.
    std::unordered_set<PyObject *> stored;
    if (plan.replacing > 0) {
        for (const Ref &v : now) {
            stored.insert(v.get());
        }
    }
    Ref updates = Ref::steal(PyList_New(0));
    if (!updates) {
        return error;
    }
    for (std::size_t k = 0; k < m; ++k) {
        if (unchanged(k)) {
            continue;
        }
        if (!plan.inserts[k] && !stored.contains(old[k].get()) && failed(detach(old[k].get()))) {
            return error;
        }
        Ref update = change_record(self, idx[k].get(), old[k].get(), now[k].get());
        if (!update || PyList_Append(updates.get(), update.get()) < 0) {
            return error;
        }
    }
    for (std::int64_t k = given; k < at->count; ++k) {
        Maybe<Ref> update =
            write_element(self, at->at(static_cast<std::size_t>(k)), nodes::bridge::get().missing_value,
                          Take::Given, {&*room, 1, &order, check_assignable});
        if (!update || (*update && PyList_Append(updates.get(), update->get()) < 0)) {
            return error;
        }
    }
    return SymList::notify(self, updates.get());
}

Status assign(PyObject *self, PyObject *key, PyObject *value)
{
    if (failed(SymList::check_not_sorted(self)) || failed(check_assignable(self))) {
        return error;
    }
    if (PyLong_Check(key)) {
        return assign_index(self, key, value);
    }
    if (PySlice_Check(key)) {
        return assign_slice(self, key, value);
    }
    return raise_format(PyExc_TypeError, "list assignment index must be an integer. Encountered %R.", key);
}

const Signature SET_ITEM_SIG{
    "_set_item_without_permission_check", {arg("key"), arg("value")}, {.method = true}};
const Signature DELETE_SIG{"delete_and_notify", {arg("i")}, {.method = true}};
const Signature FORMALIZED_SIG{
    "_formalized_value", {arg("idx"), arg("value"), opt("seen")}, {.method = true}};

}  // namespace

Maybe<bool> SymList::is_insertion(PyObject *value)
{
    return is_instance(value, nodes::bridge::insertion_cls());
}

Ref SymList::_formalized_value(PyObject *self, PyObject *idx, PyObject *value, PyObject *seen, bool inserts,
                               write::Taken *taken)
{
    Maybe<Ref> element = element_of(self);
    if (!element) {
        return error;
    }
    const bool scalar = typing::funnel::is_scalar_value(value);
    if (!*element && scalar) {
        return Ref::borrow(value);
    }
    PyObject *field = null_if_none(element->get());
    FormalizeCtx ctx = container::formalize_ctx(self, fields(self), Ref::borrow(self), false);
    ctx.taken = taken;
    // Held across the host code formalisation runs: only its identity counts.
    // A scalar is never adopted.
    Ref replaced = inserts || scalar ? Ref() : held_at(self, idx);
    return SymDict::formalize_field(idx, field, value, ctx, seen, replaced.get());
}

Ref SymList::validated_value(PyObject *self, PyObject *idx, PyObject *value, bool inserts)
{
    Maybe<Ref> element = element_of(self);
    if (!element) {
        return error;
    }
    if (!*element && typing::funnel::is_scalar_value(value)) {
        return Ref::borrow(value);
    }
    FormalizeCtx ctx = container::formalize_ctx(self, fields(self), Ref::borrow(self), false);
    // The element the value replaces, as adoption will read it: the list's
    // own member from another slot is cloned before it is validated.
    Ref replaced = inserts ? Ref() : held_at(self, idx);
    return SymDict::validate_field(idx, null_if_none(element->get()), value, ctx, nullptr, replaced.get());
}

Ref SymList::adopt_validated(PyObject *self, PyObject *idx, PyObject *value, bool inserts)
{
    Ref replaced = inserts ? Ref() : held_at(self, idx);
    return container::relocate(self, fields(self), self, idx, value, nullptr, replaced.get());
}

Maybe<Ref> SymList::write_unbounded(PyObject *self, std::int64_t index, PyObject *value)
{
    return write_element(self, index, value, Take::Given);
}

Maybe<Ref> SymList::append_copied(PyObject *self, PyObject *value)
{
    return write_element(self, PyList_GET_SIZE(storage(self)), value, Take::Kept);
}

Maybe<Ref> SymList::write_checked(PyObject *self, std::int64_t index, PyObject *value, const SizeCheck &first,
                                  std::int64_t ahead, Gate gate, bool copied)
{
    return write_element(self, index, value, copied ? Take::Kept : Take::Given,
                         {&first, ahead, nullptr, gate});
}

Status SymList::take_back(PyObject *self, PyObject *adopted)
{
    if (typing::funnel::is_scalar_value(adopted)) {
        return PyErr_Occurred() != nullptr ? Status::error : Status::ok;
    }
    return cleanup_keeping_error([&]() -> Status {
        Maybe<bool> in_tree = nodes::markers::in_tree(adopted);
        if (!in_tree) {
            return error;
        }
        // A value the list holds (a hook stored it there meanwhile) stays;
        // while a sort holds the elements (they read empty), that is judged
        // when it ends.
        if (!*in_tree) {
            return Status::ok;
        }
        if (being_sorted(self)) {
            return owe_leaving(self, adopted);
        }
        if (holds_elsewhere(self, adopted, -1)) {
            return Status::ok;
        }
        return write::leave_if_named(adopted, self, nodes::bridge::get().keypath_cls);
    });
}

Error SymList::refuse_modified(const char *what)
{
    return raise_format(PyExc_RuntimeError, "list modified during %s", what);
}

std::optional<std::uint64_t> SymList::order_of(PyObject *o) noexcept
{
    if (!check(o)) {
        return std::nullopt;
    }
    return order_stamp(o);
}

Error SymList::refuse_sorted()
{
    return raise(PyExc_ValueError, "list modified during sort");
}

Ref SymList::take_out(PyObject *self, std::int64_t i, PyObject *expected)
{
    if (failed(check_not_sorted(self))) {
        return error;
    }
    PyObject *list = storage(self);
    const std::int64_t n = PyList_GET_SIZE(list);
    const std::int64_t pos = i < 0 ? i + n : i;
    Ref old = Ref::steal(PyList_GetItemRef(list, pos));
    if (!old) {
        return error;
    }
    if (expected != nullptr && old.get() != expected) {
        return refuse_modified("remove");
    }
    // The base list's own deletion: a subclass's `__delitem__` is not re-entered.
    if (PyList_SetSlice(list, pos, pos + 1, nullptr) < 0) {
        return error;
    }
    moved(self);
    return old;
}

Status SymList::notify_deleted(PyObject *self, std::int64_t i, PyObject *old)
{
    if (!flags::change_notification_on()) {
        return Status::ok;
    }
    Ref idx = new_int(i);
    Ref update = idx ? change_record(self, idx.get(), old, nodes::bridge::get().missing_value) : Ref();
    if (!update) {
        return error;
    }
    return notify_update(self, some(std::move(update)));
}

Status SymList::delete_and_notify(PyObject *self, std::int64_t i)
{
    Ref old = take_out(self, i);
    return old ? notify_deleted(self, i, old.get()) : Status::error;
}

Status SymList::check_deletable(PyObject *self)
{
    if (failed(check_not_sorted(self))) {
        return error;
    }
    return write::check_writable(SymList::fields(self), {"Cannot delete item from a sealed List.", false},
                                 {"Cannot delete List item while accessor_writable is set to False. Use "
                                  "'sym_rebind' method instead.",
                                  true});
}

Status SymList::delete_item(PyObject *self, PyObject *key)
{
    // Moving or removing elements under a binding another thread is checking
    // would refuse that binding: this second writer is refused instead.
    if (failed(binding::check_not_held_elsewhere(fields(self), KIND))) {
        return error;
    }
    if (failed(check_deletable(self))) {
        return error;
    }
    if (!PyLong_Check(key)) {
        return raise_format(PyExc_TypeError, "list index must be an integer. Encountered %R.", key);
    }
    Maybe<std::int64_t> i = to_i64(key);
    if (!i) {
        return error;
    }
    const Py_ssize_t n = PyList_GET_SIZE(SymList::storage(self));
    if (*i < -n || *i >= n) {
        return raise_format(PyExc_IndexError, "list index out of range. Length=%zd, index=%lld", n,
                            static_cast<long long>(*i));
    }
    return SymList::delete_and_notify(self, *i);
}

Status SymList::notify_update(PyObject *self, Maybe<Ref> update)
{
    if (!update) {
        return error;
    }
    if (!*update) {
        return Status::ok;
    }
    Ref updates = Ref::steal(PyList_New(1));
    if (!updates) {
        return error;
    }
    PyList_SET_ITEM(updates.get(), 0, update->release());
    return notify(self, updates.get());
}

Status SymList::notify(PyObject *self, PyObject *updates)
{
    if (PyList_GET_SIZE(updates) == 0 || !flags::change_notification_on()) {
        return Status::ok;
    }
    return write::notify(self, updates);
}

namespace list_faces {

int ass_subscript(PyObject *self, PyObject *key, PyObject *value)
{
    return guard_int(
        [&] { return value != nullptr ? assign(self, key, value) : SymList::delete_item(self, key); });
}

Ref set_item_without_permission_check(PyObject *self, FastArgs a)
{
    Bound b;
    if (failed(SET_ITEM_SIG.bind(a, b))) {
        return error;
    }
    Maybe<std::int64_t> key = i64_arg("key", b[0]);
    if (!key) {
        return error;
    }
    // The write skips the permission gates, not the max size.
    Maybe<Ref> update = write_element(self, *key, b[1], Take::Item);
    if (!update) {
        return error;
    }
    return *update ? std::move(*update) : none();
}

Ref delete_and_notify(PyObject *self, FastArgs a)
{
    Bound b;
    if (failed(DELETE_SIG.bind(a, b))) {
        return error;
    }
    Maybe<std::int64_t> i = i64_arg("i", b[0]);
    if (!i || failed(SymList::delete_and_notify(self, *i))) {
        return error;
    }
    return none();
}

Ref formalized_value(PyObject *self, FastArgs a)
{
    Bound b;
    if (failed(FORMALIZED_SIG.bind(a, b))) {
        return error;
    }
    Maybe<PyObject *> seen = container::seen_arg(b[2]);
    if (!seen) {
        return error;
    }
    return SymList::_formalized_value(self, b[0], b[1], *seen);
}

}  // namespace list_faces

}  // namespace norv::containers
