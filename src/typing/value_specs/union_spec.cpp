// Union: a value that one of two or more candidate specs accepts.
#include <optional>
#include <vector>

#include "core/names.hpp"
#include "core/once.hpp"
#include "core/recursion.hpp"
#include "typing/bridge/typing_bridge.hpp"
#include "typing/value_specs/services.hpp"
#include "typing/value_specs/class_kit.hpp"
#include "typing/value_specs/classes.hpp"
#include "typing/value_specs/helpers.hpp"

namespace norv::typing::classes {

namespace {

using namespace class_kit;

// Refuses the first (class, value type) shared by several candidates.
Status check_same_kind(PyObject *groups)
{
    PyObject *key = nullptr, *members = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(groups, &pos, &key, &members)) {
        // Every value in `groups` is a list that `union_new` created, and dict order is insertion
        // order, so the first group with more than one member is reported. For example, two
        // candidates of the same spec class with value type int give a count of 2.
        const Py_ssize_t count = PyList_GET_SIZE(members);
        if (count > 1) {
            return raise_format(PyExc_ValueError, "Found %zd value specs of the same type %S.", count, key);
        }
    }
    return Status::ok;
}

}  // namespace

// Builds a Union engine in these steps. `candidates` must be a list or tuple of at least 2 items;
// any other object, or a shorter sequence, raises ValueError. Each item is converted to a spec
// through `from_annotation`. The specs are grouped by (spec class, `_value_type`) so that
// duplicates are refused. Their value types are then merged into the union's value type, and a
// type map is built. The union is noneable when asked to be or when any candidate is.
Maybe<std::unique_ptr<SpecEngine>> union_new(PyObject *candidates, PyObject *default_value,
                                             PyObject *default_factory, bool is_noneable, bool frozen,
                                             std::uint8_t strict)
{
    Py_ssize_t n = -1;
    if (PyList_Check(candidates) || PyTuple_Check(candidates)) {
        n = PyObject_Length(candidates);
        if (n < 0) {
            return error;
        }
    }
    if (n < 2) {
        return raise_format(PyExc_ValueError,
                            "Argument 'candidates' must be a list of at least 2 elements. Encountered %S.",
                            candidates);
    }
    // `converted` becomes the UnionKind's candidate list, so the specs it holds are the ones
    // applied later.
    Ref converted = Ref::steal(PyList_New(0));
    Ref it = converted ? Ref::steal(PyObject_GetIter(candidates)) : Ref();
    if (!it) {
        return error;
    }
    // PyIter_Next returns null both at the end and on error; the PyErr_Occurred check after the
    // loop tells the two apart.
    while (Ref x = Ref::steal(PyIter_Next(it.get()))) {
        Ref spec = helpers::from_annotation(x.get());
        if (!spec || PyList_Append(converted.get(), spec.get()) < 0) {
            return error;
        }
    }
    if (PyErr_Occurred()) {
        return error;
    }
    // A snapshot for the passes below: attribute reads run Python code.
    Ref specs = Ref::steal(PySequence_Tuple(converted.get()));
    Ref groups = specs ? Ref::steal(PyDict_New()) : Ref();
    if (!groups) {
        return error;
    }
    bool any_noneable = false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(specs.get()); ++i) {
        PyObject *c = PyTuple_GET_ITEM(specs.get(), i);
        Maybe<bool> noneable = truth_attr<"is_noneable">(c);
        if (!noneable) {
            return error;
        }
        any_noneable = any_noneable || *noneable;
        Ref vt = getattr(c, "_value_type");
        // The key is `(type(c), value type)`. An unhashable value type makes the dict lookup fail,
        // and that error is returned.
        Ref key =
            vt ? Ref::steal(PyTuple_Pack(2, reinterpret_cast<PyObject *>(Py_TYPE(c)), vt.get())) : Ref();
        if (!key) {
            return error;
        }
        PyObject *members = nullptr;
        const int found = PyDict_GetItemRef(groups.get(), key.get(), &members);
        if (found < 0) {
            return error;
        }
        // PyDict_GetItemRef hands back a new reference or null, so `held` owns the list in both
        // cases. A fresh list is stored on the first sighting of a key.
        Ref held = Ref::steal(members);
        if (!found) {
            held = Ref::steal(PyList_New(0));
            if (!held || PyDict_SetItem(groups.get(), key.get(), held.get()) < 0) {
                return error;
            }
        }
        if (PyList_Append(held.get(), c) < 0) {
            return error;
        }
    }
    if (failed(check_same_kind(groups.get()))) {
        return error;
    }
    Ref types = Ref::steal(PySet_New(nullptr));
    if (!types) {
        return error;
    }
    bool no_value_type = false;
    // Value types are read again in a second pass. A tuple value type is merged element by
    // element: candidates with `(int, float)` and `str` give the set {int, float, str}. The order
    // of the resulting tuple follows set iteration.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(specs.get()); ++i) {
        Ref vt = getattr(PyTuple_GET_ITEM(specs.get(), i), "_value_type");
        if (!vt) {
            return error;
        }
        // A single candidate without a value type leaves the whole union without one, and the
        // builder then receives a null value type.
        if (vt.get() == Py_None) {
            no_value_type = true;
        }
        else if (PyTuple_Check(vt.get())) {
            if (failed(helpers::set_update(types.get(), vt.get()))) {
                return error;
            }
        }
        else if (PySet_Add(types.get(), vt.get()) < 0) {
            return error;
        }
    }
    Ref value_type;
    if (!no_value_type) {
        value_type = Ref::steal(PySequence_Tuple(types.get()));
        if (!value_type) {
            return error;
        }
    }
    Maybe<Ref> type_map = helpers::build_candidate_type_map(converted.get(), no_value_type);
    if (!type_map) {
        return error;
    }
    Ref members;
    // The frozen set of members is kept only when the merged tuple passes `is_plain_value_type`;
    // otherwise `members` stays empty.
    if (value_type && is_plain_value_type(value_type.get())) {
        members = Ref::steal(PyFrozenSet_New(value_type.get()));
        if (!members) {
            return error;
        }
    }
    return engine::build_base(
        value_type.get(), UnionKind{std::move(converted), std::move(*type_map), std::move(members)},
        default_value, default_factory, nullptr, is_noneable || any_noneable, frozen, strict);
}

