// The reads of SymList: the item read and iteration, which resolve an
// Inferential element; the raw element reads and tests; the snapshot
// listings; the facts of the bound spec; and the cores other operations use
// (the storage, the raw snapshot).
#include "core/args.hpp"
#include "core/borrow.hpp"
#include "core/names.hpp"
#include "core/unfilled.hpp"
#include "containers/list.hpp"
#include "containers/list_faces.hpp"
#include "nodes/resolve.hpp"
#include "typing/field/field_meta.hpp"

namespace norv::containers {

namespace {

// A size limit read through Python; None is no limit where the spec's
// attribute may be None.
Maybe<std::optional<std::int64_t>> size_limit(Ref value, bool none_is_unbounded)
{
    if (!value) {
        return error;
    }
    if (none_is_unbounded && value.get() == Py_None) {
        return std::optional<std::int64_t>();
    }
    Maybe<std::int64_t> n = to_i64(value.get());
    if (!n) {
        return error;
    }
    return std::optional<std::int64_t>(*n);
}

// `element.key.max_value`.
Ref max_value_of_element(PyObject *element)
{
    Ref key = attr<"key">(element);
    return key ? attr<"max_value">(key.get()) : Ref();
}

}  // namespace

Ref SymList::bound_spec(PyObject *self)
{
    return container::bound_spec(fields(self));
}

bool SymList::is_bound(PyObject *self, PyObject *spec)
{
    ContainerFields &f = fields(self);
    SharedBorrow hold(f.borrow, OnConflict::Panic);
    return f.value_spec.get() == spec;
}

PyObject *SymList::storage(PyObject *self)
{
    if (!PyList_Check(self)) {
        panic("SymList extends PyList");
    }
    return self;
}

Maybe<bool> SymList::holds(PyObject *self, PyObject *key)
{
    if (!PyLong_Check(key)) {
        return false;
    }
    Maybe<std::int64_t> i = to_i64(key);
    if (!i) {
        return error;
    }
    const std::int64_t n = PyList_GET_SIZE(storage(self));
    return -n <= *i && *i < n;
}

Ref SymList::snapshot(PyObject *self)
{
    PyObject *list = storage(self);
    return Ref::steal(PyList_GetSlice(list, 0, PyList_GET_SIZE(list)));
}

container::SpecState SymList::copied_binding(PyObject *self)
{
    container::SpecState state = container::spec_state(fields(self));
    if (!state.spec) {
        return state;
    }
    bool held = being_sorted(self);
    PyObject *list = storage(self);
    for (Py_ssize_t i = 0; !held && i < PyList_GET_SIZE(list); ++i) {
        PyObject *member = PyList_GET_ITEM(list, i);
        held = !typing::funnel::is_scalar_value(member) && check(member) && being_sorted(member);
    }
    if (held) [[unlikely]] {
        state.spec = Ref();
        state.validated = false;
    }
    return state;
}

Ref SymList::held_at(PyObject *self, PyObject *idx)
{
    if (!PyLong_Check(idx)) {
        return Ref();
    }
    int overflow = 0;
    long long i = PyLong_AsLongLongAndOverflow(idx, &overflow);
    PyObject *list = storage(self);
    const Py_ssize_t n = PyList_GET_SIZE(list);
    if (overflow != 0 || i < -n || i >= n) {
        return Ref();
    }
    return Ref::borrow(PyList_GET_ITEM(list, i < 0 ? i + n : i));
}

Ref SymList::sym_values(PyObject *self)
{
    Ref elements = snapshot(self);
    if (!elements) {
        return error;
    }
    return Ref::steal(PyObject_GetIter(elements.get()));
}

Ref SymList::path_arg(PyObject *self)
{
    return container::path_arg(fields(self));
}

Maybe<Ref> SymList::element_of(PyObject *self)
{
    Ref spec = bound_spec(self);
    if (!spec) {
        return Ref();
    }
    return some(attr<"element">(spec.get()));
}

Maybe<std::optional<std::int64_t>> SymList::min_size_val(PyObject *self)
{
    Ref spec = bound_spec(self);
    if (!spec) {
        return std::optional<std::int64_t>();
    }
    return size_limit(attr<"min_size">(spec.get()), false);
}

Maybe<Ref> SymList::max_value(PyObject *self)
{
    Maybe<Ref> element = element_of(self);
    if (!element || !*element) {
        return element;
    }
    return some(max_value_of_element(element->get()));
}

Maybe<std::optional<std::int64_t>> SymList::max_size_val(PyObject *self)
{
    Ref spec = bound_spec(self);
    if (!spec) {
        return std::optional<std::int64_t>();
    }
    return max_size_of(spec.get());
}

Maybe<std::optional<std::int64_t>> SymList::max_size_of(PyObject *spec)
{
    Ref element = attr<"element">(spec);
    return size_limit(element ? max_value_of_element(element.get()) : Ref(), true);
}

Ref SymList::read_index(PyObject *self, std::int64_t i)
{
    Ref element = Ref::steal(PyList_GetItemRef(storage(self), i));
    if (!element) {
        return error;
    }
    return nodes::resolve(std::move(element));
}

namespace {

// A new list of the raw elements at `start`, `start + step`, ... (`count`
// of them, at positions computed from an earlier length), taken in one step;
// the interpreter's IndexError when the list no longer has one of them.
Ref raw_run(PyObject *self, Py_ssize_t start, Py_ssize_t step, Py_ssize_t count)
{
    Unfilled out = Unfilled::list(count);
    if (!out) {
        return error;
    }
    PyObject *list = SymList::storage(self);
    const Py_ssize_t n = PyList_GET_SIZE(list);
    if (count > 0) {
        // The positions run one way: the first and the last bound them all.
        const Py_ssize_t last = start + (count - 1) * step;
        if (start < 0 || start >= n || last < 0 || last >= n) {
            return raise(PyExc_IndexError, "list index out of range");
        }
    }
    for (Py_ssize_t k = 0; k < count; ++k) {
        PyList_SET_ITEM(out.get(), k, Py_NewRef(PyList_GET_ITEM(list, start + k * step)));
    }
    return out.filled();
}

// The raw elements of `raw_run`, each resolved in place. They are taken
// before any `infer()` runs: that is Python code, during which another
// thread may write the list, and a read never fails for another thread's
// write. Python code reaches the new list only through the collector; its
// length is read again each turn and its slots written with a bounded call.
Ref resolved_run(PyObject *self, Py_ssize_t start, Py_ssize_t step, Py_ssize_t count)
{
    Ref out = raw_run(self, start, step, count);
    if (!out) {
        return error;
    }
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(out.get()); ++k) {
        Ref element = Ref::borrow(PyList_GET_ITEM(out.get(), k));
        Ref resolved = nodes::resolve(Ref::borrow(element.get()));
        if (!resolved) {
            return error;
        }
        if (resolved.get() != element.get() && PyList_SetItem(out.get(), k, resolved.release()) < 0) {
            return error;
        }
    }
    return out;
}

// The storage position the index `i` (negative from the end) names in a
// list of `n` elements; IndexError outside it.
Maybe<std::int64_t> position_of(Maybe<std::int64_t> i, std::int64_t n)
{
    if (!i) {
        return error;
    }
    const std::int64_t pos = *i < 0 ? *i + n : *i;
    if (pos < 0 || pos >= n) {
        return raise(PyExc_IndexError, "list index out of range");
    }
    return pos;
}

Ref iterate(Ref list)
{
    return list ? Ref::steal(PyObject_GetIter(list.get())) : Ref();
}

}  // namespace

