/*
 * Carries out the topology operations that the symbolic dict and list share: storing a parent,
 * path or origin, re-pathing children, setting accessor writability and sealing, each with its
 * argument-binding face. Fields are read or written under the container's borrow flag, and each
 * hold ends before any Python code runs (comparisons, attribute reads, constructor calls,
 * releasing a displaced reference). A seal or unseal walk takes a numbered turn on its node in one
 * process-wide map. A walk overtaken by a newer one on the same node leaves the flag to that newer
 * walk, unless the newer one failed.
 */
#include "containers/container_topology.hpp"

#include <cstdint>
#include <unordered_map>

#include "core/dict_stamp.hpp"
#include "core/hooks.hpp"
#include "core/none.hpp"
#include "core/recursion.hpp"
#include "core/truth.hpp"
#include "containers/adopt.hpp"
#include "containers/copy_session.hpp"
#include "containers/dict.hpp"
#include "containers/list.hpp"
#include "typing/field/field_meta.hpp"
#include "nodes/container_bridge.hpp"
#include "nodes/markers.hpp"
#include "core/names.hpp"

namespace norv::containers::container_topology {

namespace {

// Both arguments are bound, but `update_children_paths` passes on only the second, `new_path`.
const Signature UPDATE_CHILDREN_PATHS_SIG{
    "_update_children_paths", {arg("_old_path"), arg("new_path")}, {.method = true}};

}  // namespace

// `source` and `tag` are required; `origin_args` reads the three optional ones as None, None and
// -1 when they are absent.
const Signature SETORIGIN_SIG{
    "sym_setorigin",
    {arg("source"), arg("tag"), opt("stacktrace"), opt("stacklimit"), opt("stacktop")},
    {.method = true}};
const Signature SET_ACCESSOR_WRITABLE_SIG{"set_accessor_writable", {opt("writable")}, {.method = true}};
const Signature SEAL_SIG{"sym_seal", {opt("is_seal")}, {.method = true}};
const Signature SETPARENT_SIG{"sym_setparent", {arg("parent")}, {.method = true}};
const Signature SETPATH_SIG{"sym_setpath", {arg("path")}, {.method = true}};

// Calls `method(arg)` on each member of the plain list `children` that `test` accepts, and stops
// at the first error from the test or the call. The size is read once, so a list that shrinks
// meanwhile ends in the IndexError from `PyList_GetItemRef`.
Status call_children(PyObject *children, Maybe<bool> (*test)(PyObject *), PyObject *method, PyObject *arg)
{
    const Py_ssize_t n = PyList_GET_SIZE(children);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref child = Ref::steal(PyList_GetItemRef(children, i));
        if (!child) {
            return error;
        }
        Maybe<bool> accepted = test(child.get());
        if (!accepted) {
            return error;
        }
        if (*accepted && !call_method(child.get(), method, arg)) {
            return error;
        }
    }
    return Status::ok;
}

// None is stored as an empty parent. The swap leaves the old parent in `displaced`, which is
// destroyed after the hold ends, so releasing it never runs Python code under the hold.
void store_parent(ContainerFields &f, PyObject *parent)
{
    Ref displaced = Ref::borrow(null_if_none(parent));
    ExclusiveBorrow hold(f.borrow, OnConflict::Panic);
    std::swap(displaced, f.node.parent);
}

// The old path (None when absent) is copied out under a shared hold, and the compare runs outside
// it because `__ne__` is Python code. Returns false, storing nothing, when the paths are equal.
// Otherwise it swaps the new path in, and the old one is released after the hold ends.
Maybe<bool> store_path_if_changed(ContainerFields &f, PyObject *path)
{
    Ref old;
    {
        SharedBorrow hold(f.borrow, OnConflict::Panic);
        old = none_if_null(f.node.path);
    }
    Maybe<bool> changed = compare_truth(old.get(), path, Py_NE);
    if (!changed || !*changed) {
        return changed;
    }
    Ref displaced = Ref::borrow(null_if_none(path));
    {
        ExclusiveBorrow hold(f.borrow, OnConflict::Panic);
        std::swap(displaced, f.node.path);
    }
    return true;
}

// Anything that is not a KeyPath instance is refused with a bare AssertionError.
Status require_keypath(PyObject *new_path)
{
    Maybe<bool> is_path = is_instance(new_path, nodes::bridge::get().keypath_cls);
    if (!is_path) {
        return error;
    }
    if (!*is_path) {
        PyErr_SetNone(PyExc_AssertionError);
        return error;
    }
    return Status::ok;
}

