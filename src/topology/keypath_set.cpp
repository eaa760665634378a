/*
 * A set of key paths as a Python type, stored as a trie of dicts whose root dict each set object
 * owns; the trie helpers do the reading and writing of those dicts. Every entry point first takes
 * a hold on the set's thread borrow flag: shared for queries and most writes, exclusive for
 * rebase. An operation that walks or writes the whole trie also notes its thread in the set's
 * Users, and the Walk built from its holds watches them. A `subtree` view shares node dicts with
 * the set it came from and notes in that set's Users. Operations on two sets take this set first
 * and then the other one with PanicOnReentry.
 */
#include "topology/keypath_set.hpp"

#include <new>
#include <utility>

#include "core/args.hpp"
#include "core/borrow.hpp"
#include "core/boundary.hpp"
#include "core/names.hpp"
#include "core/registry.hpp"
#include "core/truth.hpp"
#include "formatting/format.hpp"
#include "topology/keypath_set_trie.hpp"

namespace norv::keypath_set {

namespace {

using keypath::Keys;
using namespace trie;

// PyObject_GC_New runs no C++ constructors, so new_set builds these fields in place and
// release_root drops the references `root` and `origin` hold.
struct SetObject {
    PyObject ob_base;  // PyObject_HEAD
    Ref root;          // the trie's root dict; replaced only by rebase (or a collector's clear)
    // The flag every Hold takes. A rebase takes it exclusively, and every other operation takes it
    // shared.
    ThreadBorrowFlag flag;
    // Threads noted by walking operations. For a view, its origin's `users` is used instead (see
    // users_of).
    Users users;
    // A `subtree` view: the set it was taken from (that set's own origin
    // when it is a view too), whose `users` it notes in. A view shares node
    // dicts with that set, so a write through either is a use of both.
    Ref origin;
};

SetObject *as_set(PyObject *o) noexcept
{
    return reinterpret_cast<SetObject *>(o);
}

// kps_subtree gives a view of a view the top set as origin, so this one step always reaches the
// Users of the set whose nodes are shared.
Users &users_of(SetObject *set) noexcept
{
    return set->origin ? as_set(set->origin.get())->users : set->users;
}

// An operation's hold of a set: the flag taken and, for an operation that
// walks or writes the trie (`Noted`), its thread noted in the set's `Users`
// when it takes the set and when it lets go. A query that does neither (a
// lookup along one path) notes nothing: no walk needs to know of it.
template <class Borrow, bool Noted>
class [[nodiscard]] Hold {
public:
    // The thread is noted only once the flag is taken, so the note here and the note in the
    // destructor always come in pairs.
    explicit Hold(SetObject *set, OnConflict mode = OnConflict::Raise) : set_(set), borrow_(set->flag, mode)
    {
        if (Noted && !borrow_.failed()) {
            users_of(set_).note();
        }
    }
    // This second note runs in the destructor body, before `borrow_` is destroyed, so the thread
    // lets go of the set while the flag is still held.
    ~Hold()
    {
        if (Noted && !borrow_.failed()) {
            users_of(set_).note();
        }
    }
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;