namespace {

// The type map as a dict: borrowed from the payload, which the caller's
// shared access keeps alive. NULL with the cast error set.
PyObject *map_dict(PyObject *map)
{
    if (!PyDict_Check(map)) {
        (void)raise_not_instance(map, "dict");
        return nullptr;
    }
    return map;
}

// The candidate the map names for `value`'s exact type, or an empty Ref.
Maybe<Ref> lookup(PyObject *map, PyObject *value)
{
    // Looks up the value's exact class and does not walk its bases. A bool is looked up under bool
    // only, so a map keyed by int gives an empty Ref for True.
    PyObject *dict = map_dict(map);
    if (dict == nullptr) {
        return error;
    }
    PyObject *found = nullptr;
    if (PyDict_GetItemRef(dict, reinterpret_cast<PyObject *>(Py_TYPE(value)), &found) < 0) {
        return error;
    }
    return Ref::steal(found);
}

}  // namespace

Ref candidate_value_type(PyObject *c)
{
    // Objects that are not native specs are read through their Python `value_type` attribute. For
    // native specs a missing value type becomes None, which is the marker the apply passes test
    // for.
    if (!base::is_spec(c)) {
        return attr<"value_type">(c);
    }
    base::NativeRead read(c);
    if (read.failed()) {
        return error;
    }
    Maybe<Ref> t = engine::value_type_obj(read.engine());
    if (!t) {
        return error;
    }
    return *t ? std::move(*t) : none();
}

// Returns the value itself, unchanged, only when `spec_object` is a native union with a type map,
// the map names a candidate for the value's exact type, and that candidate is an exact leaf. Every
// other case gives an empty Ref so that the caller takes the full apply path.
Maybe<Ref> union_fast_path(PyObject *spec_object, PyObject *value)
{
    if (!base::is_spec(spec_object)) {
        return Ref();
    }
    Ref map;
    {
        base::NativeRead read(spec_object);
        if (read.failed()) {
            return error;
        }
        const UnionKind *u = read.engine().kind.get<UnionKind>();
        if (u == nullptr || !u->type_map) {
            return Ref();
        }
        // The map is held by its own reference taken inside the read scope, so the lookup, which
        // may run hashing code, runs after the read ends.
        map = Ref::borrow(u->type_map.get());
    }
    Maybe<Ref> c = lookup(map.get(), value);
    if (!c || !*c) {
        return c;
    }
    Maybe<Ref> t = funnel::exact_leaf_type(c->get());
    if (!t) {
        return error;
    }
    return *t ? Ref::borrow(value) : Ref();
}

