// The list methods of SymList: each checks the seal and the size limits of a
// bound spec, then writes through the core write or deletes through the
// deletion tail and notifies once; `clear`, `sort` and `reverse` change the
// storage through the base list and report nothing. `copy`, `+` and `*` make
// new lists of the class.
#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <utility>

#include "core/none.hpp"
#include "core/args.hpp"
#include "core/names.hpp"
#include "core/truth.hpp"
#include "core/write_back.hpp"
#include "nodes/container_bridge.hpp"
#include "nodes/resolve.hpp"
#include "containers/binding.hpp"
#include "containers/list.hpp"
#include "containers/list_faces.hpp"
#include "containers/write.hpp"
#include "typing/value_specs/base.hpp"

namespace norv::containers {

namespace {

// Every sealed refusal of these methods goes to the host undecorated.
Status check_unsealed(PyObject *self, const char *text)
{
    return write::check_unsealed(SymList::fields(self), {text, false});
}

// The gates of the methods that store, read at their entry and again at
// each store (`SymList::Gate`).
Status append_gate(PyObject *self)
{
    return check_unsealed(self, "Cannot append element on a sealed List.");
}

Status insert_gate(PyObject *self)
{
    return check_unsealed(self, "Cannot insert element into a sealed List.");
}

Status extend_gate(PyObject *self)
{
    return check_unsealed(self, "Cannot extend a sealed List.");
}

Py_ssize_t length(PyObject *self)
{
    return PyList_GET_SIZE(SymList::storage(self));
}

// The elements `extend` takes: a symbolic list's as stored, any other
// iterable's as it iterates.
Ref gathered(PyObject *other)
{
    if (SymList::check(other)) {
        // One a sort holds reads empty, as `list.extend` reads a plain one.
        return SymList::snapshot(other);
    }
    return Ref::steal(PySequence_List(other));
}

// A list made by `__new__` alone, not constructed yet: the copy module and
// the unpickler extend one from a reduction that gives the elements as items
// (a class's own `__setstate__` or `__reduce__`).
bool blank(PyObject *self)
{
    return !container::constructed(SymList::fields(self));
}

// What `*` or `+` is doing on this thread: extending its result (`into`) by
// a symbolic list (`from`), whose one state, read once (`elements`, a plain
// list), every such extend takes, as `list` repeats and concatenates one
// state of its operand; `copied`: the elements are copies of its slots (`*`
// repeats a padded slot, `+` hands over values, a missing one skipped).
struct Extending {
    PyObject *into = nullptr;
    PyObject *from = nullptr;
    PyObject *elements = nullptr;
    bool copied = false;
};
constinit thread_local Extending EXTENDING;

// `EXTENDING` set for the life of the scope, the outer one restored after.
class ExtendingScope {
public:
    explicit ExtendingScope(Extending now) noexcept : outer_(EXTENDING) { EXTENDING = now; }
    ~ExtendingScope() { EXTENDING = outer_; }
    ExtendingScope(const ExtendingScope &) = delete;
    ExtendingScope &operator=(const ExtendingScope &) = delete;

private:
    Extending outer_;
};

// The core write at the end of one of `ahead` elements `extend` adds, the
// max size checked first as `first`: a copied element keeps a missing value
// (a padded slot of the list it comes from), any other skips it.
Maybe<Ref> write_at_end(PyObject *self, PyObject *value, const SymList::SizeCheck &first, std::int64_t ahead,
                        bool copied)
{
    return SymList::write_checked(self, length(self), value, first, ahead, extend_gate, copied);
}

// `list.sort` itself: a subclass's `sort` is not re-entered, and only the
// base method takes `key`.
PyObject *base_sort()
{
    static PyObject *sort = nullptr;
    if (sort == nullptr) {
        sort = _PyType_Lookup(&PyList_Type, interned<"sort">());
        if (sort == nullptr) {
            panic("list has sort");
        }
    }
    return sort;
}

// An operand of `*` as a count; none when it does not convert.
Maybe<std::optional<std::int64_t>> count_of(PyObject *operand)
{
    Maybe<std::int64_t> n = to_i64(operand);
    if (n) {
        return std::optional<std::int64_t>(*n);
    }
    if (failed(discard_ordinary_error())) {
        return error;
    }
    return std::optional<std::int64_t>();
}

Ref add_impl(PyObject *left, PyObject *right)
{
    if (!SymList::check(left)) {
        return not_implemented();
    }
    // A symbolic right operand is read here, with no Python code before the
    // copy reads the left one: `l + l` concatenates one state of `l` (empty
    // while a sort holds it).
    Ref elements;
    if (SymList::check(right)) {
        elements = SymList::snapshot(right);
        if (!elements) {
            return error;
        }
    }
    // Refused, the sum is dropped with what it took of either operand.
    write::Unreceived op;
    Ref copy = SymList::copy(left);
    if (!copy) {
        (void)op.settle(error);
        return error;
    }
    op.made(copy.get());
    Status extended = error;
    {
        const ExtendingScope scope(elements ? Extending{copy.get(), right, elements.get(), false}
                                            : EXTENDING);
        PyObject *args[] = {copy.get(), right};
        if (op.call(interned<"extend">(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET)) {
            extended = Status::ok;
        }
    }
    if (failed(op.settle(extended))) {
        return error;
    }
    return copy;
}

Ref multiply_impl(PyObject *left, PyObject *right)
{
    for (auto [list, operand] : {std::pair{left, right}, std::pair{right, left}}) {
        if (!SymList::check(list)) {
            continue;
        }
        Maybe<std::optional<std::int64_t>> n = count_of(operand);
        if (!n) {
            return error;
        }
        if (*n) {
            return SymList::repeat(list, **n);
        }
    }
    return not_implemented();
}

// Whether storage for `size * n` elements (both positive) could be had,
// refused as `list` refuses its own repeat: MemoryError when the length or
// its byte count overflows, or when the allocator cannot give that block
// (tried and released at once). A count far beyond what memory holds fails
// here rather than after growing the result as far as the machine lets it.
Status check_repeat_room(Py_ssize_t size, std::int64_t n)
{
    if (size > PY_SSIZE_T_MAX / n) {
        PyErr_NoMemory();
        return error;
    }
    const auto total = static_cast<std::size_t>(size * n);
    void *trial =
        total <= PY_SSIZE_T_MAX / sizeof(PyObject *) ? PyMem_Malloc(total * sizeof(PyObject *)) : nullptr;
    if (trial == nullptr) {
        PyErr_NoMemory();
        return error;
    }
    PyMem_Free(trial);
    return Status::ok;
}

// The max size of the bound spec, as a growing write first checks it.
Maybe<SymList::SizeCheck> size_check(PyObject *self, bool extends)
{
    SymList::SizeCheck check{SymList::bound_spec(self), std::nullopt, extends};
    if (check.spec) {
        Maybe<std::optional<std::int64_t>> max = SymList::max_size_of(check.spec.get());
        if (!max) {
            return error;
        }
        check.max = *max;
    }
    return check;
}

// Refuses a list of `total` elements past the max size of `check`.
Status refuse_past(const SymList::SizeCheck &check, std::int64_t total)
{
    if (!check.max || total <= *check.max) {
        return Status::ok;
    }
    const auto max = static_cast<long long>(*check.max);
    if (!check.extends) {
        return raise_format(PyExc_ValueError, "List reached its max size %lld.", max);
    }
    return raise_format(PyExc_ValueError,
                        "Cannot extend List: the number of elements (%lld) exceeds max size (%lld).",
                        static_cast<long long>(total), max);
}

const Signature APPEND_SIG{"append", {arg("value")}, {.method = true}};
const Signature INSERT_SIG{"insert", {arg("index"), arg("value")}, {.method = true}};
const Signature EXTEND_SIG{"extend", {arg("other")}, {.method = true}};
const Signature POP_SIG{"pop", {opt("index")}, {.method = true}};
const Signature REMOVE_SIG{"remove", {arg("value")}, {.method = true}};
const Signature SORT_SIG{"sort", {kwopt("key"), kwopt("reverse")}, {.method = true}};

// Whether the class's own `name` is SymList's: a host override is honoured
// by the route that calls it.
bool inherits(PyObject *self, PyObject *name)
{
    return _PyType_Lookup(Py_TYPE(self), name) == _PyType_Lookup(SymList::type(), name);
}

// The spec and flag a copy of the list takes, and whether the copy may take
// the members as they are: only those of a list validated as a whole under
// the spec it is bound to, whose class builds (and, for `*`, extends) as
// SymList does, since an override may change what it stores, and only while
// every member (`elements`) still answers to the element spec: a member
// that changed its own binding since is validated, as construction would.
// A list whose own transform is running holds members not validated yet:
// its copy is unbound, and the apply of the transform's answer binds and
// validates it.
container::SpecState copied_spec(PyObject *self, bool extends, PyObject *elements)
{
    container::SpecState state = SymList::copied_binding(self);
    if (state.spec && write_back::transform_running(self)) [[unlikely]] {
        state.spec = Ref();
        state.validated = false;
    }
    state.validated = state.validated && Py_TYPE(self)->tp_init == SymList::type()->tp_init &&
                      (!extends || inherits(self, interned<"extend">())) &&
                      container::members_answer(elements, state.spec.get(), state.allow_partial);
    return state;
}

}  // namespace

Maybe<SymList::SizeCheck> SymList::check_room(PyObject *self)
{
    // The max size another thread's open binding would set is not yet the
    // list's: a write beside it is a second writer, refused.
    if (failed(binding::check_not_held_elsewhere(fields(self), KIND))) {
        return error;
    }
    Maybe<SizeCheck> first = size_check(self, false);
    if (!first || failed(refuse_past(*first, length(self) + 1))) {
        return error;
    }
    return first;
}

Maybe<SymList::SizeCheck> SymList::check_growth(PyObject *self, std::int64_t total)
{
    // The max size another thread's open binding would set is not yet the
    // list's: a write beside it is a second writer, refused.
    if (failed(binding::check_not_held_elsewhere(fields(self), KIND))) {
        return error;
    }
    Maybe<SizeCheck> first = size_check(self, true);
    if (!first || failed(refuse_past(*first, total))) {
        return error;
    }
    return first;
}

Status SymList::check_at_store(PyObject *self, const SizeCheck &first, std::int64_t ahead)
{
    const SizeCheck *now = &first;
    Maybe<SizeCheck> rebound = error;
    if (!is_bound(self, first.spec.get())) [[unlikely]] {
        // Read once: the spec read now governs, whatever its reads bind.
        rebound = size_check(self, first.extends);
        if (!rebound) {
            return error;
        }
        now = &*rebound;
    }
    // From here to the store no Python code runs.
    if (failed(check_not_sorted(self))) {
        return error;
    }
    return refuse_past(*now, length(self) + ahead);
}

Ref SymList::copy(PyObject *self)
{
    // While a sort holds the elements the storage reads as empty.
    Ref elements = snapshot(self);
    if (!elements) {
        return error;
    }
    // A partial list's copy is partial too: its missing values pass the spec.
    const container::SpecState state = copied_spec(self, false, elements.get());
    PyObject *cls = reinterpret_cast<PyObject *>(Py_TYPE(self));
    // Refused, the copy is dropped with what it took of this list.
    write::Unreceived op;
    Ref made;
    const Status built = [&]() -> Status {
        if (state.validated) {
            // The elements were validated under the spec: the copy passes them
            // through, adopted (a child of this list is cloned), bound unapplied,
            // wrapping as the list does.
            // `wrap` and `allow_partial` only where they differ from the defaults.
            PyObject *args[] = {elements.get(), state.spec.get(), Py_True, Py_False, Py_True};
            PyObject *names = nullptr;
            if (state.wrap) {
                args[3] = Py_True;  // the `allow_partial` slot when `wrap` is left out
                names = state.allow_partial ? kwnames<"value_spec", "pass_through", "allow_partial">()
                                            : kwnames<"value_spec", "pass_through">();
            }
            else {
                names = state.allow_partial ? kwnames<"value_spec", "pass_through", "wrap", "allow_partial">()
                                            : kwnames<"value_spec", "pass_through", "wrap">();
            }
            made = Ref::steal(PyObject_Vectorcall(cls, args, 1, names));
            if (!made || !SymList::check(made.get())) {
                return made ? Status::ok : Status::error;
            }
            op.made(made.get());
            // The adoption ran Python code, which may have changed a member's
            // own binding: checked again with nothing run before the mark.
            if (container::members_answer(storage(made.get()), state.spec.get(), state.allow_partial)) {
                container::mark_validated(fields(made.get()), state.spec.get());
                return Status::ok;
            }
            return container::bind_validating(made.get(), state.spec.get(), state.allow_partial);
        }
        if (failed(container::wrap_padded_slots(elements.get()))) {
            return error;
        }
        PyObject *args[] = {elements.get(), none_if_null(state.spec.get()), Py_True};
        PyObject *names =
            state.allow_partial ? kwnames<"value_spec", "allow_partial">() : kwnames<"value_spec">();
        made = Ref::steal(PyObject_Vectorcall(cls, args, 1, names));
        if (!made) {
            return error;
        }
        op.made(made.get());
        return Status::ok;
    }();
    return failed(op.settle(built)) ? Ref() : std::move(made);
}

Ref SymList::repeat(PyObject *self, std::int64_t n)
{
    // One state of the list, read once: every round repeats it.
    Ref elements = snapshot(self);
    if (!elements) {
        return error;
    }
    // Extending by an empty list adds nothing, however often.
    const Py_ssize_t size = PyList_GET_SIZE(elements.get());
    const std::int64_t rounds = size > 0 ? std::max<std::int64_t>(n, 0) : 0;
    if (rounds > 0 && failed(check_repeat_room(size, rounds))) {
        return error;
    }
    // The result takes the list's spec with its allow-partial flag, so a
    // partial list repeats into a partial one, by any count.
    const container::SpecState state = copied_spec(self, true, elements.get());
    PyObject *cls = reinterpret_cast<PyObject *>(Py_TYPE(self));
    // Elements taken as they are go into a list that wraps as this one does.
    PyObject *flags[] = {Py_True, Py_False};
    PyObject *partial = state.allow_partial ? kwnames<"allow_partial">() : nullptr;
    // Refused, the result is dropped with what it took of this list.
    write::Unreceived op;
    Ref result;
    const Status built = [&]() -> Status {
        if (state.validated && !state.wrap) {
            result = Ref::steal(PyObject_Vectorcall(
                cls, flags + 1, 0,
                state.allow_partial ? kwnames<"wrap", "allow_partial">() : kwnames<"wrap">()));
        }
        else {
            result = Ref::steal(PyObject_Vectorcall(cls, flags, 0, partial));
        }
        if (!result) {
            return error;
        }
        op.made(result.get());
        {
            const ExtendingScope scope({result.get(), self, elements.get(), true});
            PyObject *args[] = {result.get(), self};
            for (std::int64_t i = 0; i < rounds; ++i) {
                // Native extends run no Python frame that would look for signals.
                if (PyErr_CheckSignals() < 0 ||
                    !op.call(interned<"extend">(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET)) {
                    return error;
                }
            }
        }
        if (!state.spec) {
            return Status::ok;
        }
        if (!state.validated) {
            PyObject *args[] = {result.get(), state.spec.get(), Py_True};
            return op.call(interned<"use_value_spec">(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, partial)
                       ? Status::ok
                       : Status::error;
        }
        // The elements repeated were validated under the spec: the result is
        // bound unapplied once its length passes the spec's bounds.
        Ref path = SymList::path_arg(result.get());
        if (!path ||
            failed(typing::base::validate_native(state.spec.get(), result.get(), null_if_none(path.get())))) {
            return error;
        }
        // The extends ran Python code, which may have changed a member's own
        // binding: checked again with nothing run before the binding.
        if (!container::members_answer(storage(result.get()), state.spec.get(), state.allow_partial)) {
            return container::bind_validating(result.get(), state.spec.get(), state.allow_partial);
        }
        binding::store_spec(fields(result.get()), state.spec.get());
        container::mark_validated(fields(result.get()), state.spec.get());
        return Status::ok;
    }();
    return failed(op.settle(built)) ? Ref() : std::move(result);
}

namespace list_faces {

Ref append(PyObject *self, FastArgs a)
{
    PyObject *value = container::one_arg(a, APPEND_SIG);
    if (value == nullptr || failed(SymList::check_not_sorted(self)) || failed(append_gate(self))) {
        return error;
    }
    Maybe<SymList::SizeCheck> room = SymList::check_room(self);
    if (!room || failed(SymList::notify_update(self, SymList::write_checked(self, length(self), value, *room,
                                                                            1, append_gate, blank(self))))) {
        return error;
    }
    return none();
}

Ref insert(PyObject *self, FastArgs a)
{
    Bound b;
    if (failed(INSERT_SIG.bind(a, b))) {
        return error;
    }
    Maybe<std::int64_t> index = i64_arg("index", b[0]);
    if (!index || failed(SymList::check_not_sorted(self)) || failed(insert_gate(self))) {
        return error;
    }
    Maybe<SymList::SizeCheck> room = SymList::check_room(self);
    if (!room) {
        return error;
    }
    Ref insertion = Ref::steal(PyObject_CallOneArg(nodes::bridge::insertion_cls(), b[1]));
    if (!insertion ||
        failed(SymList::notify_update(
            self, SymList::write_checked(self, *index, insertion.get(), *room, 1, insert_gate)))) {
        return error;
    }
    return none();
}

// A list with no path yet is extended too: the unpickler rebuilds a list
// subclass by extending a blank instance.
Ref extend(PyObject *self, FastArgs a)
{
    PyObject *other = container::one_arg(a, EXTEND_SIG);
    if (other == nullptr || failed(SymList::check_not_sorted(self)) || failed(extend_gate(self))) {
        return error;
    }
    // The state of the operand `*` or `+` read, or the operand as it is now.
    const bool given = self == EXTENDING.into && other == EXTENDING.from;
    Ref values = given ? Ref::borrow(EXTENDING.elements) : gathered(other);
    if (!values) {
        return error;
    }
    const Py_ssize_t count = PyList_GET_SIZE(values.get());
    Maybe<SymList::SizeCheck> room = SymList::check_growth(self, length(self) + count);
    if (!room) {
        return error;
    }
    Ref updates = Ref::steal(PyList_New(0));
    if (!updates) {
        return error;
    }
    // The elements a blank list is rebuilt from (the copy module and the
    // unpickler give plain lists or items, never a symbolic list), or those
    // of the list `*` repeats, are copies of a list's slots; a symbolic list
    // given as an argument hands over its values, a missing one skipped,
    // whether or not the list was ever constructed.
    const bool copied = (blank(self) && !SymList::check(other)) || (given && EXTENDING.copied);
    // `values` is ours: nothing else changes it while the writes run host code.
    for (Py_ssize_t k = 0; k < count; ++k) {
        Maybe<Ref> update = write_at_end(self, PyList_GET_ITEM(values.get(), k), *room, count - k, copied);
        if (!update || (*update && PyList_Append(updates.get(), update->get()) < 0)) {
            return error;
        }
    }
    if (failed(SymList::notify(self, updates.get()))) {
        return error;
    }
    return none();
}

Ref pop(PyObject *self, FastArgs a)
{
    // Moving or removing elements under a binding another thread is checking
    // would refuse that binding: this second writer is refused instead.
    if (failed(binding::check_not_held_elsewhere(SymList::fields(self), SymList::KIND))) {
        return error;
    }
    Bound b;
    if (failed(POP_SIG.bind(a, b))) {
        return error;
    }
    std::int64_t index = -1;
    if (b.has(0)) {
        Maybe<std::int64_t> given = i64_arg("index", b[0]);
        if (!given) {
            return error;
        }
        index = *given;
    }
    if (failed(SymList::check_not_sorted(self))) {
        return error;
    }
    const std::int64_t n = length(self);
    if (index < -n || index >= n) {
        return raise(PyExc_IndexError, "pop index out of range");
    }
    if (failed(check_unsealed(self, "Cannot delete item from a sealed List."))) {
        return error;
    }
    // Taken out before `infer()` runs: an element that Python code inserted
    // in front meanwhile must neither be returned nor deleted in its place.
    const std::int64_t pos = index < 0 ? index + n : index;
    // The path the element's own path was made under, read with no Python
    // code before the deletion (the gate above passed: the list is unsealed).
    const Ref path = SymList::path_arg(self);
    Ref taken = path ? SymList::take_out(self, pos) : Ref();
    if (!taken) {
        return error;
    }
    const std::uint64_t after = SymList::stamp(self);
    const Ref bound = SymList::bound_spec(self);
    Ref element = nodes::resolve(Ref::borrow(taken.get()));
    if (!element) {
        // Put back where it was while the list is as the deletion left it
        // (its elements, its binding, its seal and its path); otherwise the
        // deletion stands and is reported: a seal or a re-path made meanwhile
        // did not reach the element.
        (void)cleanup_keeping_error([&]() -> Status {
            if (SymList::stamp(self) == after && SymList::is_bound(self, bound.get()) &&
                !SymList::being_sorted(self) && pos <= PyList_GET_SIZE(SymList::storage(self)) &&
                !write::is_sealed(SymList::fields(self)) && SymList::path_arg(self).get() == path.get()) {
                if (PyList_Insert(SymList::storage(self), pos, taken.get()) < 0) {
                    return error;
                }
                SymList::moved(self);
                return Status::ok;
            }
            return SymList::notify_deleted(self, pos, taken.get());
        });
        return error;
    }
    if (failed(SymList::notify_deleted(self, pos, taken.get()))) {
        return error;
    }
    return element;
}

Ref remove(PyObject *self, FastArgs a)
{
    PyObject *value = container::one_arg(a, REMOVE_SIG);
    if (value == nullptr) {
        return error;
    }
    // Removing an element under a binding another thread is checking would
    // refuse that binding: this second writer is refused, here and, since the
    // comparisons run Python code, at the removal.
    if (failed(binding::check_not_held_elsewhere(SymList::fields(self), SymList::KIND)) ||
        failed(SymList::check_not_sorted(self))) {
        return error;
    }
    PyObject *list = SymList::storage(self);
    Py_ssize_t found = -1;
    Ref match;
    // The length is read at each step, as `list.remove` does: a comparison
    // may shorten the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list) && found < 0; ++i) {
        Ref stored = Ref::steal(PyList_GetItemRef(list, i));
        if (!stored) {
            return error;
        }
        Maybe<bool> same = eq_truth(stored.get(), value);
        if (!same) {
            return error;
        }
        if (*same) {
            found = i;
            match = std::move(stored);
        }
    }
    Maybe<std::optional<std::int64_t>> min =
        found < 0 ? Maybe<std::optional<std::int64_t>>(std::nullopt) : SymList::min_size_val(self);
    if (!min) {
        return error;
    }
    if (container::bound_elsewhere(SymList::fields(self))) {
        return binding::refuse_held_elsewhere(SymList::KIND);
    }
    if (found < 0) {
        return raise_format(PyExc_ValueError, "%R not in list.", value);
    }
    if (*min && **min == length(self)) {
        return raise_format(PyExc_ValueError, "Cannot remove item: min size (%lld) is reached.",
                            static_cast<long long>(**min));
    }
    // The comparisons and the size read ran Python code: the element is
    // deleted only from the index it was found at.
    if (failed(SymList::check_deletable(self))) {
        return error;
    }
    Ref taken = SymList::take_out(self, found, match.get());
    if (!taken || failed(SymList::notify_deleted(self, found, taken.get()))) {
        return error;
    }
    return none();
}

Ref clear(PyObject *self)
{
    // Moving or removing elements under a binding another thread is checking
    // would refuse that binding: this second writer is refused instead.
    if (failed(binding::check_not_held_elsewhere(SymList::fields(self), SymList::KIND))) {
        return error;
    }
    if (failed(SymList::check_not_sorted(self)) ||
        failed(check_unsealed(self, "Cannot clear a sealed List."))) {
        return error;
    }
    Maybe<std::optional<std::int64_t>> min = SymList::min_size_val(self);
    if (!min) {
        return error;
    }
    if (*min && **min > 0) {
        return raise_format(PyExc_ValueError, "List cannot be cleared: min size is %lld.",
                            static_cast<long long>(**min));
    }
    if (PyList_Clear(SymList::storage(self)) < 0) {
        return error;
    }
    SymList::moved(self);
    return none();
}

Ref sort(PyObject *self, FastArgs a)
{
    // Moving or removing elements under a binding another thread is checking
    // would refuse that binding: this second writer is refused instead.
    if (failed(binding::check_not_held_elsewhere(SymList::fields(self), SymList::KIND))) {
        return error;
    }
    Bound b;
    if (failed(SORT_SIG.bind(a, b))) {
        return error;
    }
    Maybe<bool> reverse = bool_arg("reverse", b[1], false, ArgCause::Conversion);
    if (!reverse || failed(SymList::check_not_sorted(self)) ||
        failed(check_unsealed(self, "Cannot sort a sealed List."))) {
        return error;
    }
    // The order moves when the sort starts (an apply reading the list by
    // index meanwhile finds it emptied) and again when it puts the elements
    // back, whether or not the sort succeeded.
    SymList::moved(self);
    PyObject *args[] = {SymList::storage(self), b.none_if_absent(0), py_bool(*reverse)};
    Ref sorted = Ref::steal(PyObject_Vectorcall(base_sort(), args, 1, kwnames<"key", "reverse">()));
    SymList::moved(self);
    // What the seal and the re-path left to the sort while it held the
    // elements, whether or not it succeeded.
    if (!sorted) {
        (void)cleanup_keeping_error([&] { return SymList::settle_after_sort(self); });
        return error;
    }
    if (failed(SymList::settle_after_sort(self))) {
        return error;
    }
    return none();
}

Ref reverse(PyObject *self)
{
    // Moving or removing elements under a binding another thread is checking
    // would refuse that binding: this second writer is refused instead.
    if (failed(binding::check_not_held_elsewhere(SymList::fields(self), SymList::KIND))) {
        return error;
    }
    if (failed(SymList::check_not_sorted(self)) ||
        failed(check_unsealed(self, "Cannot reverse a sealed List.")) ||
        PyList_Reverse(SymList::storage(self)) < 0) {
        return error;
    }
    SymList::moved(self);
    return none();
}

Ref copy(PyObject *self)
{
    return SymList::copy(self);
}

PyObject *add(PyObject *left, PyObject *right)
{
    return guard([&] { return add_impl(left, right); });
}

PyObject *multiply(PyObject *left, PyObject *right)
{
    return guard([&] { return multiply_impl(left, right); });
}

}  // namespace list_faces

}  // namespace norv::containers
