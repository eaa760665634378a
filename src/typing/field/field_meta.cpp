#include "typing/field/field_meta.hpp"

#include "core/names.hpp"
#include "core/none.hpp"
#include "typing/bridge/typing_bridge.hpp"
#include "typing/field/field.hpp"
#include "typing/value_specs/base.hpp"
#include "typing/value_specs/classes.hpp"
#include "typing/value_specs/helpers.hpp"

namespace norv::typing {

int FieldMeta::traverse(visitproc visit, void *arg) const
{
    for (const Ref &r : exact) {
        Py_VISIT(r.get());
    }
    for (const auto &[t, spec] : checked) {
        Py_VISIT(t.get());
        Py_VISIT(spec.get());
    }
    for (const Ref &r : subclass) {
        Py_VISIT(r.get());
    }
    Py_VISIT(key.get());
    Py_VISIT(value_spec.get());
    return 0;
}

namespace {

PyObject *as_obj(PyTypeObject *t) noexcept
{
    return reinterpret_cast<PyObject *>(t);
}

// Reads a native spec's engine under a shared access; a spec being written
// is an internal fault. Answers whether `fn` ran (the spec is native).
template <class F>
Maybe<bool> with_engine(PyObject *spec, F &&fn)
{
    if (!base::is_spec(spec)) {
        return false;
    }
    base::NativeRead read(spec);
    if (read.failed()) {
        return error;
    }
    fn(read.engine());
    return true;
}

bool is_proven_scalar_type(PyObject *t) noexcept
{
    return t == as_obj(&PyLong_Type) || t == as_obj(&PyUnicode_Type) || t == as_obj(&PyFloat_Type) ||
           t == as_obj(&PyBool_Type) || t == as_obj(&PyBytes_Type) || t == as_obj(Py_TYPE(Py_None));
}

// What the funnel and the union dispatch prove of a value's class holds only
// of a class: a value type that is a forward reference by name, an `X | Y`
// or a generic alias proves nothing, and the field defers such a value.
Ref class_only(Ref t) noexcept
{
    return t && PyType_Check(t.get()) ? std::move(t) : Ref();
}

// A native spec answers from its engine (true), with `out` set when its leaf
// shortcut is `kind` (left empty otherwise); false for any other object.
Maybe<bool> native_leaf_type(PyObject *spec, LeafShortcut kind, Ref &out)
{
    return with_engine(spec, [&](SpecEngine &e) {
        if (e.leaf_shortcut() == kind) {
            out = class_only(Ref::borrow(e.value_type.get()));
        }
    });
}

}  // namespace

namespace funnel {

Maybe<Ref> exact_leaf_type(PyObject *spec)
{
    Ref out;
    const Maybe<bool> native = native_leaf_type(spec, LeafShortcut::Exact, out);
    if (!native) {
        return error;
    }
    if (*native) {
        return out;
    }
    PyObject *t = nullptr;
    const int has = PyObject_GetOptionalAttrString(spec, "_exact_leaf_type", &t);
    if (has < 0) {
        return error;
    }
    if (has) {
        return class_only(Ref::steal(t));
    }
    Maybe<Ref> info = fast_apply_value_type(spec);
    if (!info) {
        return error;
    }
    return class_only(std::move(*info));
}

Maybe<Ref> fast_apply_value_type(PyObject *spec)
{
    Ref info = attr<"fast_apply_info">(spec);
    if (!info) {
        return error;
    }
    Maybe<bool> eligible = truth_attr<"is_eligible">(info.get());
    if (!eligible) {
        return error;
    }
    if (!*eligible) {
        return Ref();
    }
    return some(attr<"value_type">(info.get()));
}

Maybe<Ref> checked_leaf_type(PyObject *spec)
{
    Ref out;
    const Maybe<bool> native = native_leaf_type(spec, LeafShortcut::Checked, out);
    if (!native) {
        return error;
    }
    if (*native) {
        return out;
    }
    PyObject *t = nullptr;
    const int has = PyObject_GetOptionalAttrString(spec, "_checked_leaf_type", &t);
    if (has < 0) {
        return error;
    }
    return class_only(Ref::steal(t));
}

Maybe<Ref> is_object_candidate(PyObject *spec)
{
    Ref out;
    const Maybe<bool> native = with_engine(spec, [&](SpecEngine &e) {
        if (e.tag() == Tag::Object && !e.frozen && !e.transform) {
            out = class_only(Ref::borrow(e.value_type.get()));
        }
    });
    if (!native) {
        return error;
    }
    return out;
}

Maybe<bool> is_container_candidate(PyObject *spec)
{
    bool yes = false;
    const Maybe<bool> native = with_engine(spec, [&](SpecEngine &e) {
        yes = !e.frozen && !e.transform &&
              (e.tag() == Tag::List || e.tag() == Tag::Tuple || e.tag() == Tag::Dict);
    });
    if (!native) {
        return error;
    }
    return yes;
}

Maybe<bool> proven_scalar_leaf(PyObject *spec)
{
    Maybe<Ref> t = exact_leaf_type(spec);
    if (!t) {
        return error;
    }
    return bool(*t) && is_proven_scalar_type(t->get());
}

Maybe<std::pair<FillShape, bool>> container_fill_info(PyObject *spec)
{
    using Info = std::pair<FillShape, bool>;
    FillShape shape = FillShape::Other;
    Ref element;   // one element spec to prove (List, open Dict)
    Ref elements;  // a Tuple's element fields
    bool dict_without_open = false;
    const Maybe<bool> native = with_engine(spec, [&](SpecEngine &e) {
        if (const DictKind *d = e.kind.get<DictKind>()) {
            shape = FillShape::ListOrDict;
            element = Ref::borrow(d->open_str_value_spec.get());
            dict_without_open = !element;
        }
        else if (const ListKind *l = e.kind.get<ListKind>()) {
            shape = FillShape::ListOrDict;
            element = Ref::borrow(l->element_spec.get());
        }
        else if (const TupleKind *t = e.kind.get<TupleKind>()) {
            shape = FillShape::FixedTuple;
            elements = Ref::borrow(t->elements.get());
        }
    });
    if (!native) {
        return error;
    }
    if (!*native || shape == FillShape::Other || dict_without_open) {
        return Info(*native ? shape : FillShape::Other, false);
    }
    if (element) {
        Maybe<bool> p = proven_scalar_leaf(element.get());
        if (!p) {
            return error;
        }
        return Info(shape, *p);
    }
    if (!elements || !PyList_Check(elements.get())) {
        return Info(shape, true);
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(elements.get()); ++i) {
        Ref f = Ref::borrow(PyList_GET_ITEM(elements.get(), i));
        Ref v = attr<"value">(f.get());
        if (!v) {
            return error;
        }
        Maybe<bool> p = proven_scalar_leaf(v.get());
        if (!p) {
            return error;
        }
        if (!*p) {
            return Info(shape, false);
        }
    }
    return Info(shape, true);
}

}  // namespace funnel

namespace field {

Maybe<bool> field_has_validator(PyObject *f)
{
    Ref v = attr<"validator">(f);
    if (!v) {
        return error;
    }
    return v.get() != Py_None;
}

Maybe<Ref> candidate_specs(PyObject *spec)
{
    // A Union that carries its own transform or frozen state decides by
    // itself: its candidates alone would accept values it must transform.
    bool is_union = false, self_decides = false;
    const Maybe<bool> native = with_engine(spec, [&](SpecEngine &e) {
        is_union = e.tag() == Tag::Union;
        self_decides = e.frozen || bool(e.transform);
    });
    if (!native) {
        return error;
    }
    if (!is_union || self_decides) {
        Ref one = Ref::steal(PyList_New(1));
        if (!one) {
            return error;
        }
        PyList_SET_ITEM(one.get(), 0, Ref::borrow(spec).release());
        return one;
    }
    Ref candidates = getattr(spec, "candidates");
    if (!candidates) {
        return error;
    }
    Ref list = Ref::steal(PySequence_List(candidates.get()));
    if (!list) {
        return error;
    }
    return list;
}

namespace {

struct Working {
    FieldMeta m;