namespace {

// c.apply(value, allow_partial=..., child_transform=..., root_path=..., inplace=...)
class CandidateCall {
public:
    // Stores borrowed pointers and flags for the length of one apply call. `child_transform` and
    // `root_path` may be null and are then passed as None.
    CandidateCall(bool allow_partial, PyObject *child_transform, PyObject *root_path, bool inplace)
        : allow_partial_(allow_partial),
          child_transform_(child_transform),
          root_path_(root_path),
          inplace_(inplace)
    {
    }

    // A final native candidate is applied without the method call; what it
    // rejects with an exception in `discards` may come back with nothing built
    // (`engine::Applied::discarded`).
    engine::Applied operator()(PyObject *c, PyObject *value,
                               engine::Discards discards = engine::Discards::None) const
    {
        if (base::is_final_native(c)) {
            return base::apply_native(c, value, allow_partial_, child_transform_, root_path_, inplace_,
                                      discards);
        }
        // `c` is the receiver and `value` the one positional argument, so the count is 2. The four
        // entries after them are keyword values in the same order as the keyword names.
        PyObject *args[] = {c,
                            value,
                            py_bool(allow_partial_),
                            none_if_null(child_transform_),
                            none_if_null(root_path_),
                            py_bool(inplace_)};
        return Ref::steal(
            PyObject_VectorcallMethod(interned<"apply">(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                      kwnames<"allow_partial", "child_transform", "root_path", "inplace">()));
    }

private:
    bool allow_partial_;
    PyObject *child_transform_;
    PyObject *root_path_;
    bool inplace_;
};

// Whether isinstance(value, t) holds, where that runs no Python code: a
// builtin scalar or container reports its own class as `__class__`, and a
// plain value type has no instance hook. No answer otherwise.
std::optional<bool> plain_isinstance(PyObject *value, PyObject *t) noexcept
{
    // For example, value 3 with `t` = int gives true. A value that is not a fast type, or a `t`
    // that is not plain, gives no answer.
    if (!bridge::is_any_fast_type(value, true) || !is_plain_value_type(t)) {
        return std::nullopt;
    }
    return is_subtype_of(Py_TYPE(value), t);
}

// The first pass read in place: when every candidate is a final native spec
// holding no forward reference (so the union is resolved, and reading the
// value types runs no Python code) and each class test the pass makes runs
// none either, nothing can change the list before the chosen candidate runs,
// and the passes need no snapshot. The candidate the first pass picks
// (borrowed from the list), or nullptr where the general passes decide.
PyObject *first_typed_in_place(const UnionKind &u, PyObject *value) noexcept
{
    // Bounds the stack array. A list that is not exactly a list, or that has more than 16 items,
    // falls back to the general passes.
    constexpr Py_ssize_t MAX_CANDIDATES = 16;
    PyObject *candidates = u.candidates.get();
    if (!PyList_CheckExact(candidates) || PyList_GET_SIZE(candidates) > MAX_CANDIDATES) {
        return nullptr;
    }
    PyObject *types[MAX_CANDIDATES];
    const Py_ssize_t n = PyList_GET_SIZE(candidates);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *c = PyList_GET_ITEM(candidates, i);
        const SpecEngine *ce = base::plain_native_engine(c);
        if (ce == nullptr) {
            // One candidate that is not a plain native engine makes the whole list go to the
            // general passes.
            return nullptr;
        }
        types[i] = ce->value_type.get();
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (types[i] == nullptr) {
            continue;
        }
        // Candidates are tested in list order and the first fit wins: with candidates [Str, Int]
        // and value 5, str fails, int fits, and the Int candidate is returned. A test that gives
        // no answer stops the scan, so that a later candidate is not chosen over an earlier one
        // whose test could not be made here.
        const std::optional<bool> fits = plain_isinstance(value, types[i]);
        if (!fits) {
            return nullptr;
        }
        if (*fits) {
            return PyList_GET_ITEM(candidates, i);
        }
    }
    return nullptr;
}

}  // namespace

