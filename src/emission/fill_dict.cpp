// The entries of one emitted dict, in the order the host's serializer writes
// them: a schema's order (constant fields in declaration order, an open
// schema's other stored keys at its wildcard's place) with frozen fields and
// missing values left out, or storage order without a schema. Shapes whose
// order cannot be reproduced here decline.
#include <optional>

#include "core/none.hpp"
#include "core/args.hpp"
#include "core/dict_keys.hpp"
#include "core/names.hpp"
#include "nodes/container_bridge.hpp"
#include "emission/to_json.hpp"
#include "typing/schema/open_plan.hpp"
#include "typing/schema/schema.hpp"
#include "typing/value_specs/base.hpp"

namespace norv::emission {

namespace {

namespace schema = typing::schema;

// out[key] := the walked value.
Maybe<bool> emit(PyObject *out, PyObject *key, PyObject *value, Walk &w)
{
    if (is_wire_primitive(value)) {  // walks as itself
        if (PyDict_SetItem(out, key, value) < 0) {
            return error;
        }
        return true;
    }
    return store_answer(out, key, walk(value, w));
}

// Every entry the residue of an open schema or a storage-order fill leaves
// out (`left_out`) is passed by in place; the others are emitted in place
// when that runs no Python code.
template <class LeftOut>
auto emitted_in_place(PyObject *out, LeftOut &&left_out)
{
    return [out, left_out](PyObject *key, PyObject *value) -> InPlace {
        if (left_out(key, value)) {
            return true;
        }
        return emit_in_place(out, key, value);
    };
}

// The type of the host's missing value: a value of exactly that type is left out.
PyTypeObject *missing_type()
{
    return Py_TYPE(nodes::bridge::get().missing_value);
}

// The source dict of one fill, read as one state of it. While the fill has
// run no Python code, the live dict is still that state and is read in
// place; before a step that may run some (a walk of a value that is no wire
// primitive, a host spec's `frozen`, a lookup that compares keys in Python)
// while the source remains to be read, the fill takes every entry in one step
// (`settle`) and reads them from then on.
//
// Plain lookups of a schema's constant keys come in the schema's order. A
// source filled in that order under the schema's own key objects (as
// construction fills a field dict) holds each key at the entry after the
// previous one: that entry is tried first, by key identity, which finds what
// the lookup would without hashing.
class Source {
public:
    Source(PyObject *dict, PyTypeObject *missing, Walk &w) noexcept : dict_(dict), missing_(missing), w_(w) {}

    // Takes every entry now, unless taken already.
    void settle()
    {
        if (taken_) {
            return;
        }
        // The cursor's place among the entries: how many lie before its position.
        std::size_t before = 0;
        for (Py_ssize_t pos = 0; pos < next_ && PyDict_Next(dict_, &pos, nullptr, nullptr);) {
            before += pos <= next_ ? 1 : 0;
        }
        taken_.emplace(w_.held);
        taken_->take_dict(dict_, 0, PyDict_GET_SIZE(dict_));
        next_ = static_cast<Py_ssize_t>(before);
    }

    // The stored value of `key`, unless it is absent or missing (an empty Ref).
    Maybe<Ref> present(PyObject *key)
    {
        Maybe<Ref> value = taken_ ? lookup_taken(key) : lookup_in_place(key);
        if (value && *value && Py_TYPE(value->get()) == missing_) {
            return Ref();
        }
        return value;
    }

