#include "typing/value_specs/apply_messages.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace norv::typing::engine {

namespace {

// `concat_spans` where some piece is not ASCII: `length` characters.
Ref concat_wide(std::initializer_list<PieceSpan> parts, Py_ssize_t length)
{
    Py_UCS4 maxchar = 0x7f;
    for (PieceSpan part : parts) {
        for (const Piece &p : part) {
            if (p.str != nullptr) {
                maxchar = std::max(maxchar, PyUnicode_MAX_CHAR_VALUE(p.str));
            }
        }
    }
    Ref out = Ref::steal(PyUnicode_New(length, maxchar));
    if (!out) {
        return error;
    }
    const int kind = PyUnicode_KIND(out.get());
    void *data = PyUnicode_DATA(out.get());
    Py_ssize_t at = 0;
    auto write_ascii = [&](const char *text, Py_ssize_t n) {
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyUnicode_WRITE(kind, data, at + i, static_cast<Py_UCS4>(text[i]));
        }
        at += n;
    };
    for (PieceSpan part : parts) {
        for (const Piece &p : part) {
            if (p.str == nullptr) {
                write_ascii(p.ascii, p.length);
                continue;
            }
            if (p.quoted) {
                write_ascii("'", 1);
            }
            const Py_ssize_t n = PyUnicode_GET_LENGTH(p.str);
            if (PyUnicode_KIND(p.str) == kind) {
                std::memcpy(static_cast<char *>(data) + at * kind, PyUnicode_DATA(p.str),
                            static_cast<std::size_t>(n) * kind);
            }
            else if (PyUnicode_CopyCharacters(out.get(), at, p.str, 0, n) < 0) {
                return error;
            }
            at += n;
            if (p.quoted) {
                write_ascii("'", 1);
            }
        }
    }
    return out;
}

// An exact str whose repr is its text between single quotes: printable ASCII
// without a quote or a backslash.
bool plain_repr(PyObject *s) noexcept
{
    if (!PyUnicode_CheckExact(s) || !PyUnicode_IS_ASCII(s)) {
        return false;
    }
    const auto *c = static_cast<const unsigned char *>(PyUnicode_DATA(s));
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(s); i < n; ++i) {
        if (c[i] < 0x20 || c[i] > 0x7e || c[i] == '\\' || c[i] == '\'') {
            return false;
        }
    }
    return true;
}

}  // namespace

Ref concat_spans(std::initializer_list<PieceSpan> parts)
{
    Py_ssize_t length = 0;
    bool ascii = true;
    for (PieceSpan part : parts) {
        for (const Piece &p : part) {
            if (p.str != nullptr) {
                length += PyUnicode_GET_LENGTH(p.str) + (p.quoted ? 2 : 0);
                ascii = ascii && PyUnicode_IS_ASCII(p.str);
            }
            else {
                length += p.length;
            }
        }
    }
    if (!ascii) {
        return concat_wide(parts, length);
    }
    // Most messages are ASCII: every piece is bytes, copied in one pass.
    Ref out = Ref::steal(PyUnicode_New(length, 0x7f));
    if (!out) {
        return error;
    }
    char *at = static_cast<char *>(PyUnicode_DATA(out.get()));
    for (PieceSpan part : parts) {
        for (const Piece &p : part) {
            if (p.str == nullptr) {
                std::memcpy(at, p.ascii, static_cast<std::size_t>(p.length));
                at += p.length;
                continue;
            }
            const auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(p.str));
            if (p.quoted) {
                *at++ = '\'';
            }
            std::memcpy(at, PyUnicode_DATA(p.str), n);
            at += n;
            if (p.quoted) {
                *at++ = '\'';
            }
        }
    }
    return out;
}

bool native_text(PyObject *x, bool repr, NativeText &out) noexcept
{
    if (PyLong_CheckExact(x) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject *>(x))) {
        const auto r = std::to_chars(out.digits, out.digits + sizeof out.digits,
                                     PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject *>(x)));
        out.piece = Piece(out.digits, r.ptr - out.digits);
        return true;
    }
    if (!repr) {
        if (PyUnicode_CheckExact(x)) {
            out.piece = Piece(x);  // borrowed: the caller holds the value
            return true;
        }
        return false;
    }
    if (x == Py_None || x == Py_True || x == Py_False) {
        out.piece = x == Py_None ? Piece("None") : x == Py_True ? Piece("True") : Piece("False");
        return true;
    }
    if (plain_repr(x)) {
        out.piece = Piece(x, true);  // borrowed: the caller holds the value
        return true;
    }
    return false;
}