// Chooses a candidate in this order: an exact-type hit in the type map; the in-place typed pass;
// if the type is not resolved, the value returned untouched; an isinstance pass over a snapshot;
// candidates without a value type and then typed ones, with TypeError meaning "try the next"; and
// finally a TypeError that names the union.
Ref union_apply_kind(SpecEngine &e, PyObject *value, bool allow_partial, PyObject *child_transform,
                     engine::PathText &path, bool inplace)
{
    const UnionKind *u = e.kind.get<UnionKind>();
    const CandidateCall apply(allow_partial, child_transform, path.root_path(), inplace);
    if (u->type_map) {
        Ref map = Ref::borrow(u->type_map.get());
        Maybe<Ref> found = lookup(map.get(), value);
        if (!found) {
            return error;
        }
        // A mapped exact-leaf candidate returns the value as is. For an object candidate,
        // `object_accept` is tried first, and an empty answer falls through to applying the
        // candidate normally.
        if (Ref c = std::move(*found)) {
            Maybe<Ref> t = funnel::exact_leaf_type(c.get());
            if (!t) {
                return error;
            }
            if (*t) {
                return Ref::borrow(value);
            }
            Maybe<Ref> cls = funnel::is_object_candidate(c.get());
            if (!cls) {
                return error;
            }
            if (*cls) {
                Maybe<Ref> accepted = object_accept(cls->get(), value, allow_partial);
                if (!accepted) {
                    return error;
                }
                if (*accepted) {
                    return std::move(*accepted);
                }
            }
            return apply(c.get(), value);
        }
    }
    if (PyObject *c = first_typed_in_place(*u, value)) {
        Ref held = Ref::borrow(c);
        return apply(held.get(), value);
    }
    const Maybe<bool> resolved = engine::type_resolved(e);
    if (!resolved) {
        return error;
    }
    // When `engine::type_resolved` reports false, the value passes through without any candidate
    // being tried.
    if (!*resolved) {
        return Ref::borrow(value);
    }
    // A snapshot: candidates' code may change the list while they run.
    Ref candidates = Ref::steal(PySequence_Tuple(u->candidates.get()));
    if (!candidates) {
        return error;
    }
    // Held natively, not in a tuple: a host candidate's `value_type` runs
    // code that could reach a half-filled tuple through the collector.
    const Py_ssize_t n = PyTuple_GET_SIZE(candidates.get());
    std::vector<Ref> types;
    types.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref t = candidate_value_type(PyTuple_GET_ITEM(candidates.get(), i));
        if (!t) {
            return error;
        }
        types.push_back(std::move(t));
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *t = types[static_cast<std::size_t>(i)].get();
        if (t == Py_None) {
            continue;
        }
        // `is_instance` may run Python code. The first candidate, in snapshot order, whose value
        // type fits is applied, and its outcome, error included, is returned without trying any
        // others.
        const Maybe<bool> fits = is_instance(value, t);
        if (!fits) {
            return error;
        }
        if (*fits) {
            return apply(PyTuple_GET_ITEM(candidates.get(), i), value);
        }
    }
    // Without a value type first, then the rest; a TypeError means "not this one".
    for (const bool typed : {false, true}) {
        for (Py_ssize_t i = 0; i < n; ++i) {
            if ((types[static_cast<std::size_t>(i)].get() != Py_None) != typed) {
                continue;
            }
            engine::Applied r =
                apply(PyTuple_GET_ITEM(candidates.get(), i), value, engine::Discards::TypeError);
            if (r) {
                return r;
            }
            // `discarded` means the native path already dropped the TypeError. Otherwise a pending
            // TypeError is cleared, and any other exception ends the search as an error.
            if (!r.discarded() && failed(discard_error_of({PyExc_TypeError}))) {
                return error;
            }
        }
    }
    Ref text = engine::repr(e);
    if (!text) {
        return error;
    }
    return raise_format(PyExc_TypeError, "%R does not match any candidate of %U.", value, text.get());
}

