// Construction of SymList: `__init__`, its three plans (schemaless,
// pass-through, schemaful with the fused typed route first) and the spec
// binding that ends them.
#include <algorithm>
#include <unordered_map>
#include <utility>

#include "core/args.hpp"
#include "core/names.hpp"
#include "core/recursion.hpp"
#include "core/truth.hpp"
#include "core/undo.hpp"
#include "containers/adopt.hpp"
#include "containers/binding.hpp"
#include "nodes/container_bridge.hpp"
#include "nodes/markers.hpp"
#include "containers/list.hpp"
#include "containers/list_faces.hpp"
#include "containers/write.hpp"
#include "typing/field/field_meta.hpp"

namespace norv::containers {

namespace {

using typing::funnel::is_scalar_value;

const Signature INIT_SIG{
    "SymList.__init__",
    {opt("items"), kwopt("value_spec"), kwopt("wrap"), kwopt("onchange_callback"), kwopt("allow_partial"),
     kwopt("accessor_writable"), kwopt("sealed"), kwopt("pass_through"), kwopt("root_path")},
    {.method = true}};

enum InitParam : std::size_t {
    ITEMS,
    VALUE_SPEC,
    WRAP,
    ONCHANGE_CALLBACK,
    ALLOW_PARTIAL,
    ACCESSOR_WRITABLE,
    SEALED,
    PASS_THROUGH,
    ROOT_PATH,
};

// The value of each `Insertion` as first read: the screen and the store
// take the same value, whatever host code between them made the insertion
// hold. Keyed by identity, the insertion held so the key stays its own.
class InsertionValues {
public:
    Ref value(PyObject *insertion)
    {
        auto found = read_.find(insertion);
        if (found != read_.end()) {
            return Ref::borrow(found->second.second.get());
        }
        Ref value = attr<"value">(insertion);
        if (value) {
            read_.emplace(insertion, std::pair<Ref, Ref>(Ref::borrow(insertion), Ref::borrow(value.get())));
        }
        return value;
    }

private:
    std::unordered_map<PyObject *, std::pair<Ref, Ref>> read_;
};

// The construction's stores, each at the end of the list and each checked
// right before it happens with no Python code between
// (`SymList::check_construction_store`): a sort started meanwhile would drop
// what is stored, and a spec bound meanwhile would hold it unchecked. A value
// adopted for a store refused there leaves the list again, and what its
// formalisation bound is taken back.
class Stores {
public:
    // `found`: what the construction found bound when it began.
    // `insertions`: the values of the insertions read so far.
    // `taken`: where the free values adopted are recorded.
    Stores(PyObject *self, PyObject *found, InsertionValues &insertions, write::Taken &taken) noexcept
        : self_(self), found_(found), insertions_(insertions), taken_(taken)
    {
    }

    // A scalar, as it is.
    Status scalar(PyObject *value) const
    {
        if (!may_store() || PyList_Append(list(), value) < 0) {
            return error;
        }
        SymList::changed(self_);
        return Status::ok;
    }

    // Scalars in one slice: no code runs while they are read.
    Status scalars(PyObject *source) const
    {
        if (!may_store()) {
            return error;
        }
        const Py_ssize_t end = PyList_GET_SIZE(list());
        if (PyList_SetSlice(list(), end, end, source) < 0) {
            return error;
        }
        SymList::changed(self_);
        return Status::ok;
    }