    bool has_exact(PyObject *t) const noexcept { return m.is_exact(reinterpret_cast<PyTypeObject *>(t)); }
    void add_exact(PyObject *t)
    {
        if (!has_exact(t)) {
            m.exact.push_back(Ref::borrow(t));
        }
    }
    bool has_checked(PyObject *t) const noexcept
    {
        return m.checked_spec(reinterpret_cast<PyTypeObject *>(t)) != nullptr;
    }
    void add_checked(PyObject *t, PyObject *spec)
    {
        if (!has_checked(t)) {
            m.checked.emplace_back(Ref::borrow(t), Ref::borrow(spec));
        }
    }
    void add_subclass(PyObject *cls, unsigned int tag = 0)
    {
        for (const Ref &c : m.subclass) {
            if (c.get() == cls) {
                return;
            }
        }
        m.subclass.push_back(Ref::borrow(cls));
        m.subclass_tags.push_back(tag);
    }
    void add_fast_scalar_types()
    {
        PyTypeObject *const *fast = bridge::any_fast_scalar_types();
        for (int i = 0; i < bridge::ANY_FAST_SCALAR_COUNT; ++i) {
            add_exact(as_obj(fast[i]));
        }
    }
};

bool is_fast_scalar_type(PyObject *t) noexcept
{
    PyTypeObject *const *fast = bridge::any_fast_scalar_types();
    for (int i = 0; i < bridge::ANY_FAST_SCALAR_COUNT; ++i) {
        if (t == as_obj(fast[i])) {
            return true;
        }
    }
    return false;
}

// Whether instances of exactly class `t` pass isinstance against the plain
// value type `vt` by their class alone.
bool holds(PyObject *vt, PyObject *t) noexcept
{
    return is_subtype_of(reinterpret_cast<PyTypeObject *>(t), vt);
}

// What one spec decides of a value of a given type by itself, with neither
// its transform nor its freeze in the way (each probe gives nothing for a
// transformed or frozen spec).
struct Claims {
    Ref exact;       // taken unchanged
    Ref checked;     // taken after the spec's own _validate
    Ref object_cls;  // exact instances taken unless partial
    bool open_any = false;
    bool container = false;
    bool widens = false;       // an int becomes float(value), then bounds apply
    bool unbounded = false;    // ... and no bound applies
    bool refuses_int = false;  // an int is refused with a TypeError, no hook asked
};

Maybe<Claims> claims_of(PyObject *c)
{
    Claims k;
    const Maybe<bool> native = with_engine(c, [&](SpecEngine &e) {
        const bool decided = !e.frozen && !e.transform;
        const bool strict = e.strict == STRICT_TRUE;
        const Tag tag = e.tag();
        k.open_any = decided && tag == Tag::Any;
        if (const NumberKind *n = e.kind.get<NumberKind>()) {
            k.widens = decided && n->is_float && !strict;
            k.unbounded = k.widens && e.leaf_shortcut() == LeafShortcut::Exact;
        }
        PyObject *vt = e.value_type.get();
        const bool coercing = tag == Tag::Bool || tag == Tag::Str || tag == Tag::Enum || tag == Tag::List ||
                              tag == Tag::Tuple || tag == Tag::Dict || tag == Tag::Object;
        if (decided && coercing && vt != nullptr && is_plain_value_type(vt) &&
            !holds(vt, as_obj(&PyLong_Type))) {
            bool hookless = true;
            const Py_ssize_t n = PyTuple_Check(vt) ? PyTuple_GET_SIZE(vt) : 1;
            for (Py_ssize_t i = 0; i < n; ++i) {
                PyObject *t = PyTuple_Check(vt) ? PyTuple_GET_ITEM(vt, i) : vt;
                hookless = hookless && engine::lacks_accept_hook(t) && t != as_obj(&PyFloat_Type);
            }
            k.refuses_int = strict || hookless;
        }
    });
    if (!native) {
        return error;
    }
    Maybe<bool> container = funnel::is_container_candidate(c);
    if (!container) {
        return error;
    }
    k.container = *container;
    Maybe<Ref> object_cls = funnel::is_object_candidate(c);
    if (!object_cls) {
        return error;
    }
    k.object_cls = std::move(*object_cls);
    Maybe<Ref> exact = funnel::exact_leaf_type(c);
    if (!exact) {
        return error;
    }
    k.exact = std::move(*exact);
    Maybe<Ref> checked = funnel::checked_leaf_type(c);
    if (!checked) {
        return error;
    }
    k.checked = std::move(*checked);
    return k;
}

// A spec that is not a Union dispatching to its candidates: what it decides
// by itself is what the field claims.
void classify_alone(Working &w, PyObject *spec, const Claims &k)
{
    bool claimed = false;
    if (k.exact) {
        w.add_exact(k.exact.get());
        claimed = true;
    }
    if (k.open_any) {
        w.add_fast_scalar_types();
        claimed = true;
    }
    if (k.checked) {
        w.add_checked(k.checked.get(), spec);
        claimed = true;
    }
    if (k.object_cls) {
        w.add_subclass(k.object_cls.get());
        claimed = true;
    }
    if (k.container) {
        w.m.wrap = true;
    }
    else if (!claimed) {
        w.m.custom_apply = true;
    }
    w.m.widen_to_float = k.widens;
}

// A Union as its dispatch sees it: the type map, then the candidates in
// order by their value types.
struct Candidate {
    Ref spec;
    Ref value_type;      // empty when it has none
    bool known = false;  // a native candidate whose value type is plain, or none
    bool claimed = false;
    Claims claims;
};

struct UnionView {
    Ref map;
    Ref value_type;
    bool strict = false;
    // No candidate names a class by a forward reference: what the dispatch
    // reaches now, it reaches for as long as the union stays as it is. A
    // name's class is asked anew on every use, so a union holding one
    // claims nothing.
    bool fixed = false;
    std::vector<Candidate> candidates;
};

struct Reach {
    enum Kind : std::uint8_t { Unknown, Nobody, Found } kind = Unknown;
    std::size_t index = 0;
    bool by_map = false;
};

Maybe<UnionView> union_view(PyObject *spec, PyObject *list)
{
    UnionView v;
    {
        base::NativeRead read(spec);
        if (read.failed()) {
            return error;
        }
        SpecEngine &e = read.engine();
        const UnionKind *u = e.kind.get<UnionKind>();
        v.map = u != nullptr && u->type_map ? Ref::borrow(u->type_map.get()) : Ref();
        v.value_type = Ref::borrow(e.value_type.get());
        v.strict = e.strict == STRICT_TRUE;
        const Maybe<bool> named = engine::has_forward_refs(e);
        if (!named) {
            return error;
        }
        v.fixed = !*named;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        Candidate c;
        c.spec = Ref::borrow(PyList_GET_ITEM(list, i));
        Maybe<Claims> k = claims_of(c.spec.get());
        if (!k) {
            return error;
        }
        c.claims = std::move(*k);
        if (base::is_spec(c.spec.get())) {
            Ref t = classes::candidate_value_type(c.spec.get());
            if (!t) {
                return error;
            }
            if (t.get() != Py_None) {
                c.value_type = std::move(t);
            }
            c.known = !c.value_type || is_plain_value_type(c.value_type.get());
        }
        v.candidates.push_back(std::move(c));
    }
    return v;
}

// The candidate the union's dispatch hands a value of exactly class `t`
// (never None, a missing value or a custom-typed one): the type map's entry,
// else the first candidate whose value type holds it.
Maybe<Reach> reach(const UnionView &v, PyObject *t)
{
    if (!v.fixed) {
        return Reach{};
    }
    if (v.map) {
        if (!PyDict_Check(v.map.get())) {
            return Reach{};
        }
        PyObject *found = nullptr;
        if (PyDict_GetItemRef(v.map.get(), t, &found) < 0) {
            return error;
        }
        Ref held = Ref::steal(found);
        if (held) {
            for (std::size_t i = 0; i < v.candidates.size(); ++i) {
                if (v.candidates[i].spec.get() == held.get()) {
                    return Reach{Reach::Found, i, true};
                }
            }
            return Reach{};
        }
    }
    for (std::size_t i = 0; i < v.candidates.size(); ++i) {
        const Candidate &c = v.candidates[i];
        if (!c.known) {
            return Reach{};
        }
        if (!c.value_type) {
            continue;
        }
        if (holds(c.value_type.get(), t)) {
            return Reach{Reach::Found, i, false};
        }
        // An instance may report another class through `__class__`.
        if (!is_fast_scalar_type(t)) {
            return Reach{};
        }
    }
    return Reach{Reach::Nobody};
}

// A strict Union refuses a bool unless its value type names bool (or is
// object): the engine's strict bool rule.
bool strict_refuses_bool(const UnionView &v) noexcept
{
    PyObject *vt = v.value_type.get();
    if (!v.strict || vt == nullptr || vt == as_obj(&PyBool_Type) || vt == as_obj(&PyBaseObject_Type)) {
        return false;
    }
    if (PyTuple_Check(vt)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(vt); ++i) {
            if (PyTuple_GET_ITEM(vt, i) == as_obj(&PyBool_Type)) {
                return false;
            }
        }
    }
    return true;
}

// Claims `t` for the candidate the dispatch reaches, where that candidate
// decides it without its transform or freeze.
Status claim(Working &w, UnionView &v, PyObject *t)
{
    if (t == as_obj(Py_TYPE(Py_None))) {
        return Status::ok;  // settled by the union's own noneability
    }
    if (t == as_obj(&PyBool_Type) && strict_refuses_bool(v)) {
        return Status::ok;
    }
    Maybe<Reach> r = reach(v, t);
    if (!r) {
        return error;
    }
    if (r->kind != Reach::Found) {
        return Status::ok;
    }
    Candidate &c = v.candidates[r->index];
    const Claims &k = c.claims;
    const bool exact = k.exact.get() == t || (k.open_any && is_fast_scalar_type(t));
    const bool checked = !exact && k.checked.get() == t;
    const bool object = !exact && !checked && k.object_cls.get() == t;
    if (!exact && !checked && !object) {
        return Status::ok;
    }
    unsigned int tag = 0;
    // The union asks a custom-typed value first, unless its type map
    // settles the value before. A class that may gain the marker later
    // keeps only an object claim, whose use reads the marker again.
    if (!is_fast_scalar_type(t) && !(r->by_map && exact)) {
        const Maybe<bool> custom = bridge::is_custom_typing_class(t);
        if (!custom) {
            return error;
        }
        if (*custom) {
            return Status::ok;
        }
        if (!PyType_HasFeature(reinterpret_cast<PyTypeObject *>(t), Py_TPFLAGS_IMMUTABLETYPE)) {
            if (!object) {
                return Status::ok;
            }
            w.m.subclass_unless_custom = true;
            PyTypeObject *tp = reinterpret_cast<PyTypeObject *>(t);
            tag = PyUnstable_Type_AssignVersionTag(tp) ? tp->tp_version_tag : 0;
        }
    }
    if (exact) {
        w.add_exact(t);
    }
    else if (checked) {
        w.add_checked(t, c.spec.get());
    }
    else {
        w.add_subclass(t, tag);
    }
    c.claimed = true;
    return Status::ok;
}

// An int no candidate holds fails the union's type check and goes to each
// candidate in order, the refusals discarded: it becomes float(value) when
// every candidate before an unbounded Float refuses it and that Float then
// takes the float.
Maybe<bool> union_widens(const UnionView &v)
{
    if (!v.value_type || !is_plain_value_type(v.value_type.get())) {
        return false;
    }
    Maybe<Reach> ints = reach(v, as_obj(&PyLong_Type));
    if (!ints || ints->kind != Reach::Nobody) {
        return ints ? Maybe<bool>(false) : Maybe<bool>(error);
    }
    for (std::size_t i = 0; i < v.candidates.size(); ++i) {
        const Claims &k = v.candidates[i].claims;
        if (k.unbounded) {
            Maybe<Reach> floats = reach(v, as_obj(&PyFloat_Type));
            if (!floats) {
                return error;
            }
            return floats->kind == Reach::Found && floats->index == i;
        }
        if (!k.refuses_int) {
            return false;
        }
    }
    return false;
}

Status classify_union(Working &w, PyObject *spec, PyObject *list)
{
    Maybe<UnionView> view = union_view(spec, list);
    if (!view) {
        return error;
    }
    UnionView &v = *view;
    PyTypeObject *const *fast = bridge::any_fast_scalar_types();
    for (std::size_t i = 0; i < v.candidates.size(); ++i) {
        const Claims &k = v.candidates[i].claims;
        for (PyObject *t : {k.exact.get(), k.checked.get(), k.object_cls.get()}) {
            if (t != nullptr && failed(claim(w, v, t))) {
                return error;
            }
        }
        for (int j = 0; k.open_any && j < bridge::ANY_FAST_SCALAR_COUNT; ++j) {
            if (failed(claim(w, v, as_obj(fast[j])))) {
                return error;
            }
        }
    }
    for (const Candidate &c : v.candidates) {
        if (c.claims.container) {
            w.m.wrap = true;
        }
        else if (!c.claimed) {
            w.m.custom_apply = true;
        }
    }
    Maybe<bool> widens = union_widens(v);
    if (!widens) {
        return error;
    }
    w.m.widen_to_float = *widens;
    return Status::ok;
}

}  // namespace

Maybe<MetaPtr> build_field_meta(PyObject *key, PyObject *f, PyObject *spec)
{
    Maybe<bool> validation = truth_attr<"enable_validation">(f);
    if (!validation) {
        return error;
    }
    Maybe<bool> enable_wrap = truth_attr<"enable_wrap">(f);
    if (!enable_wrap) {
        return error;
    }
    Maybe<bool> has_default = truth_attr<"has_default">(spec);
    if (!has_default) {
        return error;
    }
    Maybe<bool> frozen = truth_attr<"frozen">(spec);
    if (!frozen) {
        return error;
    }
    auto w = std::make_unique<Working>();
    FieldMeta &m = w->m;
    m.key = Ref::borrow(key);
    m.value_spec = Ref::borrow(spec);
    m.enable_wrap = *enable_wrap;
    m.has_default = *has_default;
    m.frozen = *frozen;
    auto finish = [&]() -> MetaPtr { return MetaPtr::make(std::move(w->m)); };
    if (!*validation) {
        m.accept_any = true;
        return finish();
    }
    m.enable_validation = true;
    const Maybe<bool> has_validator = field_has_validator(f);
    if (!has_validator) {
        return error;
    }
    if (*has_validator) {
        m.custom_apply = true;
        return finish();
    }
    Maybe<Ref> candidates = candidate_specs(spec);
    if (!candidates) {
        return error;
    }
    PyObject *list = candidates->get();
    if (PyList_GET_SIZE(list) == 1 && PyList_GET_ITEM(list, 0) == spec) {
        Maybe<Claims> k = claims_of(spec);
        if (!k) {
            return error;
        }
        classify_alone(*w, spec, *k);
    }
    else if (failed(classify_union(*w, spec, list))) {
        return error;
    }
    Maybe<base::Probe> noneable = base::probe_noneable(spec);
    if (!noneable) {
        return error;
    }
    if (*noneable == base::Probe::Yes) {
        w->add_exact(as_obj(Py_TYPE(Py_None)));
    }
    if (m.wrap) {
        Maybe<std::pair<funnel::FillShape, bool>> fill = funnel::container_fill_info(spec);
        if (!fill) {
            return error;
        }
        m.scalar_fill = fill->first != funnel::FillShape::Other && fill->second;
    }
    return finish();
}

Maybe<MetaPtr> build_and_cache_meta(PyObject *f)
{
    const std::uint64_t generation = meta_cell(f).generation;
    Ref key_spec = getattr(f, "key");
    if (!key_spec) {
        return error;
    }
    Ref spec = value_spec_of(f);
    if (!spec) {
        return error;
    }
    Ref text = getattr(key_spec.get(), "const_text");
    if (!text) {
        return error;
    }
    Maybe<MetaPtr> built = build_field_meta(text.get(), f, spec.get());
    if (!built) {
        return error;
    }
    // Invalidated while it was built: the record may describe old state.
    MetaCell &cell = meta_cell(f);
    if (cell.generation == generation) {
        // The displaced record goes with `stored`, after the cell holds the new one.
        MetaPtr stored = *built;
        stored.swap(cell.meta);
    }
    return built;
}

}  // namespace field

}  // namespace norv::typing
