/*
 * Implements the stateless value-spec helpers: the exact-type map for one-lookup Union dispatch,
 * detection of a schema with a single unrestricted str key, type-argument normalization, and thin
 * calls into the bridge's classes and the typing and re modules. The functions share no state
 * beyond what bridge::get() returns. Each reports failure by a null Ref or an empty Maybe with the
 * Python error set. An empty Ref inside a full Maybe means "no result" rather than failure.
 */
#include "typing/value_specs/helpers.hpp"

#include "core/args.hpp"
#include "core/names.hpp"
#include "core/truth.hpp"
#include "typing/bridge/typing_bridge.hpp"

namespace norv::typing::helpers {

namespace {

// Maps each class of `vt` (a class or a tuple of them) to `c`. False when a
// member is no class or another candidate claims it already (no map then).
Maybe<bool> add_candidate(PyObject *map, PyObject *vt, PyObject *c)
{
    // A member that is not a class fails the whole map. A class already mapped to the same
    // candidate is accepted again, so a tuple naming one class twice still works. A class already
    // mapped to another candidate is a conflict.
    auto add = [&](PyObject *t) -> Maybe<bool> {
        if (!PyType_Check(t)) {
            return false;
        }
        PyObject *prev = nullptr;
        if (PyDict_GetItemRef(map, t, &prev) < 0) {
            return error;
        }
        // held only releases the reference that PyDict_GetItemRef returned; prev is compared by
        // identity.
        Ref held = Ref::steal(prev);
        if (prev != nullptr && prev != c) {
            return false;
        }
        if (PyDict_SetItem(map, t, c) < 0) {
            return error;
        }
        return true;
    };
    if (!PyTuple_Check(vt)) {
        return add(vt);
    }
    // Stops at the first error or conflict; entries added before it stay in the map, which the
    // caller then drops.
    for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(vt); ++j) {
        const Maybe<bool> added = add(PyTuple_GET_ITEM(vt, j));
        if (!added || !*added) {
            return added;
        }
    }
    return true;
}

}  // namespace

Maybe<Ref> build_candidate_type_map(PyObject *candidates, bool no_value_type)
{
    if (no_value_type) {
        return Ref();
    }
    // A snapshot: the attribute reads below run Python code, which may change
    // the candidates list and drop the last reference to a candidate.
    Ref seq = Ref::steal(PySequence_Tuple(candidates));
    if (!seq) {
        return error;
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(seq.get());
    // Any candidate whose forward_refs is true disables the map before any dict is built.
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Maybe<bool> has_refs = truth_attr<"forward_refs">(PyTuple_GET_ITEM(seq.get(), i));
        if (!has_refs) {
            return error;
        }
        if (*has_refs) {
            return Ref();
        }
    }
    Ref map = Ref::steal(PyDict_New());
    if (!map) {
        return error;
    }
    // Example: A with _value_type int and B with (int, str) map int to A, then B's int conflicts,
    // so the result is an empty Ref rather than an error.
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *c = PyTuple_GET_ITEM(seq.get(), i);
        Ref vt = getattr(c, "_value_type");
        if (!vt) {
            return error;
        }
        const Maybe<bool> added = add_candidate(map.get(), vt.get(), c);
        if (!added) {
            return error;
        }
        if (!*added) {
            return Ref();
        }
    }
    return map;
}

Maybe<OpenStr> compute_open_str(PyObject *schema)
{
    // A null or None schema, a field count other than one, a key that is not a str_key_cls
    // instance, or a key with a regex each give both members empty.
    if (schema == nullptr || schema == Py_None) {
        return OpenStr{};
    }
    Ref fields = getattr(schema, "fields");
    if (!fields) {
        return error;
    }
    const Py_ssize_t n = PyObject_Length(fields.get());
    if (n < 0) {
        return error;
    }
    if (n != 1) {
        return OpenStr{};
    }
    // fields is read through len() and items(), so any mapping-like object works; only its first
    // pair is used.
    Ref items = Ref::steal(PyObject_CallMethod(fields.get(), "items", nullptr));
    if (!items) {
        return error;
    }
    Ref it = Ref::steal(PyObject_GetIter(items.get()));
    if (!it) {
        return error;
    }
    // If the iterator is exhausted without an error despite a length of one, the schema is treated
    // as having no open str field.
    Ref first = Ref::steal(PyIter_Next(it.get()));
    if (!first) {
        if (PyErr_Occurred()) {
            return error;
        }
        return OpenStr{};
    }
    Ref key = Ref::steal(PySequence_GetItem(first.get(), 0));
    if (!key) {
        return error;
    }
    Ref field = Ref::steal(PySequence_GetItem(first.get(), 1));
    if (!field) {
        return error;
    }
    const Maybe<bool> is_str_key = is_instance(key.get(), bridge::get().str_key_cls);
    if (!is_str_key) {
        return error;
    }
    if (!*is_str_key) {
        return OpenStr{};
    }
    Ref regex = getattr(key.get(), "regex");
    if (!regex) {
        return error;
    }
    if (regex.get() != Py_None) {
        return OpenStr{};
    }
    // Both the field itself and its value attribute are kept; a single unrestricted str key whose
    // field has an Int value spec gives that field and the Int spec.
    Ref value = attr<"value">(field.get());
    if (!value) {
        return error;
    }
    return OpenStr{std::move(field), std::move(value)};
}