    bool failed() const noexcept { return borrow_.failed(); }
    // Hands the flag and the Users to a walk, so the walk can watch the set while it runs. Only a
    // noted hold (SetUse) may do this.
    void watch(Walk &walk) const noexcept
    {
        static_assert(Noted, "a walk begins at its own thread's note");
        walk.watch(set_->flag, users_of(set_));
    }

private:
    SetObject *set_;
    Borrow borrow_;
};
// A query along one path.
using SetHold = Hold<SharedBorrow<ThreadBorrowFlag>, false>;
// An operation that walks or writes the trie.
using SetUse = Hold<SharedBorrow<ThreadBorrowFlag>, true>;

// A walk over the sets these holds hold.
template <class... Holds>
Walk walk_of(const Holds &...holds) noexcept
{
    // Each hold adds its set to the one walk. with_other passes both holds, so a merge watches
    // both sets.
    Walk walk;
    (holds.watch(walk), ...);
    return walk;
}

// The cell that holds the class, created on the first call to type().
TypeCell TYPE;

// The old root becomes the innermost node, so views of it stay shared.
Status rebase_root(SetObject *set, PyObject *prefix_value)
{
    // The root is replaced only after nest_under succeeds, so a failure leaves the set unchanged.
    // Example: members a and b rebased on "x.y" become x.y.a and x.y.b.
    Ref prefix = keypath::from_value_inner(prefix_value);
    if (!prefix) {
        return error;
    }
    Ref node = nest_under(Ref::borrow(set->root.get()), keypath::keys_of(prefix.get()));
    if (!node) {
        return error;
    }
    set->root = std::move(node);
    return Status::ok;
}

// A set owning `root`, a view of `origin`'s when given; a null `root` (its
// construction failed) passes the failure through.
Ref new_set(Ref root, PyObject *origin = nullptr)
{
    // Passing a failed construction straight through lets callers write new_set(build_trie(...))
    // without checking it first.
    if (!root) {
        return error;
    }
    PyTypeObject *tp = type();
    if (tp == nullptr) {
        return error;
    }
    // The fields are raw memory until the placement-news below run. The object is tracked only
    // after that, because kps_traverse reads `root` and `origin`.
    SetObject *set = PyObject_GC_New(SetObject, tp);
    if (set == nullptr) {
        return error;
    }
    new (&set->flag) ThreadBorrowFlag();
    new (&set->users) Users();
    new (&set->root) Ref(std::move(root));
    new (&set->origin) Ref(Ref::borrow(origin));
    PyObject *obj = reinterpret_cast<PyObject *>(set);
    PyObject_GC_Track(obj);
    return Ref::steal(obj);
}

// A new, independent set rather than a view: it shares no node dict with `root`.
Ref deep_copy(PyObject *root, const Walk &walk)
{
    return new_set(deepcopy_trie(root, walk));
}

// The paths are passed to the formatter as one item with an empty name. The keyword dict is
// copied, so the caller's dict is not changed. The label is forced to "KeyPathSet", and a
// caller-given `label` raises the TypeError of a duplicate keyword.
Ref format_set(PyObject *root, PyObject *kwargs, const Walk &walk)
{
    Ref paths = collect_paths(root, walk);
    if (!paths) {
        return error;
    }
    Ref items = Ref::steal(Py_BuildValue("[(sO[])]", "", paths.get()));
    if (!items) {
        return error;
    }
    Ref kw = Ref::steal(kwargs ? PyDict_Copy(kwargs) : PyDict_New());
    if (!kw) {
        return error;
    }
    PyObject *label = interned<"label">();
    const Maybe<bool> taken = holds(kw.get(), label);
    if (!taken) {
        return error;
    }
    if (*taken) {
        return raise(PyExc_TypeError, "format() got multiple values for keyword argument 'label'");
    }
    if (PyDict_SetItem(kw.get(), label, interned<"KeyPathSet">()) < 0) {
        return error;
    }
    return formatting::call_kvlist_str(items.get(), kw.get());
}

// A non-set `other` is simply unequal. The other root is held by a strong reference, so it stays
// alive even if the other set's root is replaced while eq_truth runs Python code.
Maybe<bool> tries_equal(PyObject *root, PyObject *other)
{
    if (!is_set(other)) {
        return false;
    }
    SetObject *theirs = as_set(other);
    SetHold borrow(theirs, OnConflict::PanicOnReentry);
    if (borrow.failed()) {
        return error;
    }
    Ref their_root = Ref::borrow(theirs->root.get());
    return eq_truth(root, their_root.get());
}

// ---------------------------------------------------------------------------
// Arguments

// The other set, or NULL with the argument error set.
SetObject *other_arg(PyObject *value)
{
    // Raises the not-an-instance TypeError and then rewraps it as an error about the `other`
    // argument.
    if (!is_set(value)) [[unlikely]] {
        (void)raise_not_instance(value, "KeyPathSet");
        wrap_argument_error("other");
        return nullptr;
    }
    return as_set(value);
}

// A predicate's answer as a bool object.
Ref answer(Maybe<bool> r)
{
    // Turns a predicate's Maybe<bool> into True or False, or passes its error through.
    if (!r) {
        return error;
    }
    return new_bool(*r);
}

// ---------------------------------------------------------------------------
// Python surface

const Signature NEW_SIG{"KeyPathSet", {opt("paths"), kwopt("include_intermediate")}};
// The signatures of the methods, one for each entry point, which bind their arguments before any
// hold is taken.
const Signature ADD_SIG{"KeyPathSet.add", {arg("path"), opt("include_intermediate")}, {.method = true}};
const Signature REMOVE_SIG{"KeyPathSet.remove", {arg("path")}, {.method = true}};
const Signature HAS_PREFIX_SIG{"KeyPathSet.has_prefix", {arg("root_path")}, {.method = true}};
const Signature REBASE_SIG{"KeyPathSet.rebase", {arg("root_path")}, {.method = true}};
const Signature DEEPCOPY_SIG{"KeyPathSet.__deepcopy__", {arg("memo")}, {.method = true}};
const Signature UPDATE_SIG{"KeyPathSet.update", {arg("other")}, {.method = true}};
const Signature UNION_SIG{"KeyPathSet.union", {arg("other"), opt("copy")}, {.method = true}};
const Signature DIFFERENCE_UPDATE_SIG{"KeyPathSet.difference_update", {arg("other")}, {.method = true}};
const Signature DIFFERENCE_SIG{"KeyPathSet.difference", {arg("other")}, {.method = true}};
const Signature INTERSECTION_UPDATE_SIG{"KeyPathSet.intersection_update", {arg("other")}, {.method = true}};
const Signature INTERSECTION_SIG{"KeyPathSet.intersection", {arg("other")}, {.method = true}};
const Signature SUBTREE_SIG{"KeyPathSet.subtree", {arg("root_path")}, {.method = true}};
const Signature FORMAT_SIG{"KeyPathSet.format", {}, {.var_args = true, .var_kwargs = true, .method = true}};
const Signature FROM_VALUE_SIG{
    "KeyPathSet.from_value", {arg("value"), opt("include_intermediate")}, {.method = true}};

// The type argument is not used, because the class is final.
PyObject *kps_new(PyTypeObject *, PyObject *args, PyObject *kwargs)
{
    return guard([&] {
        Bound b;
        if (failed(NEW_SIG.bind_tuple(args, kwargs, b))) {
            return Ref(error);
        }
        // Conversion of `include_intermediate` comes before the trie is built, so a bad flag
        // builds nothing.
        Maybe<bool> intermediate = bool_arg("include_intermediate", b[1], false, ArgCause::Conversion);
        if (!intermediate) {
            return Ref(error);
        }
        return new_set(build_trie(b[0], *intermediate));
    });
}

// Run by gc_dealloc. Destroying the two Refs drops the set's reference to its root dict and to its
// origin.
void release_root(PyObject *self) noexcept
{
    as_set(self)->root.~Ref();
    as_set(self)->origin.~Ref();
}

// Visits the heap type as well as the two dicts it owns. A set stored inside its own trie, or a
// view whose origin reaches it, forms a cycle the collector can then find.
int kps_traverse(PyObject *self, visitproc visit, void *arg)
{
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_set(self)->root.get());
    Py_VISIT(as_set(self)->origin.get());
    return 0;
}

// The collector breaks a cycle through the set by letting go of the trie. A
// cleared set holds a fresh empty root instead of none, so code that still
// reaches it while the collector works (a weak reference's callback) finds an
// empty set; the old root may be a node another set shares, so it is dropped,
// never emptied. Without memory even for that, the set keeps its root: every
// cycle through the set runs through that dict, which the collector clears too.
int kps_tp_clear(PyObject *self)
{
    SetObject *set = as_set(self);
    // PyDict_New may fail and set MemoryError. Restoring the exception that was pending puts the
    // earlier error state back, and clears that MemoryError when none was pending.
    PyObject *pending = PyErr_GetRaisedException();
    PyObject *fresh = PyDict_New();
    if (fresh != nullptr) {
        set->root = Ref::steal(fresh);
    }
    PyErr_SetRaisedException(pending);
    return 0;
}

// Errors are checked in order: binding, then access, then `include_intermediate`. The conversion
// may run Python code while the hold is kept. The result is True when the path was not a member
// yet.
Ref kps_add(PyObject *self, FastArgs a)
{
    Bound b;
    if (failed(ADD_SIG.bind(a, b))) {
        return error;
    }
    SetObject *set = as_set(self);
    SetUse borrow(set);
    if (borrow.failed()) {
        return error;
    }
    Maybe<bool> intermediate = bool_arg("include_intermediate", b[1], false, ArgCause::Conversion);
    if (!intermediate) {
        return error;
    }
    return answer(add_to_trie(set->root.get(), b[0], *intermediate));
}

// Takes a noted hold, because removal prunes emptied branches of the trie. The result is True when
// the path was a member.
Ref kps_remove(PyObject *self, FastArgs a)
{
    Bound b;
    if (failed(REMOVE_SIG.bind(a, b))) {
        return error;
    }
    SetObject *set = as_set(self);
    SetUse borrow(set);
    if (borrow.failed()) {
        return error;
    }
    return answer(remove_from_trie(set->root.get(), b[0]));
}

// Follows one path, so an unnoted SetHold is enough. Any node reached counts, with or without a
// member marker, which differs from `in`.
Ref kps_has_prefix(PyObject *self, FastArgs a)
{
    Bound b;
    if (failed(HAS_PREFIX_SIG.bind(a, b))) {
        return error;
    }
    SetObject *set = as_set(self);
    SetHold borrow(set);
    if (borrow.failed()) {
        return error;
    }
    PathSteps path;
    if (failed(path.read(b[0]))) {
        return error;
    }
    Maybe<Ref> node = walk(set->root.get(), path);
    if (!node) {
        return error;
    }
    return new_bool(static_cast<bool>(*node));
}

// The exclusive borrow fails while any other operation holds the set, and it refuses every other
// hold until the rebase is done.
Ref kps_rebase(PyObject *self, FastArgs a)
{
    Bound b;
    if (failed(REBASE_SIG.bind(a, b))) {
        return error;
    }
    SetObject *set = as_set(self);
    Hold<ExclusiveBorrow<ThreadBorrowFlag>, true> borrow(set);
    if (borrow.failed() || failed(rebase_root(set, b[0]))) {
        return error;
    }
    return none();
}

// The root dict is emptied in place. For a view, that dict is a node of its origin's trie, so
// clearing the view also removes those members from the origin.
Ref kps_clear(PyObject *self)
{
    SetObject *set = as_set(self);
    SetUse borrow(set);
    if (borrow.failed()) {
        return error;
    }
    PyDict_Clear(set->root.get());
    return none();
}

// A noted hold, because the deep copy walks the whole trie and its walk watches this set.
Ref kps_copy(PyObject *self)
{
    SetObject *set = as_set(self);
    SetUse borrow(set);
    if (borrow.failed()) {
        return error;
    }
    return deep_copy(set->root.get(), walk_of(borrow));
}

// `memo` is bound so the copy protocol can call this method, and then it is not read.
Ref kps_deepcopy(PyObject *self, FastArgs a)
{
    Bound b;
    if (failed(DEEPCOPY_SIG.bind(a, b))) {
        return error;
    }
    return kps_copy(self);
}

// The two-set operations, checked in order: binding, this set's access,
// `other`, `copy` (union only), then the other set's access.
template <class Op>
Ref with_other(PyObject *self, const Signature &sig, FastArgs a, Op &&op, bool takes_copy = false)
{
    Bound b;
    if (failed(sig.bind(a, b))) {
        return error;
    }
    SetObject *set = as_set(self);
    SetUse borrow(set);
    if (borrow.failed()) {
        return error;
    }
    SetObject *other = other_arg(b[0]);
    if (other == nullptr) {
        return error;
    }
    // `copy` is converted only to reject bad values; the result is dropped.
    if (takes_copy && failed(bool_arg("copy", b[1], false, ArgCause::Conversion))) {
        return error;
    }
    SetUse other_borrow(other, OnConflict::PanicOnReentry);
    if (other_borrow.failed()) {
        return error;
    }
    // Both roots and a walk that watches both sets. The op decides which root it writes to.
    return op(set->root.get(), other->root.get(), walk_of(borrow, other_borrow));
}

// Copies this trie first and merges the other into the copy, so neither operand changes. Used by
// union and by `+`.
Ref merged(PyObject *root, PyObject *other_root, const Walk &walk)
{
    Ref result = deep_copy(root, walk);
    if (!result || failed(merge(as_set(result.get())->root.get(), other_root, walk))) {
        return error;
    }
    return result;
}

// Merges into this set's own root in place, so a view's origin sees the new members too.
Ref kps_update(PyObject *self, FastArgs a)
{
    return with_other(self, UPDATE_SIG, a, [](PyObject *root, PyObject *other, const Walk &walk) -> Ref {
        if (failed(merge(root, other, walk))) {
            return error;
        }
        return none();
    });
}

Ref kps_union(PyObject *self, FastArgs a)
{
    // `copy` is bound and checked, but every union is a new set anyway.
    return with_other(self, UNION_SIG, a, merged, true);
}

// remove_same drops, in place, the members this set shares with `other`.
Ref kps_difference_update(PyObject *self, FastArgs a)
{
    return with_other(self, DIFFERENCE_UPDATE_SIG, a,
                      [](PyObject *root, PyObject *other, const Walk &walk) -> Ref {
                          if (failed(remove_same(root, other, walk))) {
                              return error;
                          }
                          return none();
                      });
}

// The same removal as difference_update, applied to a deep copy so this set is left alone.
Ref kps_difference(PyObject *self, FastArgs a)
{
    return with_other(self, DIFFERENCE_SIG, a, [](PyObject *root, PyObject *other, const Walk &walk) -> Ref {
        Ref result = deep_copy(root, walk);
        if (!result || failed(remove_same(as_set(result.get())->root.get(), other, walk))) {
            return error;
        }
        return result;
    });
}

// remove_diff keeps, in place, only the members `other` also holds.
Ref kps_intersection_update(PyObject *self, FastArgs a)
{
    return with_other(self, INTERSECTION_UPDATE_SIG, a,
                      [](PyObject *root, PyObject *other, const Walk &walk) -> Ref {
                          if (failed(remove_diff(root, other, walk))) {
                              return error;
                          }
                          return none();
                      });
}

// Intersects on a deep copy, so neither operand changes.
Ref kps_intersection(PyObject *self, FastArgs a)
{
    return with_other(self, INTERSECTION_SIG, a,
                      [](PyObject *root, PyObject *other, const Walk &walk) -> Ref {
                          Ref result = deep_copy(root, walk);
                          if (!result || failed(remove_diff(as_set(result.get())->root.get(), other, walk))) {
                              return error;
                          }
                          return result;
                      });
}

// An empty path gives this set itself, and a path with no node gives None. Otherwise the view's
// origin is this set's own origin when it is a view, so origins never chain.
Ref kps_subtree(PyObject *self, FastArgs a)
{
    Bound b;
    if (failed(SUBTREE_SIG.bind(a, b))) {
        return error;
    }
    SetObject *set = as_set(self);
    SetHold borrow(set);
    if (borrow.failed()) {
        return error;
    }
    PathSteps path;
    if (failed(path.read(b[0]))) {
        return error;
    }
    if (path.size() == 0) {
        return Ref::borrow(self);
    }
    Maybe<Ref> node = walk(set->root.get(), path);
    if (!node) {
        return error;
    }
    if (!*node) {
        return none();
    }
    // The view shares the node dict: changes through either set are seen by both.
    return new_set(std::move(*node), set->origin ? set->origin.get() : self);
}

// Empty keyword arguments are passed as null, so format_set starts from a fresh dict.
Ref kps_format(PyObject *self, FastArgs a)
{
    Bound b;
    if (failed(FORMAT_SIG.bind(a, b))) {
        return error;
    }
    SetObject *set = as_set(self);
    SetUse borrow(set);
    if (borrow.failed()) {
        return error;
    }
    return format_set(set->root.get(), PyDict_GET_SIZE(b.varkw.get()) ? b.varkw.get() : nullptr,
                      walk_of(borrow));
}

// A KeyPathSet is returned as the same object, not a copy. A list, tuple or set, subclasses
// included, is built into a new trie, and anything else raises ValueError naming its repr.
Ref kps_from_value(PyObject *, FastArgs a)
{
    Bound b;
    if (failed(FROM_VALUE_SIG.bind(a, b))) {
        return error;
    }
    Maybe<bool> intermediate = bool_arg("include_intermediate", b[1], false, ArgCause::Conversion);
    if (!intermediate) {
        return error;
    }
    PyObject *value = b[0];
    if (is_set(value)) {
        return Ref::borrow(value);
    }
    if (PyList_Check(value) || PyTuple_Check(value) || PySet_Check(value)) {
        return new_set(build_trie(value, *intermediate));
    }
    Ref shown = repr_of(value);
    if (!shown) {
        return error;
    }
    return raise_format(PyExc_ValueError,
                        "Cannot convert %U to KeyPathSet. Expected a list, set, tuple, or KeyPathSet.",
                        shown.get());
}

// Returns the root dict itself, so Python code that writes to it changes the set directly.
Ref kps_trie(PyObject *self)
{
    SetObject *set = as_set(self);
    SetHold borrow(set);
    if (borrow.failed()) {
        return error;
    }
    return Ref::borrow(set->root.get());
}

// Reaching a node is not enough: the node must hold the member marker, because a node without it
// is only a prefix of members.
int kps_contains(PyObject *self, PyObject *value)
{
    return guard_int([&]() -> Maybe<bool> {
        SetObject *set = as_set(self);
        SetHold borrow(set);
        if (borrow.failed()) {
            return error;
        }
        PathSteps path;
        if (failed(path.read(value))) {
            return error;
        }
        Maybe<Ref> node = walk(set->root.get(), path);
        if (!node) {
            return error;
        }
        if (!*node) {
            return false;
        }
        return holds_marker(node->get());
    });
}

// The set is true when its root dict has any entry.
int kps_bool(PyObject *self)
{
    return guard_int([&]() -> Maybe<bool> {
        SetObject *set = as_set(self);
        SetHold borrow(set);
        if (borrow.failed()) {
            return error;
        }
        return PyDict_GET_SIZE(set->root.get()) > 0;
    });
}

// The paths are collected in full before the iterator is made, so iterating sees the members as
// they were then, and the hold is released when this returns.
PyObject *kps_iter(PyObject *self)
{
    return guard([&] {
        SetObject *set = as_set(self);
        SetUse borrow(set);
        if (borrow.failed()) {
            return Ref(error);
        }
        Ref paths = collect_paths(set->root.get(), walk_of(borrow));
        if (!paths) {
            return Ref(error);
        }
        return Ref::steal(PyObject_GetIter(paths.get()));
    });
}

// The repr uses format_set with no options besides the forced label.
PyObject *kps_repr(PyObject *self)
{
    return guard([&] {
        SetObject *set = as_set(self);
        SetUse borrow(set);
        if (borrow.failed()) {
            return Ref(error);
        }
        return format_set(set->root.get(), nullptr, walk_of(borrow));
    });
}

// str() is the formatted text with `compact` off and `verbose` on.
PyObject *kps_str(PyObject *self)
{
    return guard([&] {
        SetObject *set = as_set(self);
        SetUse borrow(set);
        if (borrow.failed()) {
            return Ref(error);
        }
        Ref kw = new_dict();
        if (!kw || PyDict_SetItem(kw.get(), interned<"compact">(), Py_False) < 0 ||
            PyDict_SetItem(kw.get(), interned<"verbose">(), Py_True) < 0) {
            return Ref(error);
        }
        return format_set(set->root.get(), kw.get(), walk_of(borrow));
    });
}

// `==`, `!=` and `+` answer NotImplemented instead of raising when this set is
// held exclusively (a rebase in progress).
template <class F>
Ref if_accessible(SetObject *set, F &&body)
{
    // The body gets the hold so it can build a walk that watches this set.
    SetUse hold(set);
    if (hold.failed()) {
        PyErr_Clear();  // the RuntimeError of the refusal, ours
        return not_implemented();
    }
    return body(hold);
}

// Only == and != are answered. Against anything that is not a KeyPathSet, == gives False and !=
// gives True through tries_equal, rather than NotImplemented.
PyObject *kps_richcompare(PyObject *self, PyObject *other, int op)
{
    if ((op != Py_EQ && op != Py_NE) || !is_set(self)) {
        Py_RETURN_NOTIMPLEMENTED;
    }
    return guard([&] {
        SetObject *set = as_set(self);
        return if_accessible(set, [&](const SetUse &) -> Ref {
            const Maybe<bool> equal = tries_equal(set->root.get(), other);
            if (!equal) {
                return error;
            }
            return new_bool(*equal == (op == Py_EQ));
        });
    });
}

// Both operands must be sets. The sum is a new set built by `merged`, and neither operand is
// changed.
PyObject *kps_add_op(PyObject *left, PyObject *right)
{
    if (!is_set(left) || !is_set(right)) {
        Py_RETURN_NOTIMPLEMENTED;
    }
    return guard([&] {
        SetObject *set = as_set(left);
        return if_accessible(set, [&](const SetUse &hold) -> Ref {
            SetObject *other = as_set(right);
            SetUse other_borrow(other, OnConflict::PanicOnReentry);
            if (other_borrow.failed()) {
                return error;
            }
            return merged(set->root.get(), other->root.get(), walk_of(hold, other_borrow));
        });
    });
}

// `copy` and `__copy__` share kps_copy, so both give a deep copy.
PyMethodDef METHODS[] = {
    method<kps_add>("add",
                    "add($self, path, include_intermediate=False)\n--\n\n"
                    "Add `path`; with `include_intermediate`, also mark the prefixes from which\n"
                    "a new branch starts. True when `path` was not yet a member."),
    method<kps_remove>("remove",
                       "remove($self, path)\n--\n\n"
                       "Remove `path` and prune emptied branches. True when it was a member."),
    method<kps_has_prefix>("has_prefix",
                           "has_prefix($self, root_path)\n--\n\n"
                           "Whether some member starts with (or equals) `root_path`."),
    method<kps_rebase>("rebase",
                       "rebase($self, root_path)\n--\n\n"
                       "Nest every member under `root_path`, in place."),
    method_noargs<kps_clear>("clear", "clear($self)\n--\n\nRemove every member, keeping the root dict."),
    method_noargs<kps_copy>("copy", "copy($self)\n--\n\nA deep copy of this set."),
    method_noargs<kps_copy>("__copy__", "__copy__($self)\n--\n\nA deep copy of this set."),
    method<kps_deepcopy>("__deepcopy__",
                         "__deepcopy__($self, memo)\n--\n\n"
                         "A deep copy of this set (`memo` is not used)."),
    method<kps_update>("update", "update($self, other)\n--\n\nAdd every member of `other`."),
    method<kps_union>("union",
                      "union($self, other, copy=False)\n--\n\n"
                      "A new set holding the members of both sets."),
    method<kps_difference_update>("difference_update",
                                  "difference_update($self, other)\n--\n\n"
                                  "Remove every member of `other`."),
    method<kps_difference>("difference",
                           "difference($self, other)\n--\n\n"
                           "A new set holding the members that `other` lacks."),
    method<kps_intersection_update>("intersection_update",
                                    "intersection_update($self, other)\n--\n\n"
                                    "Keep only the members that `other` also holds."),
    method<kps_intersection>("intersection",
                             "intersection($self, other)\n--\n\n"
                             "A new set holding the members of both sets."),
    method<kps_subtree>("subtree",
                        "subtree($self, root_path)\n--\n\n"
                        "The members below `root_path`, relative to it, as a set sharing this set's\n"
                        "nodes (`self` for the root path, None when nothing is there)."),
    method<kps_format>("format",
                       "format($self, *args, **kwargs)\n--\n\n"
                       "The text form, rendered by `kvlist_str` with the given options."),
    method<kps_from_value>("from_value",
                           "from_value($cls, value, include_intermediate=False)\n--\n\n"
                           "A KeyPathSet as is, or a new set built from a list, tuple or set of paths.",
                           METH_CLASS),
    {nullptr, nullptr, 0, nullptr},
};

// `_trie` exposes the live root dict rather than a copy.
PyGetSetDef GETSET[] = {
    {"_trie", shim_getter<kps_trie>, nullptr, "The root dict of the trie (not a copy).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// tp_hash is PyObject_HashNotImplemented, so sets cannot be hashed, since their contents can
// change in place.
PyType_Slot SLOTS[] = {
    {Py_tp_doc, const_cast<char *>("KeyPathSet(paths=None, *, include_intermediate=False)\n--\n\n"
                                   "A trie-backed set of `KeyPath`s.")},
    {Py_tp_new, reinterpret_cast<void *>(kps_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(gc_dealloc<release_root>)},
    {Py_tp_traverse, reinterpret_cast<void *>(kps_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(kps_tp_clear)},
    {Py_tp_repr, reinterpret_cast<void *>(kps_repr)},
    {Py_tp_str, reinterpret_cast<void *>(kps_str)},
    {Py_tp_hash, reinterpret_cast<void *>(PyObject_HashNotImplemented)},
    {Py_tp_richcompare, reinterpret_cast<void *>(kps_richcompare)},
    {Py_tp_iter, reinterpret_cast<void *>(kps_iter)},
    {Py_sq_contains, reinterpret_cast<void *>(kps_contains)},
    {Py_nb_bool, reinterpret_cast<void *>(kps_bool)},
    {Py_nb_add, reinterpret_cast<void *>(kps_add_op)},
    {Py_tp_methods, METHODS},
    {Py_tp_getset, GETSET},
    {0, nullptr},
};

PyType_Spec SPEC = {
    .name = "norv_core._native.KeyPathSet",
    .basicsize = sizeof(SetObject),
    .itemsize = 0,
    // Final. Python code reaches the trie's dicts (`_trie`, `subtree`) and
    // can store the set itself in them, so the set takes part in cyclic GC.
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC,
    .slots = SLOTS,
};

}  // namespace

// Creates the class through TYPE on first use and gives the same class on every later call.
PyTypeObject *type()
{
    return TYPE.get(&SPEC, nullptr, mark_formattable);
}

// An exact type test, like is_keypath: the class cannot be subclassed.
bool is_set(PyObject *obj) noexcept
{
    return Py_TYPE(obj) == TYPE.peek();
}

// The hold ends with its block, once the deep copy is made. The copy shares no node with `set`, so
// nest_under needs no hold. Example: members b and c under prefix a become a.b and a.c.
Ref prefixed_copy(PyObject *set_obj, Keys prefix)
{
    SetObject *set = as_set(set_obj);
    Ref copy;
    {
        SetUse borrow(set, OnConflict::PanicOnReentry);
        if (borrow.failed()) {
            return error;
        }
        copy = deepcopy_trie(set->root.get(), walk_of(borrow));
    }
    if (!copy) {
        return error;
    }
    return new_set(nest_under(std::move(copy), prefix));
}

}  // namespace norv::keypath_set
