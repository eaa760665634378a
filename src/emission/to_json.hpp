// The to-JSON walk: a whole symbolic tree as the JSON-ready value the host's
// serializer makes of it with its default options, in one native pass. The
// walk owns five kinds of node (wire primitives, SymObject objects, inline-slot
// Records, SymDict and SymList); any other node anywhere makes the whole walk
// decline, so the host serializes in Python.
#pragma once

#include <Python.h>

#include <cstddef>

#include "core/dict_keys.hpp"
#include "core/error.hpp"
#include "core/members.hpp"
#include "core/recursion.hpp"
#include "core/ref.hpp"
#include "core/unfilled.hpp"
#include "nodes/class_reads.hpp"

namespace norv::emission {

// None, or a value whose type is exactly int, float, str or bool.
inline bool is_wire_primitive(PyObject *v) noexcept
{
    PyTypeObject *tp = Py_TYPE(v);
    return v == Py_None || tp == &PyLong_Type || tp == &PyUnicode_Type || tp == &PyFloat_Type ||
           tp == &PyBool_Type;
}

// The list's members, taken in one step (core/members.hpp), each mapped into a
// new list: a wire primitive as itself, any other through `each` (a
// Maybe<Ref>; an empty Ref declines the whole list, answered as an empty Ref).
// The output stays out of Python code's reach until full.
template <class Each>
Maybe<Ref> map_list_members(PyObject *list, MemberStack &held, Each &&each)
{
    Unfilled out = Unfilled::list(PyList_GET_SIZE(list));
    if (!out) {
        return error;
    }
    Py_ssize_t i = 0;
    auto in_place = [&](PyObject *item) -> InPlace {
        if (!is_wire_primitive(item)) {
            return InPlace();
        }
        PyList_SET_ITEM(out.get(), i++, Py_NewRef(item));
        return true;
    };
    const Maybe<bool> done = list_while(list, held, in_place, [&](PyObject *item) -> Maybe<bool> {
        Maybe<Ref> r = each(item);
        if (!r || !*r) {
            return r ? Maybe<bool>(false) : Maybe<bool>(error);
        }
        PyList_SET_ITEM(out.get(), i++, r->release());
        return true;
    });
    if (!done || !*done) {
        return done ? Maybe<Ref>(Ref()) : Maybe<Ref>(error);
    }
    return out.filled();
}

// Whether an entry is stored in the output as it is without running Python
// code: a wire primitive walks as itself, and an exact str or int key hashes
// and compares natively.
inline bool inert_entry(PyObject *key, PyObject *value) noexcept
{
    return is_wire_primitive(value) && plain_key(key);
}

// out[key] := value for an `inert_entry`, visited in place (core/members.hpp);
// any other entry is declined.
inline InPlace emit_in_place(PyObject *out, PyObject *key, PyObject *value)
{
    if (!inert_entry(key, value)) {
        return InPlace();
    }
    if (PyDict_SetItem(out, key, value) < 0) {
        return error;
    }
    return true;
}

// Nesting past this many owned nodes declines: the host's own path then
// answers (a tree that deep exhausts its recursion limit first). It sits far
// below the interpreter's C recursion limit, which the guard of each level
// enforces besides, so a deep tree declines rather than raising.
inline constexpr std::size_t MAX_WALK_DEPTH = 1000;

// One walk: its flag word (bit 0 leaves frozen fields out), the thread's
// stack bounds read once at the top, the current nesting, the class
// attributes read so far, and the members of the nodes on the current path
// that the walk took in one step.
struct Walk {
    unsigned flags;
    StackBounds bounds = StackBounds::current();
    std::size_t depth = 0;
    nodes::ClassReads classes{};
    MemberStack held{};

    bool leaves_frozen_out() const noexcept { return (flags & 1U) != 0; }
};

// out[key] := a step's answer; false when the step declined (an empty Ref).
inline Maybe<bool> store_answer(PyObject *out, PyObject *key, const Maybe<Ref> &answer)
{
    if (!answer) {
        return error;
    }
    if (!*answer) {
        return false;
    }
    if (PyDict_SetItem(out, key, answer->get()) < 0) {
        return error;
    }
    return true;
}

// A walk step's result: the walked value, a decline (an empty Ref), or an
// error.
Maybe<Ref> walk(PyObject *value, Walk &w);

// Fills `out` with the entries of `source` (a dict: a SymDict, an object's
// field dict, a record's view or raw cell values) that the host emits for it,
// in its order: `schema` (nullptr for none) decides which and in which order.
// True when filled, false for a decline.
Maybe<bool> fill_dict(PyObject *source, PyObject *schema, Walk &w, PyObject *out);

// Whether every key of the dict is a str (a subclass included), over a
// snapshot of its keys.
Maybe<bool> str_keys_only(PyObject *dict);

// Module functions, listed in module_functions.cpp.
extern PyMethodDef TO_JSON_WALK_DEF;             // _native_to_json_walk
extern PyMethodDef SET_DEFAULT_SYM_JSONIFY_DEF;  // _set_default_object_sym_jsonify

}  // namespace norv::emission