    // Every entry in storage order; `in_place(key, value)` and `body(key,
    // value)` as for `dict_while`: the source is read in place up to the
    // first entry `in_place` declines.
    template <class Visit, class F>
    Maybe<bool> each(Visit &&in_place, F &&body)
    {
        std::size_t from = 0;
        if (!taken_) {
            Py_ssize_t pos = 0;
            PyObject *k = nullptr, *v = nullptr;
            for (; PyDict_Next(dict_, &pos, &k, &v); ++from) {
                const InPlace done = in_place(k, v);
                if (done.declined()) {
                    settle();
                    break;
                }
                if (!done.goes_on()) {
                    return done.stop();
                }
            }
            if (!taken_) {
                return true;
            }
        }
        for (std::size_t i = 2 * from; i < taken_->size(); i += 2) {
            const Maybe<bool> go_on = body((*taken_)[i], (*taken_)[i + 1]);
            if (!go_on || !*go_on) {
                return go_on;
            }
        }
        return true;
    }

private:
    Maybe<Ref> lookup_in_place(PyObject *key)
    {
        Py_ssize_t next = next_;
        PyObject *k = nullptr, *v = nullptr;
        if (PyDict_Next(dict_, &next, &k, &v) && k == key) {
            next_ = next;
            return Ref::borrow(v);
        }
        // A hash lookup compares keys: natively when both sides are exact strs.
        if (str_keys_ < 0) {
            str_keys_ = exact_str_keys(dict_) ? 1 : 0;
        }
        if (str_keys_ == 0 || !PyUnicode_CheckExact(key)) {
            settle();
            return lookup_taken(key);
        }
        PyObject *found = nullptr;
        if (PyDict_GetItemRef(dict_, key, &found) < 0) {
            return error;
        }
        return Ref::steal(found);
    }

    Maybe<Ref> lookup_taken(PyObject *key)
    {
        const Members &taken = *taken_;
        const auto at = static_cast<std::size_t>(next_);
        if (2 * at < taken.size() && taken[2 * at] == key) {
            ++next_;
            return Ref::borrow(taken[2 * at + 1]);
        }
        if (!by_key_) {
            // The entries taken, by key: hashing them may run code now.
            by_key_ = Ref::steal(PyDict_New());
            if (!by_key_) {
                return error;
            }
            for (std::size_t i = 0; i < taken.size(); i += 2) {
                if (PyDict_SetItem(by_key_.get(), taken[i], taken[i + 1]) < 0) {
                    return error;
                }
            }
        }
        PyObject *found = nullptr;
        if (PyDict_GetItemRef(by_key_.get(), key, &found) < 0) {
            return error;
        }
        return Ref::steal(found);
    }