    // `element` formalised under the index it takes, or (`formalises`
    // false) only adopted there.
    Status taken(PyObject *element, bool formalises) const
    {
        // Formalisation gives a scalar under no binding as it is: nothing is
        // adopted or bound to take back.
        if (is_scalar_value(element) && (!formalises || SymList::is_bound(self_, nullptr))) {
            return scalar(element);
        }
        const std::uint64_t stamp = SymList::stamp(self_);
        const Py_ssize_t decided = PyList_GET_SIZE(list());
        Ref idx = Ref::steal(PyLong_FromSsize_t(decided));
        if (!idx) {
            return error;
        }
        undo::Scope undo;
        Ref value = formalises
                        ? SymList::_formalized_value(self_, idx.get(), element, nullptr, false, &taken_)
                        : container::relocate(self_, SymList::fields(self_), self_, idx.get(), element,
                                              nullptr, SymList::held_at(self_, idx.get()).get(), &taken_);
        if (!value) {
            return error;
        }
        const Py_ssize_t end = PyList_GET_SIZE(list());
        if (!may_store() || failed(SymList::check_stored_since(self_, value.get(), stamp, -1)) ||
            PyList_Append(list(), value.get()) < 0) {
            (void)SymList::take_back(self_, value.get());
            undo.refuse();
            return error;
        }
        SymList::changed(self_);
        if (end == decided) {
            return Status::ok;
        }
        Ref placed = Ref::steal(PyLong_FromSsize_t(end));
        return placed ? SymList::repath_placed(self_, value.get(), placed.get()) : Status::error;
    }

    // An `Insertion` at the end inserts its value there: formalised and
    // appended, as the core write appends it, unless the insertion itself
    // reads as the missing value.
    Status insertion(PyObject *element, PyObject *missing) const
    {
        Maybe<bool> is_missing = eq_truth(missing, element);
        if (!is_missing) {
            return error;
        }
        if (*is_missing) {
            return Status::ok;
        }
        Ref value = insertions_.value(element);
        return value ? taken(value.get(), true) : Status::error;
    }

    // An element of a validating construction: an `Insertion` inserts its
    // value, anything else is formalised without a field.
    Status formalized(PyObject *element, PyObject *missing) const
    {
        Maybe<bool> insertion = SymList::is_insertion(element);
        if (!insertion) {
            return error;
        }
        return *insertion ? this->insertion(element, missing) : taken(element, true);
    }

private:
    PyObject *list() const { return SymList::storage(self_); }
    bool may_store() const { return !failed(SymList::check_construction_store(self_, found_)); }