// Checks the path first, then returns without walking when the container does not adopt its
// members (`sym_mode` false). While a copy session is under way, `defer_walk` may take `rewalk` to
// run later instead of the walk. Otherwise the walk holds one recursion-guard level per level of
// the tree.
Status update_children(PyObject *self, ContainerFields &f, PyObject *new_path,
                       Status (*walk)(PyObject *self, PyObject *new_path), Status (*rewalk)(PyObject *self))
{
    if (failed(require_keypath(new_path))) {
        return error;
    }
    {
        SharedBorrow hold(f.borrow, OnConflict::Panic);
        if (!f.sym_mode) {
            return Status::ok;
        }
    }
    if (copy_session::defer_walk(self, rewalk)) {
        return Status::ok;
    }
    RecursionGuard depth(" while re-pathing a symbolic tree");
    if (depth.failed()) {
        return error;
    }
    return walk(self, new_path);
}

// A copy of the path taken under a shared hold; None when absent.
Ref path_in_place(ContainerFields &f)
{
    SharedBorrow hold(f.borrow, OnConflict::Panic);
    return none_if_null(f.node.path);
}

// The child's path is `KeyPath(key, new_path)`, built by calling the bridge's KeyPath class
// positionally.
Ref build_child_path(PyObject *key, PyObject *new_path)
{
    PyObject *args[] = {key, new_path};
    return Ref::steal(PyObject_Vectorcall(nodes::bridge::get().keypath_cls, args, 2, nullptr));
}

Status give_path(PyObject *child, PyObject *child_path)
{
    return call_method(child, interned<"sym_setpath">(), child_path) ? Status::ok : Status::error;
}

Status repath_child(PyObject *child, PyObject *key, PyObject *new_path)
{
    Ref child_path = build_child_path(key, new_path);
    return child_path ? give_path(child, child_path.get()) : Status::error;
}

// A scalar value is never in a tree; anything else is judged by `markers::in_tree`.
Maybe<bool> in_tree_value(PyObject *value)
{
    return typing::funnel::is_scalar_value(value) ? false : nodes::markers::in_tree(value);
}

// True when the child names no parent or names `holder`. A symbolic dict or list is read in place.
// Another object is asked through the object-parent hook, where an empty answer is an error and no
// answer (or no hook) counts as true.
Maybe<bool> names_holder(PyObject *child, PyObject *holder)
{
    if (SymDict::check(child) || SymList::check(child)) {
        ContainerFields &f = SymDict::check(child) ? SymDict::fields(child) : SymList::fields(child);
        SharedBorrow hold(f.borrow, OnConflict::Panic);
        return !f.node.parent || f.node.parent.get() == holder;
    }
    if (const hooks::ObjectParentFn *object_parent = hooks::OBJECT_PARENT_HOOK.get()) {
        if (std::optional<Ref> named = (*object_parent)(child)) {
            if (!*named) {
                return error;
            }
            return named->get() == Py_None || named->get() == holder;
        }
    }
    return true;
}

// A stamp unchanged since `since` answers true with no scan. Otherwise the identity set of the
// dict's values is rebuilt only when the dict or its stamp differs from the cached one, so
// repeated asks against one unchanged dict scan it once.
bool DictHolds::operator()(PyObject *dict, PyObject *value, const std::optional<std::uint64_t> &since)
{
    if (same_stamp(since, dict_stamp(dict))) {
        return true;
    }
    const std::optional<std::uint64_t> now = dict_stamp(dict);
    if (dict != dict_ || !same_stamp(built_, now)) {
        values_.clear();
        Py_ssize_t pos = 0;
        PyObject *held = nullptr;
        while (PyDict_Next(dict, &pos, nullptr, &held)) {
            values_.insert(held);
        }
        dict_ = dict;
        built_ = now;
    }
    return values_.count(value) != 0;
}

namespace {

// The seals and unseals under way, by node: the number of the latest to
// begin and how many still run. An entry lives while a walk of its node
// runs, and that walk holds the node, so no address is reused meanwhile.
struct Turns {
    std::uint64_t latest = 0;
    std::size_t running = 0;
    bool latest_seals = false;   // what the latest gives
    bool latest_failed = false;  // the latest ended in an error: it gives nothing
};
// Keyed by node address and shared by every walk in the process, whatever thread runs it.
std::unordered_map<PyObject *, Turns> seal_turns;

// A walk's turn on its node: taken when it begins, given back when it ends.
class Turn {
public:
    // Example: a seal of node A takes turn 1 (running 1). An unseal of A started from Python code
    // during that walk takes turn 2 (running 2), becomes the latest and clears `latest_failed`.
    Turn(PyObject *node, bool is_seal, std::uint64_t &turn) : node_(node)
    {
        Turns &t = seal_turns[node];
        ++t.running;
        turn_ = turn = ++t.latest;
        t.latest_seals = is_seal;
        t.latest_failed = false;
    }
    // A walk ending without `done()` while still the latest marks the entry failed, so
    // `superseded` and `newer_state` ignore it. The entry is erased when the last running walk
    // ends.
    ~Turn()
    {
        auto at = seal_turns.find(node_);
        if (at == seal_turns.end()) {
            return;
        }
        // A newest walk that failed leaves the answer to the walks it overtook.
        if (!done_ && at->second.latest == turn_) {
            at->second.latest_failed = true;
        }
        if (--at->second.running == 0) {
            seal_turns.erase(at);
        }
    }
    Turn(const Turn &) = delete;
    Turn &operator=(const Turn &) = delete;

