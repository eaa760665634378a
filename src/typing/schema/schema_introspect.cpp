// The schema's funnel probes and cache introspection: the underscore methods
// through which the host and the tests see how each constant field is
// classified, what the funnel makes of a value, and the open plan; and the
// rebuild of the caches.
#include <memory>
#include <utility>
#include <vector>

#include "core/args.hpp"
#include "core/borrow.hpp"
#include "core/none.hpp"
#include "core/recursion.hpp"
#include "core/truth.hpp"
#include "topology/keypath.hpp"
#include "typing/field/field.hpp"
#include "typing/field/field_meta.hpp"
#include "typing/schema/drivers.hpp"
#include "typing/schema/schema.hpp"

namespace norv::typing::schema {

namespace {

// The constant field found under a key, paired with the metadata that classifies it.
struct Found {
    Ref field;
    MetaPtr meta;
};

// Scans the cached constant fields in order and compares each one's metadata key with `key` by
// Python equality, so the earliest equal key wins. When nothing matches, including when there are
// no constant fields, it raises KeyError with the key's repr. Any failure while reading metadata
// or comparing returns an error at once.
Maybe<Found> find_const_field(PyObject *self, PyObject *key)
{
    const SchemaMeta &m = state(self).caches();
    for (std::size_t i = 0; i < m.const_fields.size(); ++i) {
        // Held as its own reference because the equality test below may run Python code.
        Ref f = Ref::borrow(m.const_fields[i].get());
        Maybe<MetaPtr> meta = field_meta_for(f.get());
        if (!meta) {
            return error;
        }
        const Maybe<bool> eq = eq_truth((*meta)->key.get(), key);
        if (!eq) {
            return error;
        }
        if (*eq) {
            return Found{std::move(f), std::move(*meta)};
        }
    }
    Ref text = repr_of(key);
    if (!text) {
        return error;
    }
    return raise_format(PyExc_KeyError, "No precomputed FieldMeta for key %U.", text.get());
}

// `probe(found)` on the constant field under `key`, the caches held shared
// throughout.
template <class Probe>
Ref on_const_field(PyObject *self, PyObject *key, Probe &&probe)
{
    // Taken before the lookup and kept until the probe returns, so the Found and the probe both
    // read the same caches.
    SharedBorrow hold(state(self).borrow);
    if (hold.failed()) {
        return error;
    }
    Maybe<Found> found = find_const_field(self, key);
    if (!found) {
        return error;
    }
    return probe(*found);
}

// Gives the text name of an accept kind; Deferred, or any value outside the listed cases, yields
// "deferred".
const char *accept_name(funnel::AcceptKind k) noexcept
{
    switch (k) {
        case funnel::AcceptKind::Verbatim:
            return "verbatim";
        case funnel::AcceptKind::Produced:
            return "produced";
        case funnel::AcceptKind::Wrap:
            return "wrap";
        case funnel::AcceptKind::Deferred:
            break;
    }
    return "deferred";
}

// Builds a Python set from the given types; an empty vector gives an empty set. If an add fails,
// the partial set is released and an error is returned.
Ref type_set(const std::vector<Ref> &types)
{
    Ref set = Ref::steal(PySet_New(nullptr));
    if (!set) {
        return error;
    }
    for (const Ref &t : types) {
        if (PySet_Add(set.get(), t.get()) < 0) {
            return error;
        }
    }
    return set;
}

// The bound arguments are read by position: b[0] is the key and b[1] the value.
const Signature LEAF_SIG{"_funnel_leaf", {arg("key"), arg("value")}, {.method = true}};

// The two optional arguments land at b[2] and b[3].
const Signature VALIDATE_SIG{"_funnel_validate_field",
                             {arg("key"), arg("value"), opt("allow_partial"), opt("root_path")},
                             {.method = true}};

}  // namespace

// Returns a pair (kind name, carried value). Verbatim carries the caller's own value, Deferred
// carries None, and Produced or Wrap carry the value the funnel made. For example, a verbatim
// accept of 5 yields ("verbatim", 5).
Ref schema_funnel_leaf(PyObject *self, FastArgs fa)
{
    Bound b;
    if (failed(LEAF_SIG.bind(fa, b))) {
        return error;
    }
    return on_const_field(self, b[0], [&](const Found &found) -> Ref {
        Maybe<funnel::Accept> a = funnel::funnel_leaf(b[1], *found.meta);
        if (!a) {
            return error;
        }
        PyObject *carried = a->kind == funnel::AcceptKind::Verbatim   ? b[1]
                            : a->kind == funnel::AcceptKind::Deferred ? Py_None
                                                                      : a->value.get();
        return Ref::steal(Py_BuildValue("(sO)", accept_name(a->kind), carried));
    });
}

Ref schema_funnel_validate_field(PyObject *self, FastArgs fa)
{
    Bound b;
    if (failed(VALIDATE_SIG.bind(fa, b))) {
        return error;
    }
    // allow_partial is false when omitted; a value that cannot be converted raises.
    Maybe<bool> allow_partial = bool_arg("allow_partial", b[2], false, ArgCause::ConversionCause);
    if (!allow_partial) {
        return error;
    }
    // A None root_path becomes null here, so the funnel context and the key path below both see
    // null rather than None.
    PyObject *root_path = b.null_if_none(3);
    return on_const_field(self, b[0], [&](const Found &found) -> Ref {
        funnel::FunnelCtx ctx{root_path, *allow_partial, false};
        Maybe<funnel::Accept> a = funnel::funnel_accept(b[1], *found.meta, b[0], ctx);
        if (!a) {
            return error;
        }
        // Any kind other than Deferred returns here. Verbatim hands back a new reference to the
        // input itself.
        switch (a->kind) {
            case funnel::AcceptKind::Verbatim:
                return Ref::borrow(b[1]);
            case funnel::AcceptKind::Produced:
            case funnel::AcceptKind::Wrap:
                return std::move(a->value);
            case funnel::AcceptKind::Deferred:
                break;
        }
        // Deferred: the field's own apply runs with a path made of the key under root_path.
        Ref path = keypath::child_key_path(b[0], root_path);
        if (!path) {
            return error;
        }
        return call_field_apply(found.field.get(), b[1], *allow_partial, nullptr, path.get(), true);
    });
}

// Gives one dict per constant field, in cache order. The exact and checked types come as sets, so
// their order is lost; the subclass types come as a tuple in their stored order.
Ref schema_field_meta_classes(PyObject *self)
{
    State &s = state(self);
    SharedBorrow hold(s.borrow);
    if (hold.failed()) {
        return error;
    }
    Ref out = Ref::steal(PyList_New(0));
    if (!out) {
        return error;
    }
    const SchemaMeta &m = s.caches();
    for (std::size_t i = 0; i < m.const_fields.size(); ++i) {
        Ref f = Ref::borrow(m.const_fields[i].get());
        Maybe<MetaPtr> meta = field_meta_for(f.get());
        if (!meta) {
            return error;
        }
        const FieldMeta &fm = **meta;
        std::vector<Ref> checked_types;
        // Only the type of each checked entry is kept; its spec is dropped.
        for (const auto &[t, spec] : fm.checked) {
            checked_types.push_back(Ref::borrow(t.get()));
        }
        Ref exact = type_set(fm.exact);
        Ref checked = type_set(checked_types);
        Ref subclass = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(fm.subclass.size())));
        // All three containers are checked together; any that were built are released by their
        // Refs.
        if (!exact || !checked || !subclass) {
            return error;
        }
        for (std::size_t j = 0; j < fm.subclass.size(); ++j) {
            // PyTuple_SET_ITEM takes over a reference, so a new one is made for each item and
            // released into the tuple.
            PyTuple_SET_ITEM(subclass.get(), j, Ref::borrow(fm.subclass[j].get()).release());
        }
        auto b = [](bool v) { return py_bool(v); };
        Ref d = Ref::steal(Py_BuildValue("{sOsOsOsOsOsOsOsOsOsO}", "key", fm.key.get(), "accept_any",
                                         b(fm.accept_any), "exact", exact.get(), "checked", checked.get(),
                                         "widen_to_float", b(fm.widen_to_float), "subclass", subclass.get(),
                                         "wrap", b(fm.wrap), "custom_apply", b(fm.custom_apply),
                                         "enable_wrap", b(fm.enable_wrap), "has_default", b(fm.has_default)));
        if (!d || PyList_Append(out.get(), d.get()) < 0) {
            return error;
        }
    }
    return out;
}