    PyObject *self_;
    PyObject *found_;
    InsertionValues &insertions_;
    write::Taken &taken_;
};

// Whether every element of `source` (a list or tuple) is a scalar: nothing
// to screen, and no element needs more than being appended.
bool all_scalars(PyObject *source) noexcept
{
    PyObject **items = PySequence_Fast_ITEMS(source);
    return std::all_of(items, items + PySequence_Fast_GET_SIZE(source),
                       [](PyObject *v) { return is_scalar_value(v); });
}

// Without a spec: scalars as they are, insertions written, missing values
// dropped, anything else formalised.
Status take_schemaless(const Stores &stores, PyObject *source, PyObject *missing)
{
    return for_each_item(source, [&](PyObject *element) -> Status {
        if (is_scalar_value(element)) {
            return stores.scalar(element);
        }
        Maybe<bool> insertion = SymList::is_insertion(element);
        if (!insertion) {
            return error;
        }
        if (*insertion) {
            return stores.insertion(element, missing);
        }
        Maybe<bool> is_missing = eq_truth(missing, element);
        if (!is_missing) {
            return error;
        }
        return *is_missing ? Status::ok : stores.taken(element, true);
    });
}

// Passed through: only adopted.
Status take_adopted(const Stores &stores, PyObject *source)
{
    return for_each_item(source, [&](PyObject *element) -> Status {
        return is_scalar_value(element) ? stores.scalar(element) : stores.taken(element, false);
    });
}

// With a spec: the whole source first; the fused typed route binds the spec
// when it owns the elements, otherwise they are formalised without a field
// (the spec is applied to the whole list afterwards). Whether the fused
// route bound the spec.
Maybe<bool> take_validated(PyObject *self, const Stores &stores, PyObject *source, PyObject *value_spec,
                           PyObject *missing)
{
    // A plain list is its own collection until host code may run.
    const bool plain = PyList_CheckExact(source);
    Ref elements = plain ? Ref::borrow(source) : Ref::steal(PySequence_List(source));
    if (!elements) {
        return error;
    }
    // The fused route replaces the binding it finds: it must be the construction's.
    if (failed(SymList::check_construction_store(self, nullptr))) {
        return error;
    }
    Maybe<bool> fused = SymList::try_fused_typed_construct(self, value_spec, elements.get());
    if (!fused || *fused) {
        return fused;
    }
    if (plain) {
        elements = Ref::steal(PyList_GetSlice(source, 0, PyList_GET_SIZE(source)));
        if (!elements) {
            return error;
        }
    }
    // The collected list is ours: nothing else changes it meanwhile. The
    // spec applies to the elements once they are stored.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(elements.get()); ++i) {
        Ref element = Ref::borrow(PyList_GET_ITEM(elements.get(), i));
        if (PyList_CheckExact(element.get()) || PyDict_CheckExact(element.get())) {
            Ref index = Ref::steal(PyLong_FromSsize_t(PyList_GET_SIZE(SymList::storage(self))));
            element = index ? container::clone_held_in_plain(self, SymList::fields(self), index.get(),
                                                             element.get())
                            : Ref();
        }
        if (!element || failed(stores.formalized(element.get(), missing))) {
            return error;
        }
    }
    return false;
}

// The elements of `source` (collected by `collect`); `scalars`: all of them scalars.
Status take_items(PyObject *self, PyObject *source, bool scalars, PyObject *value_spec, bool pass_through,
                  InsertionValues &insertions, write::Taken &taken, bool &bound)
{
    // Read whatever the plan: the bridge must be there once there are items.
    PyObject *missing = nodes::bridge::get().missing_value;
    // The construction's reset left the list unbound until its own binding.
    const Stores stores(self, nullptr, insertions, taken);
    if (value_spec != nullptr && !pass_through) {
        Maybe<bool> fused = take_validated(self, stores, source, value_spec, missing);
        if (!fused) {
            return error;
        }
        bound = *fused;
        return Status::ok;
    }
    if (scalars) {
        return stores.scalars(source);
    }
    return value_spec == nullptr ? take_schemaless(stores, source, missing) : take_adopted(stores, source);
}

// The elements of `items`, read once: a symbolic list's raw snapshot, a
// plain list or tuple as it is, any other iterable collected; an empty Ref
// with no error for a false `items`.
Maybe<Ref> collect(PyObject *items)
{
    if (items == nullptr) {
        return Ref();
    }
    // A symbolic source a sort holds reads empty, as `list(items)` reads it.
    Maybe<bool> given = truth(items);
    if (!given || !*given) {
        return given ? Maybe<Ref>(Ref()) : Maybe<Ref>(error);
    }
    Ref source = SymList::check(items)                                   ? SymList::snapshot(items)
                 : PyList_CheckExact(items) || PyTuple_CheckExact(items) ? Ref::borrow(items)
                                                                         : Ref::steal(PySequence_List(items));
    return source ? Maybe<Ref>(std::move(source)) : Maybe<Ref>(error);
}

// The elements as given, screened before the first is stored: the list
// stores them before its spec applies. An `Insertion` is screened for the
// value it inserts, which the store then takes as read here.
Status screen_elements(PyObject *self, PyObject *source, InsertionValues &insertions)
{
    adopt::ConstructionScreen screen(self);
    const Py_ssize_t start = PyList_GET_SIZE(SymList::storage(self));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(source); ++i) {
        Ref element = Ref::borrow(PySequence_Fast_GET_ITEM(source, i));
        if (is_scalar_value(element.get())) {
            continue;
        }
        Maybe<bool> insertion = SymList::is_insertion(element.get());
        if (!insertion) {
            return error;
        }
        Ref value = *insertion ? insertions.value(element.get()) : std::move(element);
        Ref index = value ? Ref::steal(PyLong_FromSsize_t(start + i)) : Ref();
        if (!index || failed(screen.check(index.get(), value.get()))) {
            return error;
        }
    }
    return Status::ok;
}

