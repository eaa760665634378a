/*
 * Defines the native `Schema` type: an ordered dict from key specs to fields, plus caches
 * (`SchemaMeta`) computed from that dict. Each reader takes shared access to the state's borrow
 * and holds its own references to what it reads before any call that may run host code. `extend`
 * and the setters do their work outside that access, then swap new objects in under exclusive
 * access and release the displaced ones after it ends. Key lookups go through `find_field`, which
 * uses the caches' text map while they still match the fields dict. `apply` and `validate` run
 * under a recursion guard and shared access, `apply` also under an undo scope.
 */
#include "typing/schema/schema.hpp"

#include <new>

#include "core/none.hpp"
#include "core/args.hpp"
#include "core/dict_stamp.hpp"
#include "core/boundary.hpp"
#include "core/names.hpp"
#include "core/recursion.hpp"
#include "core/registry.hpp"
#include "core/truth.hpp"
#include "core/undo.hpp"
#include "formatting/format.hpp"
#include "formatting/options.hpp"
#include "topology/keypath.hpp"
#include "typing/bridge/typing_bridge.hpp"
#include "typing/field/field.hpp"
#include "typing/field/field_meta.hpp"
#include "typing/schema/drivers.hpp"
#include "typing/value_specs/frame.hpp"

namespace norv::typing::schema {

namespace {

// The instance layout: the Python header followed by the whole `State` inline, whose destructor
// `destroy_state` runs explicitly.
struct SchemaObject {
    PyObject_HEAD
    State s;
};

// Created on the first `type()` call; `is_schema` only peeks, so it reports false for every object
// before then.
TypeCell TYPE;

// ---- construction ---------------------------------------------------------------------------

const Signature NEW_SIG{"Schema",
                        {arg("fields"), opt("name"), opt("base_schema_list"), opt("description"),
                         kwopt("allow_nonconst_keys"), kwopt("metadata"), kwopt("for_cls")}};

// Bound slots in signature order: 0 fields, 1 name, 2 base_schema_list, 3 description, 4
// allow_nonconst_keys, 5 metadata, 6 for_cls. An optional passed as None reaches `schema_new` as
// nullptr, and `allow_nonconst_keys` falls back to false.
PyObject *schema_tp_new(PyTypeObject *, PyObject *args, PyObject *kwargs)
{
    return guard([&]() -> Ref {
        Bound b;
        if (failed(NEW_SIG.bind_tuple(args, kwargs, b))) {
            return error;
        }
        Maybe<bool> allow = bool_arg("allow_nonconst_keys", b[4], false, ArgCause::ConversionCause);
        if (!allow) {
            return error;
        }
        return schema_new(b[0], b.null_if_none(1), b.null_if_none(2), b.null_if_none(3), *allow,
                          b.null_if_none(5), b.null_if_none(6));
    });
}

const Signature MERGE_SIG{"merge", {arg("schema_list"), opt("name"), opt("description")}, {.method = true}};

// Registered with METH_CLASS, so the first argument is the class and goes unused; None for name or
// description becomes nullptr.
Ref schema_merge_method(PyObject *, FastArgs fa)
{
    Bound b;
    if (failed(MERGE_SIG.bind(fa, b))) {
        return error;
    }
    return schema_merge(b[0], b.null_if_none(1), b.null_if_none(2));
}

// Snapshots the state under shared access, then merges `base` in and computes the caches with no
// access held, since both may run host code. The four new members are then swapped in under
// exclusive access. A dynamic field already set is kept; only a None one is looked for again in
// the merged fields. Returns the same schema, changed in place.
Ref schema_extend(PyObject *self, PyObject *base)
{
    State &s = state(self);
    Ref fields, metadata;
    bool allow = false;
    Ref dynamic;
    {
        SharedBorrow hold(s.borrow);
        if (hold.failed()) {
            return error;
        }
        fields = Ref::borrow(s.fields.get());
        metadata = Ref::borrow(s.metadata.get());
        dynamic = Ref::borrow(s.dynamic_field.get());
        allow = s.allow_nonconst_keys;
    }
    Maybe<std::pair<Ref, Ref>> merged = merge_fields(fields.get(), metadata.get(), allow, base);
    if (!merged) {
        return error;
    }
    if (dynamic.get() == Py_None) {
        dynamic = detect_dynamic_field(merged->first.get());
        if (!dynamic) {
            return error;
        }
    }
    Maybe<std::unique_ptr<SchemaMeta>> caches = compute_caches(merged->first.get());
    if (!caches) {
        return error;
    }
    // `old_meta` starts as the new caches; the swap below leaves the previous ones in it, released
    // on return.
    std::unique_ptr<SchemaMeta> old_meta = std::move(*caches);
    {
        ExclusiveBorrow hold(s.borrow, OnConflict::PanicOnReentry);
        if (hold.failed()) {
            return error;
        }
        std::swap(s.fields, merged->first);
        std::swap(s.metadata, merged->second);
        std::swap(s.dynamic_field, dynamic);
        std::swap(s.meta, old_meta);
    }
    // The displaced objects go after the access ends: their release may run
    // code that reads this schema.
    return Ref::borrow(self);
}

// ---- lookup ----------------------------------------------------------------------------------

// `fields[key]` under the caller's shared access, an empty Ref when absent.
// A str names a field through the caches' own text map while `fields` is the
// dict they were computed from: its keys are then native ConstStrKeys, equal
// to a str exactly when their texts are, and neither lookup runs code.
Maybe<Ref> find_field(const State &s, PyObject *key)
{
    const SchemaMeta &m = s.caches();
    PyObject *found = nullptr;
    int rc = 0;
    // The text map serves only an exact str, and only while the fields dict's stamp equals the one
    // the caches were computed from; a str subclass, any other key or a changed dict takes the
    // plain lookup.
    if (PyUnicode_CheckExact(key) && m.const_keys_native &&
        same_stamp(m.fields_stamp, dict_stamp(s.fields.get()))) {
        PyObject *by_text = m.text_map();
        rc = by_text != nullptr ? PyDict_GetItemRef(by_text, key, &found) : -1;
    }
    else {
        // Held: a key's comparison may run code.
        Ref fields = Ref::borrow(s.fields.get());
        rc = PyDict_GetItemRef(fields.get(), key, &found);
    }
    if (rc < 0) {
        return error;
    }
    // Steals the new reference; null means absent and becomes an empty Ref.
    return Ref::steal(found);
}

const Signature GET_SIG{"get", {arg("key"), opt("default")}, {.method = true}};

// `get`'s arguments through the full binding, kept out of the positional
// call's way (a Bound is large).
[[gnu::noinline]] Status bind_get(FastArgs fa, PyObject **key, PyObject **fallback)
{
    Bound b;
    if (failed(GET_SIG.bind(fa, b))) {
        return error;
    }
    *key = b[0];
    *fallback = b.none_if_absent(1);
    return Status::ok;
}

// One or two positional arguments and no keywords skip the binder; any other call shape goes
// through `bind_get`. A missing default is None, and the fallback itself is returned when the key
// names no field.
Ref schema_get(PyObject *self, FastArgs fa)
{
    PyObject *key = nullptr, *fallback = Py_None;
    if (fa.kwnames == nullptr && (fa.nargs == 1 || fa.nargs == 2)) {
        key = fa.args[0];
        fallback = fa.nargs == 2 ? fa.args[1] : Py_None;
    }
    else if (failed(bind_get(fa, &key, &fallback))) {
        return error;
    }
    State &s = state(self);
    SharedBorrow hold(s.borrow);
    if (hold.failed()) {
        return error;
    }
    Maybe<Ref> found = find_field(s, key);
    if (!found) {
        return error;
    }
    return *found ? std::move(*found) : Ref::borrow(fallback);
}

// Calls the held fields dict's own `keys`, `values` or `items`. The view is of the dict held at
// this moment, so a later `extend`, which swaps in a new dict, is not seen through it.
template <PyObject *(*View)(PyObject *)>
Ref schema_view(PyObject *self)
{
    State &s = state(self);
    SharedBorrow hold(s.borrow);
    if (hold.failed()) {
        return error;
    }
    Ref fields = Ref::borrow(s.fields.get());
    Ref method = Ref::steal(View(fields.get()));
    return method;
}

PyObject *dict_keys_view(PyObject *d)
{
    return PyObject_CallMethod(d, "keys", nullptr);
}
PyObject *dict_values_view(PyObject *d)
{
    return PyObject_CallMethod(d, "values", nullptr);
}
PyObject *dict_items_view(PyObject *d)
{
    return PyObject_CallMethod(d, "items", nullptr);
}

// Raises KeyError carrying the key's repr when no field matches; if the repr itself fails, that
// error is what propagates.
PyObject *schema_subscript(PyObject *self, PyObject *key)
{
    return guard([&]() -> Ref {
        State &s = state(self);
        SharedBorrow hold(s.borrow);
        if (hold.failed()) {
            return error;
        }
        Maybe<Ref> found = find_field(s, key);
        if (!found) {
            return error;
        }
        if (!*found) {
            Ref text = repr_of(key);
            if (text) {
                PyErr_SetObject(PyExc_KeyError, text.get());
            }
            return error;
        }
        return std::move(*found);
    });
}

// `key in schema` is true only when `find_field` finds an exact field key; specs that match by
// pattern are not consulted.
int schema_contains(PyObject *self, PyObject *key)
{
    return guard_int([&]() -> Maybe<bool> {
        State &s = state(self);
        SharedBorrow hold(s.borrow);
        if (hold.failed()) {
            return error;
        }
        Maybe<Ref> found = find_field(s, key);
        if (!found) {
            return error;
        }
        return static_cast<bool>(*found);
    });
}

}  // namespace

// An exact field key wins. Otherwise, only when nonconst keys are allowed, `match(key)` is called
// on each spec in dict order until one is truthy, and that spec's field is returned. No match, or
// nonconst keys not allowed, gives None. After a match the remaining entries are still walked but
// no longer called.
Ref get_field(PyObject *self, PyObject *key)
{
    State &s = state(self);
    SharedBorrow hold(s.borrow);
    if (hold.failed()) {
        return error;
    }
    Maybe<Ref> found = find_field(s, key);
    if (!found) {
        return error;
    }
    if (*found) {
        return std::move(*found);
    }
    // Held because each `match` call may run host code.
    Ref fields = Ref::borrow(s.fields.get());
    if (!s.allow_nonconst_keys) {
        return none();
    }
    Ref result = none();
    bool done = false;
    const Status st = dict_for_each(fields.get(), [&](PyObject *spec, PyObject *f) -> Status {
        if (done) {
            return Status::ok;
        }
        Ref m = Ref::steal(PyObject_CallMethod(spec, "match", "O", key));
        if (!m) {
            return error;
        }
        const Maybe<bool> t = truth(m.get());
        if (!t) {
            return error;
        }
        if (*t) {
            result = Ref::borrow(f);
            done = true;
        }
        return Status::ok;
    });
    if (failed(st)) {
        return error;
    }
    return result;
}

// The native route serves only an exact `Schema`; any other object answers through its own
// `get_field` method.
Ref call_get_field(PyObject *schema, PyObject *key)
{
    return is_schema(schema) ? get_field(schema, key) : call_method(schema, interned<"get_field">(), key);
}

namespace {

// A tuple (resolved, unmatched) from `resolve_inner`, computed under shared access.
Ref schema_resolve(PyObject *self, PyObject *keys)
{
    SharedBorrow hold(state(self).borrow);
    if (hold.failed()) {
        return error;
    }
    Maybe<std::pair<Ref, Ref>> r = resolve_inner(self, keys);
    if (!r) {
        return error;
    }
    return Ref::steal(PyTuple_Pack(2, r->first.get(), r->second.get()));
}

// ---- text and JSON ----------------------------------------------------------------------------

Ref schema_format_impl(PyObject *self, const formatting::FormatOptions &format_options, PyObject *cls_name,
                       PyObject *bracket_type, PyObject *kwargs, bool list_wrap)
{
    // Renders the schema as a key-value list labelled with `cls_name` or "Schema". Each of the
    // five entries is a triple: a name, the current value and a second object handed to the kvlist
    // formatter. `list_wrap` sets a wrap threshold of 80, used by str and repr; `format` passes
    // none.
    State &s = state(self);
    SharedBorrow hold(s.borrow);
    if (hold.failed()) {
        return error;
    }
    Ref label = cls_name ? Ref::borrow(cls_name) : new_str("Schema");
    if (!label) {
        return error;
    }
    Ref options = formatting::kvlist_keywords(
        {.extra = kwargs,
         .label = label.get(),
         .bracket_type = bracket_type,
         .options = format_options,
         .list_wrap_threshold = list_wrap ? std::optional<std::int64_t>(80) : std::nullopt});
    if (!options) {
        return error;
    }
    // `fields` shows as the list of field objects in schema order; the spec keys themselves are
    // not listed.
    Ref field_list = Ref::steal(PyDict_Values(s.fields.get()));
    Ref empty_list = Ref::steal(PyList_New(0));
    Ref empty_dict = Ref::steal(PyDict_New());
    if (!field_list || !empty_list || !empty_dict) {
        return error;
    }
    Ref items = Ref::steal(Py_BuildValue(
        "[(sOO)(sOO)(sOO)(sOO)(sOO)]", "name", s.name.get(), Py_None, "description", s.description.get(),
        Py_None, "fields", field_list.get(), empty_list.get(), "allow_nonconst_keys",
        py_bool(s.allow_nonconst_keys), Py_True, "metadata", s.metadata.get(), empty_dict.get()));
    if (!items) {
        return error;
    }
    return formatting::call_kvlist_str(items.get(), options.get());
}

const Signature FORMAT_SIG{"format",
                           {opt("compact"), opt("verbose"), opt("root_indent"), opt("cls_name"),
                            opt("bracket_type"), opt("fields_only")},
                           {.var_kwargs = true, .method = true}};

Ref schema_format(PyObject *self, FastArgs fa)
{
    Bound b;
    if (failed(FORMAT_SIG.bind(fa, b))) {
        return error;
    }
    // Slots 0 to 2 (compact, verbose, root_indent) become the format options; slots 3 and 4 are
    // cls_name and bracket_type, with None meaning absent.
    const Maybe<formatting::FormatOptions> options =
        formatting::format_options(b[0], b[1], b[2], ArgCause::ConversionCause);
    if (!options) {
        return error;
    }
    Maybe<bool> fields_only = bool_arg("fields_only", b[5], false, ArgCause::ConversionCause);
    if (!fields_only) {
        return error;
    }
    return schema_format_impl(self, *options, b.null_if_none(3), b.null_if_none(4), b.varkw.get(), false);
}

// str uses the default options with wrapping; repr below does the same in compact form.
PyObject *schema_str(PyObject *self)
{
    return guard([&] { return schema_format_impl(self, {}, nullptr, nullptr, nullptr, true); });
}

PyObject *schema_repr(PyObject *self)
{
    return guard(
        [&] { return schema_format_impl(self, {.compact = true}, nullptr, nullptr, nullptr, true); });
}

const Signature TO_JSON_SIG{"to_json", {}, {.var_kwargs = true, .method = true}};

// Builds a tagged dict holding only entries that carry something: fields when there are any, name
// and description when not None, allow_nonconst_keys when true, metadata when truthy. Each value
// except the flag passes through `bridge::call_to_json` with the caller's keyword arguments. With
// no fields, no name or description and falsy metadata, the result is just {"_type":
// "norv.typing.Schema"}.
Ref schema_to_json(PyObject *self, FastArgs fa)
{
    Bound b;
    if (failed(TO_JSON_SIG.bind(fa, b))) {
        return error;
    }
    PyObject *kw = b.varkw.get();
    State &s = state(self);
    SharedBorrow hold(s.borrow);
    if (hold.failed()) {
        return error;
    }
    Ref out = Ref::steal(PyDict_New());
    Ref key = new_str("norv.typing.Schema");
    if (!out || !key || PyDict_SetItemString(out.get(), "_type", key.get()) < 0) {
        return error;
    }
    auto put = [&](const char *name, PyObject *value) -> Status {
        Ref encoded = bridge::call_to_json(value, kw);
        return encoded ? check(PyDict_SetItemString(out.get(), name, encoded.get())) : Status(error);
    };
    if (PyDict_GET_SIZE(s.fields.get()) > 0) {
        Ref list = Ref::steal(PyDict_Values(s.fields.get()));
        if (!list || failed(put("fields", list.get()))) {
            return error;
        }
    }
    if (s.name.get() != Py_None && failed(put("name", s.name.get()))) {
        return error;
    }
    if (s.description.get() != Py_None && failed(put("description", s.description.get()))) {
        return error;
    }
    if (s.allow_nonconst_keys && PyDict_SetItemString(out.get(), "allow_nonconst_keys", Py_True) < 0) {
        return error;
    }
    // Held: its truth test may run host code.
    Ref metadata = Ref::borrow(s.metadata.get());
    const Maybe<bool> truthy = truth(metadata.get());
    if (!truthy || (*truthy && failed(put("metadata", metadata.get())))) {
        return error;
    }
    return out;
}

const Signature FROM_JSON_SIG{"from_json", {arg("json_value")}, {.var_kwargs = true, .method = true}};

// The inverse of `to_json`, as a classmethod. A missing `fields` entry becomes an empty list, and
// `allow_nonconst_keys` is read raw and converted with `to_bool`, absent meaning false. The other
// entries go through `frame::json_field`; base_schema_list and for_cls are never passed.
Ref schema_from_json(PyObject *, FastArgs fa)
{
    Bound b;
    if (failed(FROM_JSON_SIG.bind(fa, b))) {
        return error;
    }
    PyObject *json = b[0];
    PyObject *kw = b.varkw.get();
    if (!PyDict_Check(json)) {
        return raise_not_instance(json, "dict");
    }
    Maybe<Ref> fields = frame::json_field(json, "fields", kw);
    if (!fields) {
        return error;
    }
    if (!*fields) {
        *fields = Ref::steal(PyList_New(0));
        if (!*fields) {
            return error;
        }
    }
    Maybe<Ref> name = frame::json_field(json, "name", kw);
    if (!name) {
        return error;
    }
    Maybe<Ref> description = frame::json_field(json, "description", kw);
    if (!description) {
        return error;
    }
    bool allow = false;
    PyObject *raw = nullptr;
    const int has = PyDict_GetItemStringRef(json, "allow_nonconst_keys", &raw);
    // Stolen before the status check so the reference is released on every path.
    Ref hold = Ref::steal(raw);
    if (has < 0) {
        return error;
    }
    if (has) {
        Maybe<bool> v = to_bool(hold.get());
        if (!v) {
            return error;
        }
        allow = *v;
    }
    Maybe<Ref> metadata = frame::json_field(json, "metadata", kw);
    if (!metadata) {
        return error;
    }
    return schema_new(fields->get(), name->get(), nullptr, description->get(), allow, metadata->get(),
                      nullptr);
}

// ---- copies and comparison ------------------------------------------------------------------

Ref schema_copy(PyObject *self)
{
    // A new schema over the same field objects, name, description and metadata; the field objects
    // are shared, not copied.
    State &s = state(self);
    SharedBorrow hold(s.borrow);
    if (hold.failed()) {
        return error;
    }
    Ref list = Ref::steal(PyDict_Values(s.fields.get()));
    if (!list) {
        return error;
    }
    return schema_new(list.get(), s.name.get(), nullptr, s.description.get(), s.allow_nonconst_keys,
                      s.metadata.get(), nullptr);
}

const Signature DEEPCOPY_SIG{"__deepcopy__", {arg("memo")}, {.method = true}};

// Deep-copies the fields list and the metadata with the caller's memo, then builds a new schema
// from the copies; name and description are passed as the same objects.
Ref schema_deepcopy(PyObject *self, FastArgs fa)
{
    Bound b;
    if (failed(DEEPCOPY_SIG.bind(fa, b))) {
        return error;
    }
    // The fields are copied through `copy.deepcopy`, which reaches this again
    // for a schema nested in them.
    RecursionGuard depth(" while copying a schema");
    if (depth.failed()) {
        return error;
    }
    Ref copy = Ref::steal(PyImport_ImportModule("copy"));
    if (!copy) {
        return error;
    }
    Ref deepcopy = attr<"deepcopy">(copy.get());
    if (!deepcopy) {
        return error;
    }
    State &s = state(self);
    SharedBorrow hold(s.borrow);
    if (hold.failed()) {
        return error;
    }
    Ref list = Ref::steal(PyDict_Values(s.fields.get()));
    if (!list) {
        return error;
    }
    Ref fields = Ref::steal(PyObject_CallFunctionObjArgs(deepcopy.get(), list.get(), b[0], nullptr));
    if (!fields) {
        return error;
    }
    Ref metadata = Ref::steal(PyObject_CallFunctionObjArgs(deepcopy.get(), s.metadata.get(), b[0], nullptr));
    if (!metadata) {
        return error;
    }
    return schema_new(fields.get(), s.name.get(), nullptr, s.description.get(), s.allow_nonconst_keys,
                      metadata.get(), nullptr);
}

// Only == and != between exact `Schema` objects; every other pairing returns NotImplemented. Two
// schemas are equal when they are the same object or their fields dicts compare equal, so name,
// description and metadata play no part.
PyObject *schema_richcompare(PyObject *self, PyObject *other, int op)
{
    return guard([&]() -> Ref {
        if ((op != Py_EQ && op != Py_NE) || !is_schema(other)) {
            return not_implemented();
        }
        bool eq = self == other;
        if (!eq) {
            // Both shared accesses are taken, self first, and held across the dict comparison.
            SharedBorrow a(state(self).borrow, OnConflict::PanicOnReentry);
            if (a.failed()) {
                return error;
            }
            SharedBorrow b(state(other).borrow, OnConflict::PanicOnReentry);
            if (b.failed()) {
                return error;
            }
            // Held: comparing field objects may run host code.
            Ref fa = Ref::borrow(state(self).fields.get());
            Ref fb = Ref::borrow(state(other).fields.get());
            const Maybe<bool> r = eq_truth(fa.get(), fb.get());
            if (!r) {
                return error;
            }
            eq = *r;
        }
        return new_bool(eq == (op == Py_EQ));
    });
}

// True when both schemas have the same keys and each field value here reports `is_compatible` with
// the other's value for that key. The first pass checks that every key of `other` is here. The
// second checks that every key here is in `other` and compatible. After the first false, the
// remaining entries are walked without further calls. `other`'s fields are read through its
// `fields` attribute.
Ref schema_is_compatible(PyObject *self, PyObject *other)
{
    if (!is_schema(other)) {
        return raise_format(PyExc_TypeError, "Argument 'other' should be a Schema object. Encountered %S.",
                            other);
    }
    State &s = state(self);
    SharedBorrow hold(s.borrow);
    if (hold.failed()) {
        return error;
    }
    Ref mine = Ref::borrow(s.fields.get());
    Ref theirs = attr<"fields">(other);
    if (!theirs) {
        return error;
    }
    if (!PyDict_Check(theirs.get())) {
        return raise_not_instance(theirs.get(), "dict");
    }
    bool answer = true;
    Status st = dict_for_each(theirs.get(), [&](PyObject *key, PyObject *) -> Status {
        if (!answer) {
            return Status::ok;
        }
        const int in = PyDict_Contains(mine.get(), key);
        if (in < 0) {
            return error;
        }
        answer = in != 0;
        return Status::ok;
    });
    if (failed(st)) {
        return error;
    }
    if (!answer) {
        return new_bool(false);
    }
    st = dict_for_each(mine.get(), [&](PyObject *key, PyObject *f) -> Status {
        if (!answer) {
            return Status::ok;
        }
        PyObject *found = nullptr;
        const int rc = PyDict_GetItemRef(theirs.get(), key, &found);
        Ref other_field = Ref::steal(found);
        if (rc < 0) {
            return error;
        }
        if (rc == 0) {
            answer = false;
            return Status::ok;
        }
        Ref a = attr<"value">(f);
        if (!a) {
            return error;
        }
        Ref bv = attr<"value">(other_field.get());
        if (!bv) {
            return error;
        }
        // Each nested check counts one level toward the recursion limit.
        RecursionGuard guard(" while comparing schemas");
        if (guard.failed()) {
            return error;
        }
        Ref r = Ref::steal(PyObject_CallMethod(a.get(), "is_compatible", "O", bv.get()));
        if (!r) {
            return error;
        }
        const Maybe<bool> t = truth(r.get());
        if (!t) {
            return error;
        }
        answer = *t;
        return Status::ok;
    });
    if (failed(st)) {
        return error;
    }
    return new_bool(answer);
}

// ---- properties and setters -----------------------------------------------------------------

template <Ref State::*Member>
Ref get_member(PyObject *self)
{
    // Reads one member under shared access and returns a new reference to it.
    State &s = state(self);
    SharedBorrow hold(s.borrow);
    if (hold.failed()) {
        return error;
    }
    return Ref::borrow((s.*Member).get());
}

Ref get_allow(PyObject *self)
{
    State &s = state(self);
    SharedBorrow hold(s.borrow);
    if (hold.failed()) {
        return error;
    }
    return new_bool(s.allow_nonconst_keys);
}

template <Ref SchemaMeta::*Member>
Ref get_cache(PyObject *self)
{
    State &s = state(self);
    SharedBorrow hold(s.borrow);
    if (hold.failed()) {
        return error;
    }
    // A cache entry that was never set reads as None.
    PyObject *v = (s.caches().*Member).get();
    return Ref::borrow(none_if_null(v));
}

template <bool SchemaMeta::*Member>
Ref get_cache_flag(PyObject *self)
{
    State &s = state(self);
    SharedBorrow hold(s.borrow);
    if (hold.failed()) {
        return error;
    }
    return new_bool(s.caches().*Member);
}

template <Ref State::*Member>
Ref set_member(PyObject *self, PyObject *value)
{
    // Takes the new value as given, with no check. The swap under exclusive access leaves the
    // displaced value in `old`, released only after the access ends, as its release may run code
    // that reads this schema.
    Ref old = Ref::borrow(value);
    {
        ExclusiveBorrow hold(state(self).borrow);
        if (hold.failed()) {
            return error;
        }
        std::swap(old, state(self).*Member);
    }
    return none();
}

// ---- class -------------------------------------------------------------------------------------

}  // namespace

// The funnel probes and the cache introspection (`schema_introspect.cpp`).
Ref schema_funnel_leaf(PyObject *self, FastArgs fa);
Ref schema_funnel_validate_field(PyObject *self, FastArgs fa);
Ref schema_field_meta_classes(PyObject *self);
Ref schema_recompute_caches(PyObject *self);
Ref schema_open_plan_info(PyObject *self);

// Called first with `counted` false, it enters a recursion guard and calls itself once with
// `counted` true, so the guard covers the whole apply. That inner call takes shared access and
// opens an undo scope. If any exception is pending afterwards, the scope is refused.
Ref apply_held(PyObject *schema, PyObject *dict_obj, bool allow_partial, PyObject *child_transform,
               PyObject *root_path, bool respect_enable_wrap, bool inplace, bool counted)
{
    if (!counted) {
        RecursionGuard depth(" while applying a schema");
        if (depth.failed()) {
            return error;
        }
        return apply_held(schema, dict_obj, allow_partial, child_transform, root_path, respect_enable_wrap,
                          inplace, true);
    }
    SharedBorrow hold(state(schema).borrow);
    if (hold.failed()) {
        return error;
    }
    // A live member bound before a later field refused is unbound again.
    undo::Scope undo;
    Ref applied =
        apply(schema, dict_obj, allow_partial, child_transform, root_path, respect_enable_wrap, inplace);
    if (PyErr_Occurred() != nullptr) {
        undo.refuse();
    }
    return applied;
}

namespace {

const Signature APPLY_SIG{"apply",
                          {arg("dict_obj"), opt("allow_partial"), opt("child_transform"), opt("root_path"),
                           opt("respect_enable_wrap"), opt("inplace")},
                          {.method = true}};

// The three flag conversions chain: each runs only if the one before succeeded, and is otherwise
// an error too, so the single check on `inplace` covers all three. allow_partial and
// respect_enable_wrap default to false, inplace to true. A None child_transform or root_path
// reaches `apply_held` as nullptr.
Ref schema_apply_method(PyObject *self, FastArgs fa)
{
    Bound b;
    if (failed(APPLY_SIG.bind(fa, b))) {
        return error;
    }
    Maybe<bool> allow_partial = bool_arg("allow_partial", b[1], false, ArgCause::ConversionCause);
    Maybe<bool> respect = allow_partial
                              ? bool_arg("respect_enable_wrap", b[4], false, ArgCause::ConversionCause)
                              : Maybe<bool>(error);
    Maybe<bool> inplace =
        respect ? bool_arg("inplace", b[5], true, ArgCause::ConversionCause) : Maybe<bool>(error);
    if (!inplace) {
        return error;
    }
    return apply_held(self, b[0], *allow_partial, b.null_if_none(2), b.null_if_none(3), *respect, *inplace);
}

const Signature VALIDATE_SIG2{
    "validate", {arg("dict_obj"), opt("allow_partial"), opt("root_path")}, {.method = true}};

// The same recursion guard and shared access as `apply`, but with no undo scope; a None root_path
// is passed as nullptr.
Ref schema_validate_method(PyObject *self, FastArgs fa)
{
    Bound b;
    if (failed(VALIDATE_SIG2.bind(fa, b))) {
        return error;
    }
    Maybe<bool> allow_partial = bool_arg("allow_partial", b[1], false, ArgCause::ConversionCause);
    if (!allow_partial) {
        return error;
    }
    RecursionGuard depth(" while applying a schema");
    if (depth.failed()) {
        return error;
    }
    SharedBorrow hold(state(self).borrow);
    if (hold.failed()) {
        return error;
    }
    return validate(self, b[0], *allow_partial, b.null_if_none(2));
}

// merge and from_json are classmethods; each docstring opens with the text signature that
// `inspect` reads.
PyMethodDef SCHEMA_METHODS[] = {
    method<schema_apply_method>("apply",
                                "apply($self, dict_obj, allow_partial=False, child_transform=None, "
                                "root_path=None, respect_enable_wrap=False, inplace=True)\n--\n\n"),
    method<schema_validate_method>("validate",
                                   "validate($self, dict_obj, allow_partial=False, root_path=None)\n--\n\n"),
    method<schema_merge_method>("merge", "merge($cls, schema_list, name=None, description=None)\n--\n\n",
                                METH_CLASS),
    method_onearg<schema_extend>("extend", "extend($self, base)\n--\n\n"),
    method<schema_get>("get", "get($self, key, default=None)\n--\n\n"),
    method_noargs<schema_view<dict_keys_view>>("keys", "keys($self)\n--\n\n"),
    method_noargs<schema_view<dict_values_view>>("values", "values($self)\n--\n\n"),
    method_noargs<schema_view<dict_items_view>>("items", "items($self)\n--\n\n"),
    method_onearg<get_field>("get_field", "get_field($self, key)\n--\n\n"),
    method_onearg<schema_resolve>("resolve", "resolve($self, keys)\n--\n\n"),
    method<schema_format>("format",
                          "format($self, compact=False, verbose=True, root_indent=0, cls_name=None, "
                          "bracket_type=None, fields_only=False, **kwargs)\n--\n\n"),
    method<schema_to_json>("to_json", "to_json($self, **kwargs)\n--\n\n"),
    method<schema_from_json>("from_json", "from_json($cls, json_value, **kwargs)\n--\n\n", METH_CLASS),
    method_noargs<schema_copy>("__copy__", "__copy__($self)\n--\n\n"),
    method<schema_deepcopy>("__deepcopy__", "__deepcopy__($self, memo)\n--\n\n"),
    method_onearg<schema_is_compatible>("is_compatible", "is_compatible($self, other)\n--\n\n"),
    method_onearg<set_member<&State::name>>("set_name", "set_name($self, name)\n--\n\n"),
    method_onearg<set_member<&State::description>>("set_description",
                                                   "set_description($self, description)\n--\n\n"),
    method<schema_funnel_leaf>("_funnel_leaf", "_funnel_leaf($self, key, value)\n--\n\n"),
    method<schema_funnel_validate_field>(
        "_funnel_validate_field",
        "_funnel_validate_field($self, key, value, allow_partial=False, root_path=None)\n--\n\n"),
    method_noargs<schema_field_meta_classes>("_field_meta_classes", "_field_meta_classes($self)\n--\n\n"),
    method_noargs<schema_recompute_caches>("_recompute_caches", "_recompute_caches($self)\n--\n\n"),
    method_noargs<schema_open_plan_info>("_open_plan_info", "_open_plan_info($self)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

// Read-only attributes: the setter slot is empty, so name and description change only through
// set_name and set_description.
#define NORV_GET(name, fn) {name, shim_getter<fn>, nullptr, nullptr, nullptr}

// Each underscored name aliases the same getter as its public counterpart.
PyGetSetDef SCHEMA_GETSET[] = {
    NORV_GET("name", get_member<&State::name>),
    NORV_GET("description", get_member<&State::description>),
    NORV_GET("metadata", get_member<&State::metadata>),
    NORV_GET("dynamic_field", get_member<&State::dynamic_field>),
    NORV_GET("fields", get_member<&State::fields>),
    NORV_GET("_fields", get_member<&State::fields>),
    NORV_GET("allow_nonconst_keys", get_allow),
    NORV_GET("_allow_nonconst_keys", get_allow),
    NORV_GET("_has_const_keys", get_cache_flag<&SchemaMeta::has_const_keys>),
    NORV_GET("_has_nonconst_keys", get_cache_flag<&SchemaMeta::has_nonconst_keys>),
    NORV_GET("_const_apply_fields", get_cache<&SchemaMeta::const_apply_fields>),
    NORV_GET("_const_bulk_check", get_cache<&SchemaMeta::const_bulk_check>),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Visits the heap type, the five held objects and whatever the caches hold.
int schema_traverse(PyObject *self, visitproc visit, void *arg)
{
    Py_VISIT(Py_TYPE(self));
    State &s = state(self);
    for (const Ref *r : {&s.fields, &s.name, &s.description, &s.metadata, &s.dynamic_field}) {
        Py_VISIT(r->get());
    }
    return s.meta ? s.meta->traverse(visit, arg) : 0;
}

// Leaves an empty, well-formed schema behind: code that reaches it during
// the collection finds no fields and no caches.
int schema_clear(PyObject *self)
{
    // The caches are moved out first and released when `meta` leaves scope, after the rest of the
    // state is replaced.
    State &s = state(self);
    std::unique_ptr<SchemaMeta> meta = std::move(s.meta);
    Ref fresh = Ref::steal(PyDict_New());
    if (fresh) {
        std::swap(s.fields, fresh);
    }
    else {
        // Keep the old dict (a leak, never a dangling read); a clear cannot
        // raise, so the MemoryError is reported as unraisable.
        PyErr_WriteUnraisable(self);
    }
    // The four objects are swapped for None and released together on return, once every member
    // already holds its replacement.
    Ref old[] = {none(), none(), none(), none()};
    std::swap(old[0], s.name);
    std::swap(old[1], s.description);
    std::swap(old[2], s.metadata);
    std::swap(old[3], s.dynamic_field);
    return 0;
}

// The `State` lives inside the object, so its destructor is run in place rather than through
// delete.
void destroy_state(PyObject *self) noexcept
{
    state(self).~State();
}

// Hashing is disabled, so schemas are unhashable; `s[key]` and `key in s` both resolve through
// `find_field`.
PyType_Slot SCHEMA_SLOTS[] = {
    {Py_tp_doc, const_cast<char *>("Schema(fields, name=None, base_schema_list=None, description=None, *, "
                                   "allow_nonconst_keys=False, metadata=None, for_cls=None)\n--\n\n"
                                   "An ordered mapping from key specs to fields.")},
    {Py_tp_new, reinterpret_cast<void *>(schema_tp_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(gc_dealloc<destroy_state>)},
    {Py_tp_traverse, reinterpret_cast<void *>(schema_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(schema_clear)},
    {Py_tp_richcompare, reinterpret_cast<void *>(schema_richcompare)},
    {Py_tp_hash, reinterpret_cast<void *>(PyObject_HashNotImplemented)},
    {Py_tp_str, reinterpret_cast<void *>(schema_str)},
    {Py_tp_repr, reinterpret_cast<void *>(schema_repr)},
    {Py_mp_subscript, reinterpret_cast<void *>(schema_subscript)},
    {Py_sq_contains, reinterpret_cast<void *>(schema_contains)},
    {Py_tp_methods, SCHEMA_METHODS},
    {Py_tp_getset, SCHEMA_GETSET},
    {0, nullptr},
};

// A GC-tracked type whose attributes cannot be set from Python, with no variable-size part.
PyType_Spec SCHEMA_SPEC = {
    .name = "norv_core._native.Schema",
    .basicsize = sizeof(SchemaObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = SCHEMA_SLOTS,
};

// Runs when the type is created, tagging the class with the same name `to_json` writes under
// `_type`.
Status init_class(PyTypeObject *tp)
{
    return set_serializable_class_attrs(tp, "norv.typing.Schema");
}

}  // namespace

PyTypeObject *type()
{
    return TYPE.get(&SCHEMA_SPEC, nullptr, init_class);
}

// Exact type only: an instance of any other type, subclass included, is not a Schema here.
bool is_schema(PyObject *o) noexcept
{
    PyTypeObject *tp = TYPE.peek();
    return tp != nullptr && Py_TYPE(o) == tp;
}

State &state(PyObject *self) noexcept
{
    return reinterpret_cast<SchemaObject *>(self)->s;
}

// A native field gives its stored meta; any other object gets one built from its key's
// `const_text`, the object itself and its `value`.
Maybe<MetaPtr> field_meta_for(PyObject *f)
{
    if (field::is_field(f)) {
        return field::field_meta(f);
    }
    Ref key = attr<"key">(f);
    if (!key) {
        return error;
    }
    Ref text = attr<"const_text">(key.get());
    if (!text) {
        return error;
    }
    Ref value = attr<"value">(f);
    if (!value) {
        return error;
    }
    return field::build_field_meta(text.get(), f, value.get());
}

// ---- key resolution ---------------------------------------------------------------------------

Maybe<std::pair<Ref, Ref>> resolve_inner(PyObject *self, PyObject *keys)
{
    // Runs under the caller's shared access and splits `keys` into (resolved, unmatched). Without
    // nonconst keys, unmatched lists the keys that name no field. In that case resolved is the
    // cached constant resolution, the same object on every call, or an empty dict. Otherwise a key
    // naming a field is remembered. Any other key goes to the first nonconst spec whose `match` is
    // truthy, or else to unmatched. resolved then maps every spec in fields order: nonconst ones
    // to their matched lists, constant ones to [text] when given, else [].
    State &s = state(self);
    Ref fields = Ref::borrow(s.fields.get());
    const SchemaMeta &m = s.caches();
    Ref unmatched = Ref::steal(PyList_New(0));
    Ref it = Ref::steal(PyObject_GetIter(keys));
    if (!unmatched || !it) {
        return error;
    }
    if (!m.has_nonconst_keys) {
        for (;;) {
            Ref k = Ref::steal(PyIter_Next(it.get()));
            if (!k) {
                if (PyErr_Occurred()) {
                    return error;
                }
                break;
            }
            const int in = PyDict_Contains(fields.get(), k.get());
            if (in < 0 || (!in && PyList_Append(unmatched.get(), k.get()) < 0)) {
                return error;
            }
        }
        Ref resolved = m.const_resolution ? Ref::borrow(m.const_resolution.get()) : Ref::steal(PyDict_New());
        if (!resolved) {
            return error;
        }
        return std::pair<Ref, Ref>(std::move(resolved), std::move(unmatched));
    }
    Ref nonconst = Ref::borrow(m.nonconst_keys.get());
    const Py_ssize_t n = PyList_GET_SIZE(nonconst.get());
    // One list per nonconst spec, indexed as `nonconst_keys` is.
    std::vector<Ref> matched(static_cast<std::size_t>(n));
    for (Ref &l : matched) {
        l = Ref::steal(PyList_New(0));
        if (!l) {
            return error;
        }
    }
    Ref given = Ref::steal(PySet_New(nullptr));
    if (!given) {
        return error;
    }
    for (;;) {
        Ref k = Ref::steal(PyIter_Next(it.get()));
        if (!k) {
            if (PyErr_Occurred()) {
                return error;
            }
            break;
        }
        const int in = PyDict_Contains(fields.get(), k.get());
        if (in < 0) {
            return error;
        }
        if (in) {
            // Remembered so the constant entries below can tell given keys.
            if (PySet_Add(given.get(), k.get()) < 0) {
                return error;
            }
            continue;
        }
        bool taken = false;
        for (Py_ssize_t i = 0; i < n && !taken; ++i) {
            Ref r =
                Ref::steal(PyObject_CallMethod(PyList_GET_ITEM(nonconst.get(), i), "match", "O", k.get()));
            if (!r) {
                return error;
            }
            const Maybe<bool> t = truth(r.get());
            if (!t || (*t && PyList_Append(matched[i].get(), k.get()) < 0)) {
                return error;
            }
            taken = *t;
        }
        if (!taken && PyList_Append(unmatched.get(), k.get()) < 0) {
            return error;
        }
    }
    Ref resolved = Ref::steal(PyDict_New());
    if (!resolved) {
        return error;
    }
    // Nonconst specs take their lists in `nonconst_keys` order; a spec beyond its length gets an
    // empty list. Example: fields {"a", p} with p matching only "x", and keys ["a", "x", "y"],
    // give ({"a": ["a"], p: ["x"]}, ["y"]).
    Py_ssize_t next_nonconst = 0;
    const Status st = dict_for_each(fields.get(), [&](PyObject *spec, PyObject *) -> Status {
        Maybe<bool> is_const = truth_attr<"is_const">(spec);
        if (!is_const) {
            return error;
        }
        if (!*is_const) {
            Ref l = next_nonconst < n ? std::move(matched[next_nonconst++]) : Ref::steal(PyList_New(0));
            return l ? check(PyDict_SetItem(resolved.get(), spec, l.get())) : Status(error);
        }
        Ref text = attr<"const_text">(spec);
        if (!text) {
            return error;
        }
        const int was_given = PySet_Contains(given.get(), text.get());
        if (was_given < 0) {
            return error;
        }
        Ref l = Ref::steal(PyList_New(0));
        if (!l || (was_given && PyList_Append(l.get(), text.get()) < 0)) {
            return error;
        }
        return check(PyDict_SetItem(resolved.get(), spec, l.get()));
    });
    if (failed(st)) {
        return error;
    }
    return std::pair<Ref, Ref>(std::move(resolved), std::move(unmatched));
}

}  // namespace norv::typing::schema