    PyObject *dict_;
    PyTypeObject *missing_;
    Walk &w_;
    // Key, value, ...: every entry, once taken.
    std::optional<Members> taken_;
    Ref by_key_;
    // Where the cursor looks next: a `PyDict_Next` position in place, an
    // entry's index once taken.
    Py_ssize_t next_ = 0;
    // In place: whether every key is an exact str (-1: not looked at yet).
    int str_keys_ = -1;
};

// Every stored entry in storage order; values of type `skip` (when given) are
// left out.
Maybe<bool> fill_storage_order(PyObject *source, Walk &w, PyObject *out, PyTypeObject *skip)
{
    auto skipped = [skip](PyObject *, PyObject *value) { return Py_TYPE(value) == skip; };
    return dict_while(source, w.held, emitted_in_place(out, skipped),
                      [&](PyObject *key, PyObject *value) -> Maybe<bool> {
                          if (skipped(key, value)) {
                              return true;
                          }
                          return emit(out, key, value, w);
                      });
}

// The truth of a value spec's `frozen`; a final native spec (`native`)
// answers from its state without the property call.
Maybe<bool> spec_frozen(PyObject *spec, bool native)
{
    if (native) {
        typing::base::NativeRead read(spec);
        if (read.failed()) {
            return error;
        }
        return read.engine().frozen;
    }
    return truth_attr<"frozen">(spec);
}

// Whether a field's `frozen` is read without running Python code: a native
// field asks its value spec, a final native one.
bool field_frozen_natively(PyObject *field)
{
    if (!typing::field::is_field(field)) {
        return false;
    }
    Ref spec = typing::field::value_spec_of(field);
    return spec && typing::base::is_final_native(spec.get());
}

// One item of `_const_apply_fields`: a (key text, field, value spec) tuple.
// `more`: lookups in the source follow this one.
Maybe<bool> fill_const_entry(Source &source, PyObject *item, Walk &w, PyObject *out, bool more)
{
    if (!PyTuple_Check(item)) {
        return raise_not_instance(item, "tuple");
    }
    PyObject *key = PyTuple_GetItem(item, 0);
    PyObject *spec = key != nullptr ? PyTuple_GetItem(item, 2) : nullptr;
    if (spec == nullptr) {
        return error;
    }
    if (w.leaves_frozen_out()) {
        const bool native = typing::base::is_final_native(spec);
        if (!native) {
            source.settle();
        }
        const Maybe<bool> frozen = spec_frozen(spec, native);
        if (!frozen || *frozen) {
            return frozen ? Maybe<bool>(true) : Maybe<bool>(error);
        }
    }
    Maybe<Ref> value = source.present(key);
    if (!value || !*value) {
        return value ? Maybe<bool>(true) : Maybe<bool>(error);
    }
    PyObject *v = value->get();
    // A host schema's key may hash in Python: the store then runs code too.
    if (more && (!is_wire_primitive(v) || !plain_key(key))) {
        source.settle();
    }
    if (is_wire_primitive(v)) {  // walks as itself
        if (PyDict_SetItem(out, key, v) < 0) {
            return error;
        }
        return true;
    }
    return store_answer(out, key, walk(v, w));
}

// A schema of constant keys only: its fields in declaration order; stored
// keys that are no field of it are not emitted.
Maybe<bool> fill_const(Source &source, PyObject *caf, Walk &w, PyObject *out)
{
    if (caf == Py_None) {
        return false;
    }
    if (!PyTuple_CheckExact(caf)) {
        // Iterating a host's sequence runs Python code between the lookups.
        source.settle();
        return items_while(caf, [&](PyObject *item) { return fill_const_entry(source, item, w, out, true); });
    }
    // A tuple (a native schema's own) is read in place: nothing can change it.
    const Py_ssize_t n = PyTuple_GET_SIZE(caf);
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Maybe<bool> go_on = fill_const_entry(source, PyTuple_GET_ITEM(caf, i), w, out, i + 1 < n);
        if (!go_on || !*go_on) {
            return go_on;
        }
    }
    return true;
}

// The open plan's constant entries [from, to), in declaration order.
Maybe<bool> fill_plan_consts(const schema::OpenSchemaPlan &plan, std::size_t from, std::size_t to,
                             Source &source, Walk &w, PyObject *out)
{
    for (std::size_t i = from; i < to; ++i) {
        PyObject *key = plan.const_pairs[i].first.get();
        if (w.leaves_frozen_out()) {
            PyObject *field = plan.const_fields[i].get();
            if (!field_frozen_natively(field)) {
                source.settle();
            }
            const Maybe<bool> frozen = truth_attr<"frozen">(field);
            if (!frozen) {
                return error;
            }
            if (*frozen) {
                continue;
            }
        }
        Maybe<Ref> value = source.present(key);
        if (!value) {
            return error;
        }
        if (!*value) {
            continue;
        }
        if (!is_wire_primitive(value->get()) || !plain_key(key)) {
            source.settle();
        }
        const Maybe<bool> emitted = emit(out, key, value->get(), w);
        if (!emitted || !*emitted) {
            return emitted;
        }
    }
    return true;
}

// A schema of constant keys and one plain string wildcard: the constant
// fields before the wildcard, the other stored keys in storage order, then
// the remaining constant fields. The schema stays held for reading
// throughout, so the plan cannot be replaced under the walk.
Maybe<bool> fill_dict_open(PyObject *dict, PyObject *schema_obj, Walk &w, PyObject *out,
                           PyTypeObject *missing)
{
    schema::State &s = schema::state(schema_obj);
    SharedBorrow hold(s.borrow, OnConflict::PanicOnReentry);
    if (hold.failed()) {
        return error;
    }
    const schema::OpenSchemaPlan *plan = s.caches().plan.get();
    if (plan == nullptr) {
        return false;
    }
    const Maybe<bool> str_keys = str_keys_only(dict);
    if (!str_keys || !*str_keys) {
        return str_keys;
    }
    Source source(dict, missing, w);
    const std::size_t split = plan->wildcard_pos;
    const Maybe<bool> head = fill_plan_consts(*plan, 0, split, source, w, out);
    if (!head || !*head) {
        return head;
    }
    bool residue = true;
    if (w.leaves_frozen_out()) {
        PyObject *wildcard = plan->wildcard_field.get();
        if (!field_frozen_natively(wildcard)) {
            source.settle();
        }
        const Maybe<bool> frozen = truth_attr<"frozen">(wildcard);
        if (!frozen) {
            return error;
        }
        residue = !*frozen;
    }
    if (residue) {
        // A constant key is found by its UTF-8 text, which runs no Python code.
        auto left_out = [&](PyObject *key, PyObject *value) {
            return schema::key_in_plan_consts(plan->const_index, key) || Py_TYPE(value) == missing;
        };
        const Maybe<bool> rest =
            source.each(emitted_in_place(out, left_out), [&](PyObject *key, PyObject *value) -> Maybe<bool> {
                if (left_out(key, value)) {
                    return true;
                }
                return emit(out, key, value, w);
            });
        if (!rest || !*rest) {
            return rest;
        }
    }
    return fill_plan_consts(*plan, split, plan->const_fields.size(), source, w, out);
}

// What the caches of a native schema say about its shape.
struct Shape {
    Ref const_apply_fields;  // or None
    Ref fields;
    Py_ssize_t nonconst_count;
    bool has_nonconst_keys;
    bool has_const_keys;
};

Maybe<Shape> shape_of(PyObject *schema_obj)
{
    schema::State &s = schema::state(schema_obj);
    SharedBorrow hold(s.borrow, OnConflict::PanicOnReentry);
    if (hold.failed()) {
        return error;
    }
    const schema::SchemaMeta &m = s.caches();
    PyObject *caf = m.const_apply_fields.get();
    return Shape{
        .const_apply_fields = Ref::borrow(none_if_null(caf)),
        .fields = Ref::borrow(s.fields.get()),
        .nonconst_count = m.nonconst_keys ? PyList_GET_SIZE(m.nonconst_keys.get()) : 0,
        .has_nonconst_keys = m.has_nonconst_keys,
        .has_const_keys = m.has_const_keys,
    };
}

// A native schema whose one key is a plain wildcard: storage order, missing
// values left out; a frozen wildcard declines.
Maybe<bool> fill_wildcard_only(PyObject *source, const Shape &shape, Walk &w, PyObject *out,
                               PyTypeObject *missing)
{
    if (shape.nonconst_count != 1) {
        return false;
    }
    const Maybe<bool> none_frozen =
        dict_while(shape.fields.get(), [](PyObject *, PyObject *field) -> Maybe<bool> {
            const Maybe<bool> frozen = truth_attr<"frozen">(field);
            return frozen ? Maybe<bool>(!*frozen) : Maybe<bool>(error);
        });
    if (!none_frozen || !*none_frozen) {
        return none_frozen;
    }
    return fill_storage_order(source, w, out, missing);
}

// A native schema, its caches read in place.
Maybe<bool> fill_native(PyObject *source, PyObject *schema_obj, Walk &w, PyObject *out)
{
    const Maybe<Shape> found = shape_of(schema_obj);
    if (!found) {
        return error;
    }
    const Shape &shape = *found;
    PyTypeObject *missing = missing_type();
    if (!shape.has_nonconst_keys) {
        Source read(source, missing, w);
        return fill_const(read, shape.const_apply_fields.get(), w, out);
    }
    if (shape.has_const_keys) {
        return fill_dict_open(source, schema_obj, w, out, missing);
    }
    return fill_wildcard_only(source, shape, w, out, missing);
}

}  // namespace