// Everything after the reset: the origin, the elements, the spec, the tail.
// The free values adopted go to `taken`.
Status fill(PyObject *self, PyObject *items, bool screens, PyObject *value_spec, bool pass_through,
            bool allow_partial, bool accessor_writable, bool sealed, PyObject *onchange_callback,
            write::Taken &taken)
{
    ContainerFields &f = SymList::fields(self);
    if (failed(container::record_default_origin(f))) {
        return error;
    }
    Maybe<Ref> source = collect(items);
    if (!source) {
        return error;
    }
    bool bound = false;
    if (*source) {
        // Scanned only where it decides something: the screen, and the
        // one-slice append a spec that validates never takes. No code runs
        // from the scan to that append.
        const bool validates = value_spec != nullptr && !pass_through;
        const bool scalars = (screens || !validates) && all_scalars(source->get());
        InsertionValues insertions;
        // What the screen passes is what is stored: a plain list given is
        // read from a copy, since the screen's checks run host code.
        if (screens && !scalars && PyList_CheckExact(source->get())) {
            *source = Ref::steal(PyList_GetSlice(source->get(), 0, PyList_GET_SIZE(source->get())));
            if (!*source) {
                return error;
            }
        }
        if ((screens && !scalars && failed(screen_elements(self, source->get(), insertions))) ||
            failed(take_items(self, source->get(), scalars, value_spec, pass_through, insertions, taken,
                              bound))) {
            return error;
        }
    }
    if (value_spec != nullptr && !bound) {
        if (pass_through) {
            binding::store_spec(f, value_spec);
        }
        else if (!SymList::use_value_spec(self, value_spec, allow_partial)) {
            return error;
        }
    }
    return container::finish_construct(self, f, onchange_callback, accessor_writable, sealed,
                                       SymList::sym_seal);
}

Status init_list(PyObject *self, PyObject *args, PyObject *kwargs)
{
    Bound b;
    if (failed(INIT_SIG.bind_tuple(args, kwargs, b))) {
        return error;
    }
    if (!SymList::check(self)) {
        return raise_not_instance(self, "SymList");
    }
    if (failed(SymList::check_not_sorted(self))) {
        return error;
    }
    bool wrap = true, allow_partial = false, accessor_writable = true, sealed = false, pass_through = false;
    PyObject *value_spec = b.null_if_none(VALUE_SPEC);
    if (failed(binding::read_switches(b,
                                      {
                                          {"wrap", WRAP, &wrap},
                                          {"allow_partial", ALLOW_PARTIAL, &allow_partial},
                                          {"accessor_writable", ACCESSOR_WRITABLE, &accessor_writable},
                                          {"sealed", SEALED, &sealed},
                                          {"pass_through", PASS_THROUGH, &pass_through},
                                      })) ||
        failed(binding::check_init_spec(value_spec, SymList::KIND, "."))) {
        return error;
    }
    // A construction again rebinds the list: another thread's open binding
    // of it makes it a second writer, refused.
    if (failed(binding::check_not_held_elsewhere(SymList::fields(self), SymList::KIND))) {
        return error;
    }
    // A construction appends to the elements a list already holds: any of
    // them that host code takes out meanwhile leaves the tree once it ends.
    // Refused, it lets go of the free values it adopted.
    write::Leavers leavers;
    leavers.add_all(SymList::storage(self));
    write::Taken taken;
    const bool screens =
        container::reset_for_construct(SymList::fields(self), b.null_if_none(ROOT_PATH), allow_partial, wrap);
    const Status built = taken.settle(
        fill(self, b.null_if_none(ITEMS), screens, value_spec, pass_through, allow_partial, accessor_writable,
             sealed, b.null_if_none(ONCHANGE_CALLBACK), taken),
        [] { return nodes::bridge::get().keypath_cls; }, self);
    return leavers.empty() ? built
                           : leavers.detach(SymList::storage(self), self, nodes::bridge::get().keypath_cls);
}

}  // namespace

Status SymList::check_construction_store(PyObject *self, PyObject *found)
{
    if (failed(check_not_sorted(self))) {
        return error;
    }
    return binding::check_construction_binding(fields(self), found, KIND);
}

namespace list_faces {

int init(PyObject *self, PyObject *args, PyObject *kwargs)
{
    return guard_int([&] { return init_list(self, args, kwargs); });
}

}  // namespace list_faces

}  // namespace norv::containers