Ref as_type_args(PyObject *x)
{
    // Example: int becomes (int,), while (int, str) is returned as the same tuple under a new
    // reference.
    if (PyTuple_Check(x)) {
        return Ref::borrow(x);
    }
    return Ref::steal(PyTuple_Pack(1, x));
}

Ref from_annotation(PyObject *x)
{
    // The class sits in args[0] as the receiver, x is the one positional argument, and Py_True is
    // the value of the auto_typing keyword named by kwnames, so nargs is 2 with the offset flag.
    PyObject *args[] = {bridge::get().value_spec_cls, x, Py_True};
    return Ref::steal(PyObject_VectorcallMethod(
        interned<"from_annotation">(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames<"auto_typing">()));
}

Ref generic_getitem_result(PyObject *spec)
{
    // The typing module is fetched on each call, so TYPE_CHECKING is read as it is at that moment.
    Ref typing = Ref::steal(PyImport_ImportModule("typing"));
    if (!typing) {
        return error;
    }
    const Maybe<bool> type_checking = truth_attr<"TYPE_CHECKING">(typing.get());
    if (!type_checking) {
        return error;
    }
    if (*type_checking) {
        return attr<"annotation">(spec);
    }
    return Ref::borrow(spec);
}

Ref union_getitem(PyObject *a, PyObject *b)
{
    PyObject *union_cls = bridge::get().union_cls;
    Ref pair = Ref::steal(PyTuple_Pack(2, a, b));
    if (!pair) {
        return error;
    }
    return Ref::steal(PyObject_GetItem(union_cls, pair.get()));
}

Ref missing_default()
{
    return Ref::borrow(bridge::get().missing_value);
}

Ref root_path_display(PyObject *root_path)
{
    return root_path ? str_of(root_path) : new_str("None");
}

Status set_update(PyObject *set, PyObject *iterable)
{
    // An empty set or frozenset argument returns at once without touching the target.
    if (PyAnySet_Check(iterable) && PySet_GET_SIZE(iterable) == 0) {
        return Status::ok;  // the common answer of a leaf spec
    }
    // A target that is not a set gets its own update method called.
    if (!PyAnySet_Check(set)) {
        Ref r = Ref::steal(PyObject_CallMethod(set, "update", "(O)", iterable));
        return r ? Status::ok : Status::error;
    }
    if (PyAnySet_Check(iterable)) {
        // set |= other merges the stored members, exactly as update does.
        Ref r = Ref::steal(PyNumber_InPlaceOr(set, iterable));
        return r ? Status::ok : Status::error;
    }
    Ref it = Ref::steal(PyObject_GetIter(iterable));
    if (!it) {
        return error;
    }
    // The loop ends at exhaustion or at an error; PyErr_Occurred afterwards tells the two apart.
    while (Ref x = Ref::steal(PyIter_Next(it.get()))) {
        if (PySet_Add(set, x.get()) < 0) {
            return error;
        }
    }
    return PyErr_Occurred() ? Status::error : Status::ok;
}

Maybe<Ref> compile_regex(PyObject *regex)
{
    // nullptr and any value whose truth is false both give an empty Ref, so no pattern is
    // compiled.
    if (regex == nullptr) {
        return Ref();
    }
    const Maybe<bool> given = truth(regex);
    if (!given) {
        return error;
    }
    if (!*given) {
        return Ref();
    }
    // re is imported and compile is looked up on every call, so whatever re.compile is at that
    // moment is the one used.
    Ref re = Ref::steal(PyImport_ImportModule("re"));
    if (!re) {
        return error;
    }
    Ref compile = getattr(re.get(), "compile");
    if (!compile) {
        return error;
    }
    // One positional argument whatever its type: a tuple must reach
    // re.compile as itself, not as an argument list.
    Ref compiled = Ref::steal(PyObject_CallOneArg(compile.get(), regex));
    if (!compiled) {
        return error;
    }
    return compiled;
}

}  // namespace norv::typing::helpers