Maybe<bool> str_keys_only(PyObject *dict)
{
    Ref keys = Ref::steal(PyDict_Keys(dict));
    if (!keys) {
        return error;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
        if (!PyUnicode_Check(PyList_GET_ITEM(keys.get(), i))) {
            return false;
        }
    }
    return true;
}

Maybe<bool> fill_dict(PyObject *source, PyObject *schema_obj, Walk &w, PyObject *out)
{
    if (schema_obj == nullptr) {
        return fill_storage_order(source, w, out, nullptr);
    }
    if (schema::is_schema(schema_obj)) {
        return fill_native(source, schema_obj, w, out);
    }
    // Any other schema object answers through its attributes; only a schema
    // of constant keys can be ordered without its native caches.
    Ref caf = attr<"_const_apply_fields">(schema_obj);
    if (!caf) {
        return error;
    }
    PyTypeObject *missing = missing_type();
    Ref nonconst_attr = attr<"_has_nonconst_keys">(schema_obj);
    const Maybe<bool> nonconst = nonconst_attr ? to_bool(nonconst_attr.get()) : Maybe<bool>(error);
    if (!nonconst) {
        return error;
    }
    if (*nonconst) {
        return false;
    }
    Source read(source, missing, w);
    return fill_const(read, caf.get(), w, out);
}

}  // namespace norv::emission