Ref SymList::getitem(PyObject *self, PyObject *index)
{
    PyObject *list = storage(self);
    if (PySlice_Check(index)) {
        Py_ssize_t start, stop, step;
        if (PySlice_Unpack(index, &start, &stop, &step) < 0) {
            return error;
        }
        // The length as it is after the bounds' `__index__` (Python code),
        // as a plain list reads it.
        const Py_ssize_t count = PySlice_AdjustIndices(PyList_GET_SIZE(list), &start, &stop, step);
        return resolved_run(self, start, step, count);
    }
    if (PyLong_Check(index)) {
        const Maybe<std::int64_t> pos = position_of(to_i64(index), PyList_GET_SIZE(list));
        return pos ? read_index(self, *pos) : Ref();
    }
    return raise_format(PyExc_TypeError, "list index must be an integer. Encountered %R.", index);
}

namespace {

enum class Listing : std::uint8_t { Keys, Items };

// The positions, or (position, raw element) pairs, of the list as it is.
Ref listing(PyObject *self, Listing what)
{
    PyObject *list = SymList::storage(self);
    const Py_ssize_t n = PyList_GET_SIZE(list);
    Ref out = Ref::steal(PyList_New(0));
    if (!out) {
        return error;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref position = Ref::steal(PyLong_FromSsize_t(i));
        if (!position) {
            return error;
        }
        Ref entry = what == Listing::Keys
                        ? std::move(position)
                        : Ref::steal(PyTuple_Pack(2, position.get(), PyList_GET_ITEM(list, i)));
        if (!entry || PyList_Append(out.get(), entry.get()) < 0) {
            return error;
        }
    }
    return out;
}

const Signature SYM_GETATTR_SIG{"_sym_getattr", {arg("key")}, {.method = true}};
const Signature SYM_HASATTR_SIG{"sym_hasattr", {arg("key")}, {.method = true}};
const Signature SYM_ATTR_FIELD_SIG{"sym_attr_field", {arg("key")}, {.method = true}};

}  // namespace