// Takes the borrow exclusively, invalidates the metadata of every value in the fields dict that is
// a field, then computes fresh caches and swaps them in. If the computation fails, s.meta keeps
// its old caches, even though the field metadata has already been invalidated.
Ref schema_recompute_caches(PyObject *self)
{
    State &s = state(self);
    // Declared outside the block, so the old caches swapped into it are destroyed only after the
    // exclusive hold has ended.
    std::unique_ptr<SchemaMeta> fresh;
    {
        ExclusiveBorrow hold(s.borrow);
        if (hold.failed()) {
            return error;
        }
        // Own reference keeps the dict alive while it is iterated.
        Ref fields = Ref::borrow(s.fields.get());
        const Status st = dict_for_each(fields.get(), [](PyObject *, PyObject *f) -> Status {
            if (field::is_field(f)) {
                field::invalidate_meta(f);
            }
            return Status::ok;
        });
        if (failed(st)) {
            return error;
        }
        Maybe<std::unique_ptr<SchemaMeta>> caches = compute_caches(fields.get());
        if (!caches) {
            return error;
        }
        fresh = std::move(*caches);
        std::swap(s.meta, fresh);
    }
    return none();
}

// Returns None when the caches hold no open plan. Otherwise it returns a dict with the constant
// keys, an init flag for each key at the same index, and the wildcard's init flag and position.
Ref schema_open_plan_info(PyObject *self)
{
    State &s = state(self);
    SharedBorrow hold(s.borrow);
    if (hold.failed()) {
        return error;
    }
    const OpenSchemaPlan *plan = s.caches().plan.get();
    if (plan == nullptr) {
        return none();
    }
    Ref keys = Ref::steal(PyList_New(0));
    Ref init = Ref::steal(PyList_New(0));
    if (!keys || !init) {
        return error;
    }
    for (std::size_t i = 0; i < plan->const_fields.size(); ++i) {
        Ref f = Ref::borrow(plan->const_fields[i].get());
        Maybe<MetaPtr> meta = field_meta_for(f.get());
        // A failed metadata read or a failed append both stop the loop. const_init is indexed in
        // step with const_fields.
        if (!meta || PyList_Append(keys.get(), (*meta)->key.get()) < 0 ||
            PyList_Append(init.get(), py_bool(plan->const_init[i])) < 0) {
            return error;
        }
    }
    // The "n" code formats the wildcard position as a Py_ssize_t.
    return Ref::steal(Py_BuildValue("{sOsOsOsn}", "const_keys", keys.get(), "const_init", init.get(),
                                    "wildcard_init", py_bool(plan->wildcard_init), "wildcard_pos",
                                    static_cast<Py_ssize_t>(plan->wildcard_pos)));
}

}  // namespace norv::typing::schema
