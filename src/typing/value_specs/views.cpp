// Read-only views over a spec's kind: the effective value type, forward
// references, whether they are resolved, and the typing annotation the spec
// stands for. Children are asked through their Python attributes.
#include "core/args.hpp"
#include "core/names.hpp"
#include "core/recursion.hpp"
#include "typing/bridge/typing_bridge.hpp"
#include "typing/value_specs/base.hpp"
#include "typing/value_specs/engine.hpp"
#include "typing/value_specs/helpers.hpp"

namespace norv::typing::engine {

namespace {

// Runs `body` on each item of `iterable`; the first failure ends the walk.
template <class F>
Status for_each_item(PyObject *iterable, F &&body)
{
    // PyObject_GetIter fails on a non-iterable and leaves the Python error set, so the caller only
    // has to pass the error Status up.
    Ref it = Ref::steal(PyObject_GetIter(iterable));
    if (!it) {
        return error;
    }
    // PyIter_Next returns null both when the items run out and when the iterator fails, so this
    // loop stops on either. The reference to each item is released when `x` goes out of scope at
    // the end of each turn.
    while (Ref x = Ref::steal(PyIter_Next(it.get()))) {
        if (failed(body(x.get()))) {
            return error;
        }
    }
    // A null from PyIter_Next with an error pending means the iterator raised partway through the
    // walk. With no error pending, the iterator simply ran out.
    return PyErr_Occurred() ? Status::error : Status::ok;
}

// module.name, read on every use. The module comes from sys.modules when it
// is there (it always is for builtins and typing): a full import statement
// costs more than everything else these views do.
Ref import_attr(PyObject *module_name, PyObject *name)
{
    // PyImport_GetModule returns a new reference or null. Null with no error means the module is
    // not loaded yet; null with an error is a real failure. The two cases are handled separately
    // below.
    Ref m = Ref::steal(PyImport_GetModule(module_name));
    if (!m) {
        if (PyErr_Occurred()) {
            return error;
        }
        // This line is reached only for a module that is not in sys.modules. PyImport_Import then
        // loads it through the normal import machinery.
        m = Ref::steal(PyImport_Import(module_name));
        if (!m) {
            return error;
        }
    }
    // Nothing is cached here: the attribute is read again on each call, so a module attribute that
    // has been rebound is always seen.
    return getattr(m.get(), name);
}

// A compile-time module name and attribute name are passed on as their interned<> string objects.
template <NameText Module, NameText Name>
Ref import_attr()
{
    return import_attr(interned<Module>(), interned<Name>());
}

// builtins.set().
Ref new_set()
{
    // Calling builtins.set with no arguments gives an empty, mutable set, which the forward_refs
    // branches then fill.
    Ref set_type = import_attr<"builtins", "set">();
    if (!set_type) {
        return error;
    }
    return Ref::steal(PyObject_CallNoArgs(set_type.get()));
}

// Adds `holder.forward_refs` to `set`, `holder` being the item itself or its `via` attribute.
Status update_from(PyObject *set, PyObject *item, const char *via)
{
    // When `via` is null, the item is borrowed as is and must itself expose forward_refs.
    // Otherwise its `via` attribute is the holder, as with the "value" attribute of tuple elements
    // and dict fields.
    Ref holder = via ? getattr(item, via) : Ref::borrow(item);
    if (!holder) {
        return error;
    }
    Ref refs = attr<"forward_refs">(holder.get());
    if (!refs) {
        return error;
    }
    // The child's references are merged into the set, so a reference shared by several children
    // ends up in it once.
    return helpers::set_update(set, refs.get());
}

Status update_from_each(PyObject *set, PyObject *seq, const char *via)
{
    // The walk stops at the first child whose forward_refs fails to read or merge, which leaves
    // `set` partly filled. Every caller then drops that set and returns the error.
    return for_each_item(seq, [&](PyObject *x) { return update_from(set, x, via); });
}

// typing.Any for a missing annotation, else the annotation. A failed read of
// the annotation passes through.
Ref any_if_no_annotation(Ref annotation)
{
    // A null annotation here means the getattr that produced it failed, so its error is already
    // set.
    if (!annotation) {
        return error;
    }
    const Maybe<bool> missing = bridge::is_missing(annotation.get());
    if (!missing) {
        return error;
    }
    if (*missing) {
        // For example, an element spec with no annotation makes a List come out as
        // list[typing.Any].
        return import_attr<"typing", "Any">();
    }
    return annotation;
}

// target[arg]; a null `target` (its read failed) passes through.
Ref subscript(const Ref &target, PyObject *arg)
{
    // This lets callers pass import_attr(...) straight in: a failed import yields null, and its
    // error flows out unchanged.
    if (!target) {
        return error;
    }
    return Ref::steal(PyObject_GetItem(target.get(), arg));
}

// target[tuple(list)]; a null `list` (its build failed) passes through.
Ref subscript_tuple(const Ref &target, const Ref &list)
{
    if (!list) {
        return error;
    }
    // Subscripting with a tuple spreads it into separate parameters: tuple[(int, str)] acts as
    // tuple[int, str], and Union[(a, b)] acts as Union[a, b].
    Ref tuple = Ref::steal(PyList_AsTuple(list.get()));
    if (!tuple) {
        return error;
    }
    return subscript(target, tuple.get());
}

// target[first, second].
Ref subscript_pair(const Ref &target, PyObject *first, PyObject *second)
{
    // PyTuple_Pack takes its own references to both items, so the borrowed arguments stay owned by
    // the caller.
    Ref pair = Ref::steal(PyTuple_Pack(2, first, second));
    if (!pair) {
        return error;
    }
    return subscript(target, pair.get());
}

// Builds a list of the children's annotations in iteration order. Each is read from the item or
// from its `via` attribute, and a missing one becomes typing.Any. The first failure returns null.
Ref annotations_of(PyObject *seq, const char *via)
{
    Ref out = Ref::steal(PyList_New(0));
    if (!out) {
        return error;
    }
    Status walked = for_each_item(seq, [&](PyObject *x) -> Status {
        Ref holder = via ? getattr(x, via) : Ref::borrow(x);
        if (!holder) {
            return error;
        }
        Ref a = any_if_no_annotation(getattr(holder.get(), "annotation"));
        if (!a) {
            return error;
        }
        return check(PyList_Append(out.get(), a.get()));
    });
    if (failed(walked)) {
        return error;
    }
    return out;
}

// Maps the spec's kind to a typing annotation without the Optional wrapping; annotation() adds
// that wrapping afterwards.
Ref annotate_type(SpecEngine &e)
{
    const bridge::TypingBridge &br = bridge::get();
    switch (e.tag()) {
        case Tag::Bool:
        case Tag::Number:
        case Tag::Any:
            // Without a value_type these kinds yield the bridge's missing marker. annotation()
            // then recognises it through is_missing and returns it unwrapped.
            return e.value_type ? Ref::borrow(e.value_type.get()) : Ref::borrow(br.missing_value);
        case Tag::Str:
            // A Str spec is always annotated as plain str, whatever value_type holds.
            return Ref::borrow(reinterpret_cast<PyObject *>(&PyUnicode_Type));
        case Tag::Enum:
            // Unlike Bool, Number and Any, an Enum with no value_type becomes typing.Any rather
            // than the missing marker.
            return e.value_type ? Ref::borrow(e.value_type.get()) : import_attr<"typing", "Any">();
        case Tag::List: {
            // For example, an element spec annotated int gives list[int].
            Ref a = any_if_no_annotation(getattr(e.kind.get<ListKind>()->element_spec.get(), "annotation"));
            if (!a) {
                return error;
            }
            return subscript(import_attr<"builtins", "list">(), a.get());
        }
        case Tag::Tuple: {
            const TupleKind *t = e.kind.get<TupleKind>();
            // With a fixed length, each element's value spec adds one parameter: elements of int
            // and str give tuple[int, str].
            if (t->fixed_length) {
                return subscript_tuple(import_attr<"builtins", "tuple">(),
                                       annotations_of(t->elements.get(), "value"));
            }
            // For a variable-length tuple only the first element's value spec is read. The result
            // is tuple[X, ...], with Ellipsis as the second parameter.
            Ref field = Ref::steal(PySequence_GetItem(t->elements.get(), 0));
            if (!field) {
                return error;
            }
            Ref spec = getattr(field.get(), "value");
            if (!spec) {
                return error;
            }
            Ref a = getattr(spec.get(), "annotation");
            if (!a) {
                return error;
            }
            return subscript_pair(import_attr<"builtins", "tuple">(), a.get(), Py_Ellipsis);
        }
        case Tag::Union:
            // Candidates are specs themselves, so no `via` is used. Candidates of int and str give
            // typing.Union[int, str]; typing.Union merges duplicates and returns a single
            // candidate bare.
            return subscript_tuple(import_attr<"typing", "Union">(),
                                   annotations_of(e.kind.get<UnionKind>()->candidates.get(), nullptr));
        case Tag::Object: {
            const ObjectKind *o = e.kind.get<ObjectKind>();
            // When a forward reference is held, its as_annotation() result becomes the annotation,
            // whatever value_type holds.
            if (o->forward_ref) {
                return Ref::steal(PyObject_CallMethod(o->forward_ref.get(), "as_annotation", nullptr));
            }
            // Without a forward reference, an Object must carry a value_type. Its absence is
            // treated as an internal fault rather than as a Python error.
            if (!e.value_type) {
                panic("resolved Object has a value_type");
            }
            return Ref::borrow(e.value_type.get());
        }
        case Tag::Type: {
            const TypeKind *t = e.kind.get<TypeKind>();
            // A forward reference takes the place of the class when there is one; otherwise the
            // stored type `t` is used. Either way the result has the form type[C].
            Ref arg = t->forward_ref
                          ? Ref::steal(PyObject_CallMethod(t->forward_ref.get(), "as_annotation", nullptr))
                          : Ref::borrow(t->t.get());
            if (!arg) {
                return error;
            }
            return subscript(import_attr<"builtins", "type">(), arg.get());
        }
        case Tag::Dict: {
            Ref any = import_attr<"typing", "Any">();
            if (!any) {
                return error;
            }
            PyObject *str_type = reinterpret_cast<PyObject *>(&PyUnicode_Type);
            // A Dict is always annotated as dict[str, typing.Any], whatever its schema says.
            return subscript_pair(import_attr<"builtins", "dict">(), str_type, any.get());
        }
        case Tag::Callable: {
            const CallableKind *c = e.kind.get<CallableKind>();
            // A functor is annotated as its own class, which is held in value_type.
            if (c->is_functor) {
                if (!e.value_type) {
                    panic("Functor has a value_type");
                }
                return Ref::borrow(e.value_type.get());
            }
            const Py_ssize_t n_kw = PyObject_Length(c->kw.get());
            if (n_kw < 0) {
                return error;
            }
            // Any keyword parameter makes the parameter list an Ellipsis, as in Callable[..., R].
            // Otherwise the positional arguments' annotations form the list, for example
            // Callable[[int, str], R].
            Ref params = n_kw != 0 ? Ref::borrow(Py_Ellipsis) : annotations_of(c->args.get(), nullptr);
            if (!params) {
                return error;
            }
            // With no returns spec the return type is None. A returns spec that has no annotation
            // gives typing.Any.
            Ref ret = c->returns ? any_if_no_annotation(getattr(c->returns.get(), "annotation")) : none();
            if (!ret) {
                return error;
            }
            return subscript_pair(import_attr<"typing", "Callable">(), params.get(), ret.get());
        }
    }
    // Every handled tag returns above, so only a tag value outside the switch reaches this line.
    panic("unknown spec kind");
}

}  // namespace

Ref forward_refs(SpecEngine &e)
{
    const bridge::TypingBridge &br = bridge::get();
    // Children answer through Python getters, which the interpreter's depth
    // counter does not see: a spec that holds itself would exhaust the stack.
    RecursionGuard depth(" while collecting forward references");
    // A failed guard ends the collection with an error instead of recursing any deeper.
    if (depth.failed()) {
        return error;
    }
    switch (e.tag()) {
        case Tag::Bool:
        case Tag::Str:
        case Tag::Number:
        case Tag::Enum:
        case Tag::Any:
            // Leaf kinds never hold references, so they share the bridge's empty frozenset instead
            // of building a new set.
            return Ref::borrow(br.empty_frozenset);
        case Tag::List:
            // The element spec's own forward_refs object is returned as the getattr gives it.
            return getattr(e.kind.get<ListKind>()->element_spec.get(), "forward_refs");
        case Tag::Tuple: {
            Ref set = new_set();
            if (!set) {
                return error;
            }
            if (failed(update_from_each(set.get(), e.kind.get<TupleKind>()->elements.get(), "value"))) {
                return error;
            }
            return set;
        }
        case Tag::Union: {
            Ref set = new_set();
            if (!set) {
                return error;
            }
            if (failed(update_from_each(set.get(), e.kind.get<UnionKind>()->candidates.get(), nullptr))) {
                return error;
            }
            return set;
        }
        case Tag::Object:
        case Tag::Type: {
            // Object and Type share this branch, and each holds an optional forward_ref. The set
            // holds that reference object itself.
            PyObject *ref = e.tag() == Tag::Object ? e.kind.get<ObjectKind>()->forward_ref.get()
                                                   : e.kind.get<TypeKind>()->forward_ref.get();
            if (ref == nullptr) {
                return Ref::borrow(br.empty_frozenset);
            }
            Ref set = new_set();
            if (!set) {
                return error;
            }
            if (PySet_Add(set.get(), ref) < 0) {
                return error;
            }
            return set;
        }
        case Tag::Dict: {
            Ref set = new_set();
            if (!set) {
                return error;
            }
            if (!set) {
                return error;
            }
            // A dict with no schema, or with a schema of None, holds no references and yields an
            // empty mutable set.
            PyObject *schema = e.kind.get<DictKind>()->schema.get();
            if (schema != nullptr && schema != Py_None) {
                Ref fields = getattr(schema, "fields");
                if (!fields) {
                    return error;
                }
                // fields.values() yields field objects whose `value` attribute is the spec. For
                // example, a schema with a field `a` that holds a forward reference X, and a field
                // `b` of type int, contributes only X.
                Ref values = Ref::steal(PyObject_CallMethod(fields.get(), "values", nullptr));
                if (!values || failed(update_from_each(set.get(), values.get(), "value"))) {
                    return error;
                }
            }
            return set;
        }
        case Tag::Callable: {
            const CallableKind *c = e.kind.get<CallableKind>();
            Ref set = new_set();
            if (!set) {
                return error;
            }
            if (failed(update_from_each(set.get(), c->args.get(), nullptr))) {
                return error;
            }
            // Each kw item is indexed as a sequence, and only its item 1, the spec, is merged.
            Status walked = for_each_item(c->kw.get(), [&](PyObject *pair) -> Status {
                Ref spec = Ref::steal(PySequence_GetItem(pair, 1));
                if (!spec) {
                    return error;
                }
                return update_from(set.get(), spec.get(), nullptr);
            });
            if (failed(walked)) {
                return error;
            }
            // returns is optional; when it is absent, only the arguments contribute.
            if (c->returns && failed(update_from(set.get(), c->returns.get(), nullptr))) {
                return error;
            }
            return set;
        }
    }
    panic("unknown spec kind");
}

namespace {

// Whether every candidate of a Union can be read in place and holds no
// forward reference by construction (`base::plain_native_engine`): their
// `forward_refs` are then all empty, and reading them would run no Python
// code.
bool candidates_without_refs(const SpecEngine &e) noexcept
{
    // Only an exact list is scanned in place. Any other container returns false, which sends the
    // caller to the full forward_refs path.
    PyObject *candidates = e.kind.get<UnionKind>()->candidates.get();
    if (!PyList_CheckExact(candidates)) {
        return false;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(candidates); ++i) {
        // A null from plain_native_engine means this candidate is not such a spec, so its
        // references would have to be asked for through Python.
        if (base::plain_native_engine(PyList_GET_ITEM(candidates, i)) == nullptr) {
            return false;
        }
    }
    return true;
}

// The spec's forward references when it has any; an empty Ref when it has
// none, by construction or by its (empty) set.
Maybe<Ref> named_refs(SpecEngine &e)
{
    // This is a shortcut: leaf kinds, and unions whose candidates are all plain native specs,
    // cannot hold references. For them no set is built and no Python code runs.
    if (is_leaf_kind(e.tag()) || (e.tag() == Tag::Union && candidates_without_refs(e))) {
        return Ref();
    }
    Ref refs = forward_refs(e);
    if (!refs) {
        return error;
    }
    const Py_ssize_t n = PyObject_Length(refs.get());
    if (n < 0) {
        return error;
    }
    // An empty set is reported as an empty Ref, so callers only need to test the Ref.
    return n > 0 ? std::move(refs) : Ref();
}

}  // namespace

Maybe<bool> has_forward_refs(SpecEngine &e)
{
    Maybe<Ref> refs = named_refs(e);
    if (!refs) {
        return error;
    }
    // The result is true exactly when named_refs found a non-empty set.
    return bool(*refs);
}

Maybe<bool> type_resolved(SpecEngine &e)
{
    Maybe<Ref> refs = named_refs(e);
    if (!refs) {
        return error;
    }
    // With no references there is nothing left to resolve, so the type counts as resolved.
    if (!*refs) {
        return true;
    }
    Ref it = Ref::steal(PyObject_GetIter(refs->get()));
    if (!it) {
        return error;
    }
    // Each reference's `resolved` attribute is tested for truth. The first false result or failure
    // ends the walk and is returned as is; for example, references X (resolved) and Y (not
    // resolved) give false.
    while (Ref ref = Ref::steal(PyIter_Next(it.get()))) {
        const Maybe<bool> resolved = truth_attr<"resolved">(ref.get());
        if (!resolved || !*resolved) {
            return resolved;
        }
    }
    // This is the same end-of-iteration check as in for_each_item: a null with an error pending is
    // a failure.
    return PyErr_Occurred() ? Maybe<bool>(error) : Maybe<bool>(true);
}

Maybe<Ref> value_type_obj(SpecEngine &e)
{
    switch (e.tag()) {
        case Tag::Union: {
            // A union with no value_type reports an empty Ref.
            if (!e.value_type) {
                return Ref();
            }
            Maybe<Ref> refs = named_refs(e);
            if (!refs) {
                return error;
            }
            // Without references, the stored value_type stands. With references, it is rebuilt
            // from each candidate's current value_type.
            if (!*refs) {
                return Ref::borrow(e.value_type.get());
            }
            Ref set = new_set();
            if (!set) {
                return error;
            }
            Status walked =
                for_each_item(e.kind.get<UnionKind>()->candidates.get(), [&](PyObject *c) -> Status {
                    Ref vt = attr<"value_type">(c);
                    if (!vt) {
                        return error;
                    }
                    // A candidate's value_type may itself be a tuple of types; it is flattened
                    // into the set.
                    if (PyTuple_Check(vt.get())) {
                        return helpers::set_update(set.get(), vt.get());
                    }
                    return check(PySet_Add(set.get(), vt.get()));
                });
            if (failed(walked)) {
                return error;
            }
            Ref tuple_type = import_attr<"builtins", "tuple">();
            if (!tuple_type) {
                return error;
            }
            // Converting the set to a tuple keeps each type once. The tuple's order follows set
            // iteration, not the order of the candidates.
            Ref types = Ref::steal(PyObject_CallOneArg(tuple_type.get(), set.get()));
            if (!types) {
                return error;
            }
            return types;
        }
        case Tag::Object: {
            const ObjectKind *o = e.kind.get<ObjectKind>();
            if (o->forward_ref) {
                // When a forward reference is held, its `cls` attribute is read on each call and
                // stands in for value_type.
                Ref cls = attr<"cls">(o->forward_ref.get());
                if (!cls) {
                    return error;
                }
                return cls;
            }
            if (!e.value_type) {
                panic("resolved Object has a value_type");
            }
            return Ref::borrow(e.value_type.get());
        }
        default:
            // Every other kind returns its value_type as stored.
            return Ref::borrow(e.value_type.get());
    }
}

Ref annotation(SpecEngine &e)
{
    // Any returns its stored annotation directly, before the recursion guard and without the
    // Optional wrapping.
    if (e.tag() == Tag::Any) {
        return Ref::borrow(e.kind.get<AnyKind>()->annotation.get());
    }
    // Building child annotations reads Python attributes, and those reads can lead back into this
    // function, hence the guard.
    RecursionGuard depth(" while building an annotation");
    if (depth.failed()) {
        return error;
    }
    Ref a = annotate_type(e);
    if (!a) {
        return error;
    }
    if (!e.is_noneable) {
        return a;
    }
    const Maybe<bool> missing = bridge::is_missing(a.get());
    if (!missing) {
        return error;
    }
    // The missing marker is never wrapped, so Optional never receives it.
    if (*missing) {
        return a;
    }
    // For example, a noneable int spec gives typing.Optional[int].
    return subscript(import_attr<"typing", "Optional">(), a.get());
}

}  // namespace norv::typing::engine