    void done() noexcept { done_ = true; }

private:
    PyObject *node_;
    std::uint64_t turn_ = 0;
    bool done_ = false;
};

// The `SealFlag` over a container's own `sealed` field: it always reports itself settled and reads
// and writes the field under the borrow flag.
class ContainerFlag final : public SealFlag {
public:
    ContainerFlag(PyObject *self, ContainerFields &f) : SealFlag(self), f_(f) {}
    bool settled() const noexcept override { return true; }
    Maybe<bool> sealed() override
    {
        SharedBorrow hold(f_.borrow, OnConflict::Panic);
        return f_.node.sealed;
    }
    Status set(bool is_seal) override
    {
        ExclusiveBorrow hold(f_.borrow, OnConflict::Panic);
        f_.node.sealed = is_seal;
        return Status::ok;
    }

private:
    ContainerFields &f_;
};

}  // namespace

// True only when a later walk took a turn on this walk's node and has not failed; a walk that
// never took a turn (`node_` null) is never superseded.
bool SealWalk::superseded() const noexcept
{
    if (node_ == nullptr) {
        return false;
    }
    auto at = seal_turns.find(node_);
    return at != seal_turns.end() && at->second.latest != turn_ && !at->second.latest_failed;
}

// The seal or unseal that a newer, unfailed walk of the node gives, or nothing when no such walk
// exists.
std::optional<bool> SealWalk::newer_state() const noexcept
{
    if (node_ == nullptr) {
        return std::nullopt;
    }
    auto at = seal_turns.find(node_);
    if (at == seal_turns.end() || at->second.latest == turn_ || at->second.latest_failed) {
        return std::nullopt;
    }
    return at->second.latest_seals;
}

// Example: seal A takes turn 1 and, while its children are walked, an unseal of A takes turn 2 and
// finishes. Turn 1 then finds itself superseded, leaves A unsealed and still ends as done, not
// failed. An unseal handles arrivals before clearing the flag; a seal handles them after setting
// it.
Status seal_node(SealFlag &flag, bool is_seal, SealWalk &walk)
{
    // While another walk of the node runs, its flag tells nothing yet.
    if (flag.settled() && !seal_turns.contains(flag.node())) {
        const Maybe<bool> sealed = flag.sealed();
        if (!sealed || *sealed == is_seal) {
            return sealed ? Status::ok : Status::error;
        }
    }
    RecursionGuard depth(" while sealing a symbolic tree");
    if (depth.failed()) {
        return error;
    }
    walk.node_ = flag.node();
    Turn turn(walk.node_, is_seal, walk.turn_);
    if (failed(walk.children(is_seal)) || (!is_seal && failed(walk.arrivals(is_seal)))) {
        return error;
    }
    if (walk.superseded()) {
        turn.done();
        return Status::ok;
    }
    if (failed(flag.set(is_seal))) {
        return error;
    }
    // No store lands in a sealed node: what arrived before the flag and the
    // walk did not reach is all that is left. A failed seal leaves the node's
    // own flag as it was, as a failure among the first children does.
    if (is_seal && failed(walk.arrivals(is_seal))) {
        (void)cleanup_keeping_error([&] { return flag.set(false); });
        return error;
    }
    turn.done();
    return Status::ok;
}

// Returns the container itself, borrowed, on success; empty with the error set otherwise.
Ref seal(PyObject *self, ContainerFields &f, bool is_seal, SealWalk &walk)
{
    ContainerFlag flag(self, f);
    return failed(seal_node(flag, is_seal, walk)) ? Ref() : Ref::borrow(self);
}

// Stores the parent (None clears it) and returns the bound `parent` argument itself.
PyObject *set_parent(ContainerFields &f, FastArgs a)
{
    Bound b;
    if (failed(SETPARENT_SIG.bind(a, b))) {
        return nullptr;
    }
    store_parent(f, b[0]);
    return b[0];
}

// Reads the five origin arguments starting at `first`, where `source` and `tag` come first. An
// absent `stacktop` is -1, and a given one must convert to a 64-bit integer.
Maybe<OriginArgs> origin_args(const Bound &b, std::size_t first)
{
    std::int64_t stacktop = -1;
    if (b.has(first + 4)) {
        Maybe<std::int64_t> top = i64_arg("stacktop", b[first + 4]);
        if (!top) {
            return error;
        }
        stacktop = *top;
    }
    return OriginArgs{b[first], b[first + 1], none_if_null(b[first + 2]), none_if_null(b[first + 3]),
                      stacktop};
}