void raise_with_text(PyObject *type, PyObject *text)
{
    auto *tp = reinterpret_cast<PyTypeObject *>(type);
    auto *base = reinterpret_cast<PyTypeObject *>(PyExc_BaseException);
    if (tp->tp_new != base->tp_new || tp->tp_init != base->tp_init) {
        PyErr_SetObject(type, text);
        return;
    }
    Ref args = Ref::steal(PyTuple_New(1));
    if (!args) {
        return;
    }
    PyTuple_SET_ITEM(args.get(), 0, Py_NewRef(text));
    Ref exc = Ref::steal(tp->tp_new(tp, args.get(), nullptr));
    if (!exc) {
        return;
    }
    if (PyObject *handled = PyErr_GetHandledException()) {
        PyException_SetContext(exc.get(), handled);  // steals
    }
    PyErr_SetRaisedException(exc.release());
}

namespace {

// ---- texts of value types ----------------------------------------------------------
//
// The type-mismatch message names the expected value type and the value's
// class on every failed value. A class whose metaclass is `type` renders as
// `type.__repr__` makes it: from its `__module__`, qualified name and name.
// A new `__module__` (as any attribute stored in the class dict) gives the
// class a new version tag; the names are objects of their own, replaced
// whole. So the text is kept per class, tag and names. A class body may leave
// keys other than str in the class dict, whose comparison the `__module__`
// lookup could call: such a class is rendered every time.

struct ClassText {
    PyTypeObject *type;
    unsigned int tag;
    // Strong references, dropped when the slot is reused: the names are held
    // so that their identity stays theirs.
    PyObject *qualname;
    PyObject *name;
    PyObject *text;
};
ClassText CLASS_TEXTS[64];

bool str_keys_only(PyTypeObject *t)
{
    Ref dict = Ref::steal(PyType_GetDict(t));
    PyObject *key = nullptr, *item = nullptr;
    Py_ssize_t pos = 0;
    while (dict && PyDict_Next(dict.get(), &pos, &key, &item)) {
        if (!PyUnicode_CheckExact(key)) {
            return false;
        }
    }
    return bool(dict);
}

// The text of a class kept as above (borrowed: the next call may drop it), or
// nullptr for any other object; an error is only ever set with the failure.
Maybe<PyObject *> class_text(PyObject *t)
{
    if (!PyType_Check(t) || !Py_IS_TYPE(t, &PyType_Type)) {
        return nullptr;
    }
    auto *tp = reinterpret_cast<PyTypeObject *>(t);
    const bool heap = PyType_HasFeature(tp, Py_TPFLAGS_HEAPTYPE);
    auto *ht = reinterpret_cast<PyHeapTypeObject *>(tp);
    const auto bits = reinterpret_cast<std::uintptr_t>(tp);
    ClassText &slot = CLASS_TEXTS[((bits >> 4) ^ (bits >> 10)) % std::size(CLASS_TEXTS)];
    if (slot.type == tp && slot.tag != 0 && slot.tag == tp->tp_version_tag &&
        (!heap || (slot.qualname == ht->ht_qualname && slot.name == ht->ht_name))) {
        return slot.text;
    }
    if (!PyUnstable_Type_AssignVersionTag(tp) || (heap && !str_keys_only(tp))) {
        return nullptr;
    }
    Ref text = repr_of(t);
    if (!text) {
        return error;
    }
    Py_XSETREF(slot.text, text.release());
    Py_XSETREF(slot.qualname, heap ? Py_NewRef(ht->ht_qualname) : nullptr);
    Py_XSETREF(slot.name, heap ? Py_NewRef(ht->ht_name) : nullptr);
    slot.type = tp;
    slot.tag = tp->tp_version_tag;
    return slot.text;
}

// A tuple of such classes renders as `tuple.__repr__` joins their texts: kept
// while the members' texts are the very ones it was joined from (held, so
// that their identity stays theirs; a text object belongs to one class).
constexpr Py_ssize_t MAX_MEMBERS = 16;
struct TupleText {
    Py_ssize_t size;
    PyObject *members[MAX_MEMBERS];
    PyObject *text;  // strong references, all, dropped when the slot is reused
};
TupleText TUPLE_TEXTS[16];

// The text of a value type kept as above: a class's, or a tuple's of up to
// 16 such classes. Borrowed (the next call may drop it); nullptr for anything
// else. An error is only ever set with the failure.
Maybe<PyObject *> kept_text(PyObject *t)
{
    if (!PyTuple_CheckExact(t)) {
        return class_text(t);
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(t);
    if (n == 0 || n > MAX_MEMBERS) {
        return nullptr;
    }
    const auto bits = reinterpret_cast<std::uintptr_t>(t);
    TupleText &slot = TUPLE_TEXTS[((bits >> 4) ^ (bits >> 10)) % std::size(TUPLE_TEXTS)];
    Ref texts[MAX_MEMBERS];  // a later member may take an earlier one's slot
    bool same = slot.size == n;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Maybe<PyObject *> known = class_text(PyTuple_GET_ITEM(t, i));
        if (!known || *known == nullptr) {
            return known;
        }
        texts[i] = Ref::borrow(*known);
        same = same && slot.members[i] == *known;
    }
    if (same) {
        return slot.text;
    }
    Piece pieces[2 * MAX_MEMBERS + 1];
    pieces[0] = "(";
    std::size_t used = 1;
    for (Py_ssize_t i = 0; i < n; ++i) {
        pieces[used++] = Piece(texts[i].get());
        pieces[used++] = i + 1 < n ? Piece(", ") : n == 1 ? Piece(",)") : Piece(")");
    }
    Ref text = concat_spans({PieceSpan(pieces, used)});
    if (!text) {
        return error;
    }
    Py_XSETREF(slot.text, text.release());
    slot.size = n;
    for (Py_ssize_t i = 0; i < MAX_MEMBERS; ++i) {
        Py_XSETREF(slot.members[i], i < n ? texts[i].release() : nullptr);
    }
    return slot.text;
}

// The mismatch heads, kept per pair of texts.
struct MismatchHead {
    PyObject *expected;
    PyObject *encountered;
    PyObject *text;  // strong references, all three, dropped when the slot is reused
};
MismatchHead MISMATCH_HEADS[64];

}  // namespace

