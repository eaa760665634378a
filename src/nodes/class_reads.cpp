/*
 * Caches class attribute reads per type in an eight-entry table indexed by a hash of the type's
 * address. Each entry is valid only while the type's version tag matches the one it was filled
 * under. `read_class` and `read_class_optional` answer from the current entry when it holds the
 * name. Otherwise they read through the normal protocol and keep the result only when a plain MRO
 * lookup finds that same object. `is_inferential` keeps only a negative answer, and only for a
 * class with no `infer` attribute.
 */
#include "nodes/class_reads.hpp"

#include "core/names.hpp"
#include "nodes/markers.hpp"

namespace norv::nodes {

namespace {

// The table follows the order of `ClassReads::Name`, so a new name needs its entry at the same
// position.
PyObject *name_of(ClassReads::Name name)
{
    // In the order of `ClassReads::Name`.
    static constexpr PyObject *(*const NAMES[ClassReads::COUNT])() = {
        &interned<"sym_jsonify">,
        &interned<"__serialization_key__">,
        &interned<"__schema__">,
        &interned<"__sym_options__">,
        &interned<"__slot_field_names__">,
        &interned<"__slot_symbolic_field_names__">,
        &interned<"sym_fields">,
        &interned<"_non_symbolic_fields">,
        &interned<"_sym_post_init_is_noop">,
        &interned<"__slot_reserved__">,
        &interned<"__slot_field_offsets__">,
        &interned<"__slot_storage__">,
    };
    return NAMES[name]();
}

std::size_t index_of(const PyTypeObject *tp) noexcept
{
    // Shifting the 64-bit product right by 61 keeps its top three bits, giving an index from 0 to
    // 7 for the eight entries. Two types that share an index evict each other through `claim`.
    return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(tp) * 0x9E3779B97F4A7C15ULL) >> 61);
}

}  // namespace

ClassReads::Entry *ClassReads::current(PyTypeObject *tp) noexcept
{
    Entry &e = entries_[index_of(tp)];
    // A version tag of 0 vouches for nothing, so it never matches, even against a zeroed entry.
    return e.type == tp && e.version != 0 && e.version == tp->tp_version_tag ? &e : nullptr;
}

ClassReads::Entry &ClassReads::claim(PyTypeObject *tp, unsigned int version) noexcept
{
    Entry &e = entries_[index_of(tp)];
    // Resetting the whole entry drops every value read under another type or version before the
    // new one is stored.
    if (e.type != tp || e.version != version) {
        e = Entry{.type = tp, .version = version};
    }
    return e;
}

ClassReads &record_class_reads() noexcept
{
    static ClassReads reads;
    return reads;
}

void ClassReads::remember(PyTypeObject *tp, Name name, PyObject *value) noexcept
{
    PyObject *found = nullptr;
    // A found object that differs from the read value means a descriptor or metaclass answered,
    // and such a result is not kept. An absent name (nullptr) is not kept either.
    if (value != nullptr && plain_class_lookup(tp, name_of(name), &found) && found == value &&
        tp->tp_version_tag != 0) {
        claim(tp, tp->tp_version_tag).values[name] = found;
    }
}

Ref ClassReads::read_class(PyTypeObject *tp, Name name)
{
    if (Entry *e = current(tp); e != nullptr && e->values[name] != nullptr) {
        return Ref::borrow(e->values[name]);
    }
    Ref value = class_attr(reinterpret_cast<PyObject *>(tp), name_of(name));
    remember(tp, name, value.get());
    return value;
}

Maybe<Ref> ClassReads::read_class_optional(PyTypeObject *tp, Name name)
{
    if (Entry *e = current(tp); e != nullptr && e->values[name] != nullptr) {
        return Ref::borrow(e->values[name]);
    }
    Maybe<Ref> value = class_attr_optional(reinterpret_cast<PyObject *>(tp), name_of(name));
    if (value) {
        remember(tp, name, value->get());
    }
    return value;
}

Maybe<bool> ClassReads::is_inferential(PyObject *value)
{
    PyTypeObject *tp = Py_TYPE(value);
    // Only "not inferential" is cached. A positive answer is always recomputed.
    if (Entry *e = current(tp); e != nullptr && e->not_inferential) {
        return false;
    }
    const Maybe<bool> inferential = markers::is_inferential(value);
    PyObject *found = nullptr;
    // The cache is filled only when no `infer` is found along the MRO, since an `infer` attribute
    // could make other instances of the class inferential.
    if (inferential && !*inferential && plain_class_lookup(tp, interned<"infer">(), &found) &&
        found == nullptr && tp->tp_version_tag != 0) {
        claim(tp, tp->tp_version_tag).not_inferential = true;
    }
    return inferential;
}

}  // namespace norv::nodes