// With no recorded origin, or one whose source is None, any source passes; otherwise the new
// source must be that very object (identity), else a ValueError.
Status check_origin_source(PyObject *recorded, PyObject *source)
{
    if (recorded == nullptr) {
        return Status::ok;
    }
    Ref recorded_source = attr<"source">(recorded);
    if (!recorded_source) {
        return error;
    }
    if (recorded_source.get() != Py_None && recorded_source.get() != source) {
        return raise_format(PyExc_ValueError,
                            "Cannot set the origin with a different source value. Origin source: %R, "
                            "New source: %R.",
                            recorded_source.get(), source);
    }
    return Status::ok;
}

// Example: the default stacktop -1 is passed as -2, and the lowest 64-bit value wraps to the
// highest.
Ref build_origin(PyObject *origin_cls, const OriginArgs &a)
{
    // The recorded frame is one above the caller's; wrap-around, as the
    // host's own 64-bit arithmetic does at the bottom of the range.
    Ref top = new_int(static_cast<std::int64_t>(static_cast<std::uint64_t>(a.stacktop) - 1u));
    if (!top) {
        return error;
    }
    PyObject *args[] = {a.source, a.tag, a.stacktrace, a.stacklimit, top.get()};
    return Ref::steal(PyObject_Vectorcall(origin_cls, args, 5, nullptr));
}

// The recorded origin is copied out under a shared hold and checked outside it, since reading
// `.source` runs Python code. The new origin is built outside the hold too and swapped in under an
// exclusive one, so the old origin is released after the hold ends. Returns None.
Ref sym_setorigin(PyObject *, ContainerFields &f, FastArgs a)
{
    Bound b;
    if (failed(SETORIGIN_SIG.bind(a, b))) {
        return error;
    }
    const Maybe<OriginArgs> args = origin_args(b, 0);
    if (!args) {
        return error;
    }
    Ref recorded;
    {
        SharedBorrow hold(f.borrow, OnConflict::Panic);
        recorded = Ref::borrow(f.node.origin.get());
    }
    if (failed(check_origin_source(recorded.get(), args->source))) {
        return error;
    }
    Ref origin = build_origin(nodes::bridge::get().origin_cls, *args);
    if (!origin) {
        return error;
    }
    {
        ExclusiveBorrow hold(f.borrow, OnConflict::Panic);
        std::swap(origin, f.node.origin);
    }
    return none();
}

// `writable` defaults to true, taken through `bool_arg`; this sets the node's own flag only, and
// returns the container.
Ref set_accessor_writable(PyObject *self, ContainerFields &f, FastArgs a)
{
    Bound b;
    if (failed(SET_ACCESSOR_WRITABLE_SIG.bind(a, b))) {
        return error;
    }
    Maybe<bool> writable = bool_arg("writable", b[0], true, ArgCause::Conversion);
    if (!writable) {
        return error;
    }
    {
        ExclusiveBorrow hold(f.borrow, OnConflict::Panic);
        f.node.accessor_writable = *writable;
    }
    return Ref::borrow(self);
}

// `is_seal` defaults to true; `core` does the seal or unseal and returns its answer.
Ref sym_seal(PyObject *self, FastArgs a, Ref (*core)(PyObject *, bool))
{
    Bound b;
    if (failed(SEAL_SIG.bind(a, b))) {
        return error;
    }
    Maybe<bool> is_seal = bool_arg("is_seal", b[0], true, ArgCause::Conversion);
    if (!is_seal) {
        return error;
    }
    return core(self, *is_seal);
}

// The children are re-pathed only when the stored path actually changed, so setting an equal path
// costs one compare.
Ref sym_setpath(PyObject *self, ContainerFields &f, FastArgs a,
                Status (*update_children)(PyObject *, PyObject *))
{
    Bound b;
    if (failed(SETPATH_SIG.bind(a, b))) {
        return error;
    }
    Maybe<bool> changed = store_path_if_changed(f, b[0]);
    if (!changed) {
        return error;
    }
    if (*changed && failed(update_children(self, b[0]))) {
        return error;
    }
    return none();
}

// Re-paths the children under `new_path` unconditionally, without touching the node's own path.
Ref update_children_paths(PyObject *self, FastArgs a, Status (*update_children)(PyObject *, PyObject *))
{
    Bound b;
    if (failed(UPDATE_CHILDREN_PATHS_SIG.bind(a, b))) {
        return error;
    }
    if (failed(update_children(self, b[1]))) {
        return error;
    }
    return none();
}

}  // namespace norv::containers::container_topology