namespace {

TypeCell UNION_TYPE;

const Signature UNION_SIG{"Union.__new__",
                          {arg("candidates"), opt("default"), opt("default_factory"), opt("is_noneable"),
                           opt("frozen"), opt("strict")}};

PyObject *union_tp_new(PyTypeObject *cls, PyObject *args, PyObject *kwargs)
{
    // Same binding layout as Type: position 0 is `candidates`, 1 is default, 2 is default_factory,
    // and 3 to 5 are the flags.
    return guard([&]() -> Ref {
        Bound b;
        if (failed(UNION_SIG.bind_tuple(args, kwargs, b))) {
            return error;
        }
        Ref d = frame::default_arg(b, 1);
        Maybe<Flags> f = flags(b, 3, 4, 5);
        if (!f) {
            return error;
        }
        return base::wrap(cls,
                          union_new(b[0], d.get(), b.null_if_none(2), f->noneable, f->frozen, f->strict));
    });
}

const Signature UNION_FROM_JSON_SIG{
    "Union.from_json", {arg("json_value")}, {.var_kwargs = true, .method = true}};

Ref union_from_json(PyObject *, FastArgs a)
{
    Bound b;
    if (failed(UNION_FROM_JSON_SIG.bind(a, b))) {
        return error;
    }
    Maybe<frame::JsonCommon> c = frame::read_json_common(b[0], b.varkw.get());
    if (!c) {
        return error;
    }
    Ref candidates =
        required_json_field(b[0], "candidates", b.varkw.get(), "Union json missing 'candidates'.");
    if (!candidates) {
        return error;
    }
    return base::wrap(union_type(), union_new(candidates.get(), c->default_value.get(), nullptr,
                                              c->is_noneable, c->frozen, c->strict));
}

const Signature UNION_TYPE_ARGS_SIG{"Union.with_type_args", {arg("type_args")}, {.method = true}};

// None entries are dropped and make the result noneable. `Union[int, None]` leaves [int], which
// converts directly through `from_annotation` and then gets `.noneable()`. `Union[int, str, None]`
// builds `Union([int, str])` and makes that noneable. The minimum of 2 is counted before None is
// dropped.
Ref union_with_type_args(FastArgs a)
{
    Bound b;
    if (failed(UNION_TYPE_ARGS_SIG.bind(a, b))) {
        return error;
    }
    Ref args = helpers::as_type_args(b[0]);
    if (!args) {
        return error;
    }
    if (PyTuple_GET_SIZE(args.get()) < 2) {
        return raise_format(PyExc_TypeError,
                            "`nv.typing.Union` requires at least 2 type arguments. Encountered: %S.", b[0]);
    }
    Ref rest = Ref::steal(PyList_New(0));
    if (!rest) {
        return error;
    }
    bool had_none = false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args.get()); ++i) {
        PyObject *x = PyTuple_GET_ITEM(args.get(), i);
        if (x == Py_None) {
            had_none = true;
        }
        else if (PyList_Append(rest.get(), x) < 0) {
            return error;
        }
    }
    Ref spec;
    // With one entry left, no Union is built, because `union_new` refuses fewer than 2 candidates.
    if (PyList_GET_SIZE(rest.get()) == 1) {
        spec = helpers::from_annotation(PyList_GET_ITEM(rest.get(), 0));
    }
    else {
        Ref d = helpers::missing_default();
        spec = base::wrap(union_type(), union_new(rest.get(), d.get(), nullptr, false, false, STRICT_UNSET));
    }
    if (!spec || !had_none) {
        return spec;
    }
    return Ref::steal(PyObject_CallMethodNoArgs(spec.get(), interned<"noneable">()));
}

Ref union_with_type_args_method(PyObject *, FastArgs a)
{
    return union_with_type_args(a);
}

Ref union_class_getitem(PyObject *, FastArgs a)
{
    Ref spec = union_with_type_args(a);
    if (!spec) {
        return error;
    }
    return helpers::generic_getitem_result(spec.get());
}

Ref call_method(PyObject *o, const char *name, PyObject *arg)
{
    // The method name is made into a new string on every call.
    Ref n = new_str(name);
    return n ? Ref::steal(PyObject_CallMethodOneArg(o, n.get(), arg)) : Ref();
}