namespace list_faces {

PyObject *subscript(PyObject *self, PyObject *index)
{
    // The common read, a small int selecting a scalar, needs no resolving
    // and cannot fail: answered before the guard.
    if (PyLong_CheckExact(index) && PyList_Check(self)) {
        auto *i = reinterpret_cast<PyLongObject *>(index);
        if (PyUnstable_Long_IsCompact(i)) {
            const Py_ssize_t n = PyList_GET_SIZE(self);
            Py_ssize_t pos = PyUnstable_Long_CompactValue(i);
            pos += pos < 0 ? n : 0;
            if (pos >= 0 && pos < n) {
                PyObject *element = PyList_GET_ITEM(self, pos);
                if (typing::funnel::is_scalar_value(element)) {
                    return Py_NewRef(element);
                }
            }
        }
    }
    return guard([&] { return SymList::getitem(self, index); });
}

PyObject *iter(PyObject *self)
{
    return guard([&] {
        PyObject *list = SymList::storage(self);
        return iterate(resolved_run(self, 0, 1, PyList_GET_SIZE(list)));
    });
}

Ref sym_getattr(PyObject *self, FastArgs a)
{
    PyObject *key = container::one_arg(a, SYM_GETATTR_SIG);
    if (key == nullptr) {
        return error;
    }
    // The length as it is after the key's `__index__` (Python code), as a
    // plain list reads it.
    const Maybe<std::int64_t> i = to_c_long(key);
    PyObject *list = SymList::storage(self);
    const Maybe<std::int64_t> pos = position_of(i, PyList_GET_SIZE(list));
    return pos ? Ref::steal(PyList_GetItemRef(list, *pos)) : Ref();
}

Ref sym_hasattr(PyObject *self, FastArgs a)
{
    PyObject *key = container::one_arg(a, SYM_HASATTR_SIG);
    if (key == nullptr) {
        return error;
    }
    Maybe<bool> held = SymList::holds(self, key);
    if (!held) {
        return error;
    }
    return new_bool(*held);
}

Ref sym_keys(PyObject *self)
{
    return iterate(listing(self, Listing::Keys));
}

Ref sym_values(PyObject *self)
{
    return SymList::sym_values(self);
}

Ref sym_items(PyObject *self)
{
    return iterate(listing(self, Listing::Items));
}

Ref sym_attr_field(PyObject *self, FastArgs a)
{
    if (container::one_arg(a, SYM_ATTR_FIELD_SIG) == nullptr) {
        return error;
    }
    Maybe<Ref> element = SymList::element_of(self);
    if (!element) {
        return error;
    }
    return *element ? std::move(*element) : none();
}

Ref max_size(PyObject *self)
{
    Maybe<Ref> max = SymList::max_value(self);
    if (!max) {
        return error;
    }
    return *max ? std::move(*max) : none();
}

}  // namespace list_faces

}  // namespace norv::containers
