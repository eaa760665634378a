// The text of the apply pipeline's messages, and the one way a rejection is
// raised: messages are built from pieces joined in one allocation, only on
// the failing path, and the texts of value types in the type-mismatch message
// are kept per class.
#pragma once

#include <Python.h>

#include <cstring>
#include <initializer_list>
#include <span>

#include "core/ref.hpp"
#include "typing/value_specs/engine.hpp"

namespace norv::typing::engine {

// One piece of a message: ASCII text, a str, or a str written between single
// quotes (its repr, for text `plain_repr` accepts).
// Trivial to make, so that an array of them costs nothing until filled.
struct Piece {
    Piece() noexcept = default;
    Piece(PyObject *s, bool quote = false) noexcept : str(s), ascii(nullptr), length(0), quoted(quote) {}
    template <std::size_t N>
    Piece(const char (&literal)[N]) noexcept : str(nullptr), ascii(literal), length(N - 1), quoted(false)
    {
    }
    Piece(const char *text, Py_ssize_t n) noexcept : str(nullptr), ascii(text), length(n), quoted(false) {}

    PyObject *str;
    const char *ascii;
    Py_ssize_t length;
    bool quoted;
};

using Pieces = std::initializer_list<Piece>;
using PieceSpan = std::span<const Piece>;

// The pieces joined in one allocation: what PyUnicode_FromFormat makes of
// them, without parsing a format or growing a buffer, for the rejections that
// callers meet most often.
Ref concat_spans(std::initializer_list<PieceSpan> parts);

inline Ref concat(Pieces head, Pieces tail = {})
{
    return concat_spans({PieceSpan(head.begin(), head.size()), PieceSpan(tail.begin(), tail.size())});
}

// Whether str() and repr() of `x` run no Python code and cannot fail but for
// memory: the exact builtin scalars.
inline bool renders_natively(PyObject *x) noexcept
{
    PyTypeObject *t = Py_TYPE(x);
    return x == Py_None || t == &PyLong_Type || t == &PyUnicode_Type || t == &PyFloat_Type ||
           t == &PyBool_Type;
}

// The text of str(x) or repr(x) where it needs no call: an exact int of one
// machine word is written here (its text cannot be overridden and needs no
// str object), an exact str is its own str, and the repr of a `plain_repr`
// str and of None, True and False are written here too. A plain record, so
// that a list of them costs nothing to set up.
struct NativeText {
    char digits[24];
    Piece piece;
};

bool native_text(PyObject *x, bool repr, NativeText &out) noexcept;

// str(x) as a piece: written as above where it can be, and the
// repr of an exact float (which is also its str) from the digits float's repr
// makes, without a str object.
class TextPiece {
public:
    TextPiece() noexcept = default;
    TextPiece(const TextPiece &) = delete;
    TextPiece &operator=(const TextPiece &) = delete;
    ~TextPiece()
    {
        if (owned_ != nullptr) {
            PyMem_Free(owned_);
        }
    }

    [[nodiscard]] Status set_str(PyObject *x)
    {
        if (native_text(x, false, native_)) {
            return Status::ok;
        }
        if (PyFloat_CheckExact(x)) {
            owned_ = PyOS_double_to_string(PyFloat_AS_DOUBLE(x), 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
            if (owned_ == nullptr) {
                return error;
            }
            native_.piece = Piece(owned_, static_cast<Py_ssize_t>(std::strlen(owned_)));
            return Status::ok;
        }
        str_ = str_of(x);
        if (!str_) {
            return error;
        }
        native_.piece = Piece(str_.get());
        return Status::ok;
    }

    Piece piece() const noexcept { return native_.piece; }

private:
    NativeText native_;
    char *owned_ = nullptr;  // PyMem_Malloc'd text
    Ref str_;
};

// ---- rejections --------------------------------------------------------------------
//
// "The spec rejects this value" has one funnel: `message` builds the text (a
// null Ref when building it raised, and then that error wins) and runs only
// here, on the failing path.

// PyErr_SetObject(type, text), where `type` is TypeError or ValueError: their
// constructor only keeps its arguments, so the instance is made by their
// `__new__` directly, as calling the class ends in; and being new, it can be
// on no chain of contexts, so the one being handled is simply its context.
void raise_with_text(PyObject *type, PyObject *text);

template <class Message>
Verdict reject(PyObject *type, Message &&message)
{
    Ref text = message();
    if (!text) {
        return error;
    }
    raise_with_text(type, text.get());
    return Verdict::Invalid;
}

// The message followed by " (path=...)": the text bridge::message_on_path
// makes, joined here in one allocation because this is the path that every
// failing value takes.
template <class Message>
Verdict reject_on_path(PyObject *type, PathText &path, Message &&message)
{
    return reject(type, [&]() -> Ref {
        Maybe<TextOnPath> t = with_path_text(message(), path);
        if (!t) {
            return error;
        }
        return concat({t->text.get(), " (path=", t->path, ")"});
    });
}

// The same for a message made of pieces, joined with the suffix in one
// allocation: `message(join)` makes its pieces and returns `join({...})`.
template <class Message>
Verdict reject_joined_on_path(PyObject *type, PathText &path, Message &&message)
{
    return reject(type, [&]() -> Ref {
        return message([&](Pieces pieces) -> Ref {
            if (path.root_path() == nullptr) {
                return concat(pieces, {" (path=)"});  // the path text is empty
            }
            PyObject *path_text = path.get();
            if (path_text == nullptr) {
                return error;
            }
            return concat(pieces, {" (path=", path_text, ")"});
        });
    });
}

// ---- texts of value types ----------------------------------------------------------

// str(t) of a value type: a class's text and a tuple's of such classes kept
// per class (a borrowed text may be returned), anything else through its own
// str() (or its repr() when `use_repr`, for the class of a value).
Ref type_text(PyObject *t, bool use_repr);

// "Expect {value type} but encountered {class}: ", the head of the
// type-mismatch message, for a value type and a class whose texts are kept:
// kept in turn per pair of texts (held, so that their identity stays theirs). Borrowed;
// nullptr for other value types.
Maybe<PyObject *> mismatch_head(PyObject *value_type, PyTypeObject *encountered);

// Whether `type_text(t)` runs no Python code (and so cannot fail but for
// memory).
Maybe<bool> type_text_native(PyObject *t);

// A ValueError whose `fmt` takes the path text and the spec's text, then
// `value` where it names a third argument (%R).
Verdict reject_with_spec(SpecEngine &e, const char *fmt, PathText &path, PyObject *value = nullptr);

}  // namespace norv::typing::engine