Ref type_text(PyObject *t, bool use_repr)
{
    Maybe<PyObject *> known = kept_text(t);
    if (!known) {
        return error;
    }
    if (*known != nullptr) {
        return Ref::borrow(*known);
    }
    return use_repr ? repr_of(t) : str_of(t);
}

Maybe<PyObject *> mismatch_head(PyObject *value_type, PyTypeObject *encountered)
{
    Maybe<PyObject *> known = kept_text(value_type);
    if (!known || *known == nullptr) {
        return known;
    }
    Ref expected = Ref::borrow(*known);  // the next lookup may take its slot
    known = class_text(reinterpret_cast<PyObject *>(encountered));
    if (!known || *known == nullptr) {
        return known;
    }
    const auto bits =
        reinterpret_cast<std::uintptr_t>(expected.get()) ^ (reinterpret_cast<std::uintptr_t>(*known) >> 3);
    MismatchHead &slot = MISMATCH_HEADS[((bits >> 4) ^ (bits >> 10)) % std::size(MISMATCH_HEADS)];
    if (slot.expected == expected.get() && slot.encountered == *known) {
        return slot.text;
    }
    Ref text = concat({"Expect ", expected.get(), " but encountered ", *known, ": "});
    if (!text) {
        return error;
    }
    Py_XSETREF(slot.text, text.release());
    Py_XSETREF(slot.encountered, Py_NewRef(*known));
    Py_XSETREF(slot.expected, expected.release());
    return slot.text;
}

Maybe<bool> type_text_native(PyObject *t)
{
    Maybe<PyObject *> known = kept_text(t);
    return known ? Maybe<bool>(*known != nullptr) : Maybe<bool>(error);
}

Verdict reject_with_spec(SpecEngine &e, const char *fmt, PathText &path, PyObject *value)
{
    return reject(PyExc_ValueError, [&]() -> Ref {
        Maybe<TextOnPath> spec = with_path_text(repr(e), path);
        if (!spec) {
            return error;
        }
        return Ref::steal(PyUnicode_FromFormat(fmt, spec->path, spec->text.get(), value));
    });
}

}  // namespace norv::typing::engine