// The answer of dest.is_compatible(c), which must be a bool.
Maybe<bool> compatible(PyObject *dest, PyObject *c)
{
    Ref r = call_method(dest, "is_compatible", c);
    if (!r) {
        return error;
    }
    // `strict_bool` decides what counts as a valid answer; a result it rejects is reported as an
    // error.
    return bridge::strict_bool(r.get());
}

const Signature GET_CANDIDATE_SIG{"get_candidate", {arg("dest_spec")}, {.method = true}};

// Searches in two passes over a snapshot. The first pass considers only candidates of exactly the
// same class as `dest`. The second considers every candidate: nested Unions, found by isinstance,
// are asked through their own `get_candidate` and their first non-None answer is returned, while
// other candidates are asked `is_compatible`. Same-class candidates are asked again in the second
// pass.
Ref union_get_candidate(PyObject *self, FastArgs a)
{
    Bound b;
    if (failed(GET_CANDIDATE_SIG.bind(a, b))) {
        return error;
    }
    PyObject *dest = b[0];
    // Nested unions are searched through their Python methods.
    RecursionGuard depth(" while looking up a union candidate");
    if (depth.failed()) {
        return error;
    }
    // The candidate tuple is copied while self is being read and the read is released before any
    // Python method is called.
    Ref candidates;
    {
        base::SelfRead r(self);
        if (r.failed()) {
            return error;
        }
        candidates = Ref::steal(PySequence_Tuple(r.engine().kind.get<UnionKind>()->candidates.get()));
    }
    if (!candidates) {
        return error;
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(candidates.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *c = PyTuple_GET_ITEM(candidates.get(), i);
        if (Py_TYPE(c) != Py_TYPE(dest)) {
            continue;
        }
        const Maybe<bool> ok = compatible(dest, c);
        if (!ok) {
            return error;
        }
        if (*ok) {
            return Ref::borrow(c);
        }
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *c = PyTuple_GET_ITEM(candidates.get(), i);
        const int nested = PyObject_TypeCheck(c, union_type());
        if (nested) {
            Ref r = call_method(c, "get_candidate", dest);
            if (!r) {
                return error;
            }
            if (r.get() != Py_None) {
                return r;
            }
            continue;
        }
        const Maybe<bool> ok = compatible(dest, c);
        if (!ok) {
            return error;
        }
        if (*ok) {
            return Ref::borrow(c);
        }
    }
    return none();
}

Ref get_candidates(SpecEngine &e)
{
    // Returns the live candidate list and not a copy; this is why the apply and lookup paths take
    // snapshots before running candidate code.
    return Ref::borrow(e.kind.get<UnionKind>()->candidates.get());
}

Ref get_type_map(SpecEngine &e)
{
    // None when the union was built without a type map.
    return none_if_null(e.kind.get<UnionKind>()->type_map);
}

PyMethodDef UNION_METHODS[] = {
    NORV_SPEC_APPLY_METHOD,
    NORV_SPEC_COPY_METHODS,
    method<union_from_json>("from_json", "from_json($cls, json_value, **kwargs)\n--\n\n", METH_CLASS),
    method<union_with_type_args_method>("with_type_args", "with_type_args($cls, type_args)\n--\n\n",
                                        METH_CLASS),
    method<union_class_getitem>("__class_getitem__", "__class_getitem__($cls, type_args)\n--\n\n",
                                METH_CLASS),
    method<union_get_candidate>("get_candidate",
                                "get_candidate($self, dest_spec)\n--\n\n"
                                "The first candidate compatible with `dest_spec`, or None."),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef UNION_GETSET[] = {
    {"skip_user_transform", frame::skip_user_transform, nullptr, nullptr, nullptr},
    {"candidates", kind_getter<get_candidates>, nullptr, nullptr, nullptr},
    {"_candidate_type_map", kind_getter<get_type_map>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

NORV_SPEC_CLASS_SPEC(UNION, "Union",
                     "Union(candidates, default=..., default_factory=None, is_noneable=False, frozen=False, "
                     "strict=None)\n--\n\nValue spec accepting a value that one of its candidates accepts.",
                     union_tp_new, UNION_METHODS, UNION_GETSET, 0)

}  // namespace

PyTypeObject *union_type()
{
    // `from_json` and `with_type_args` always wrap into this class, regardless of the class they
    // are called on.
    return make(UNION_TYPE, &UNION_SPEC);
}

}  // namespace norv::typing::classes
