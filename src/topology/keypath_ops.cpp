// KeyPath arithmetic and the prefix relation: `path + x` extends a path (or
// nests a whole KeyPathSet under it), `path - ancestor` is the path relative
// to that ancestor, and `is_relative_to` tests the prefix relation. Results
// are new base-class paths, except where an operand comes back itself.
#include <algorithm>
#include <string>

#include "core/args.hpp"
#include "core/boundary.hpp"
#include "topology/keypath.hpp"
#include "topology/keypath_set.hpp"

namespace norv::keypath {

// Returns false without comparing when `prefix` is longer than `keys`; an empty prefix gives true.
// Otherwise pairs are compared front to back, and the first failure or mismatch is returned as is.
// Key::py_eq may run Python code, so a comparison can fail partway. Example: keys a.b.c with
// prefix a.b gives true, and with prefix a.x it stops at i=1 with false.
Maybe<bool> starts_with(Keys keys, Keys prefix)
{
    if (prefix.size() > keys.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const Maybe<bool> eq = Key::py_eq(keys[i], prefix[i]);
        if (!eq || !*eq) {
            return eq;
        }
    }
    return true;
}

namespace {

// A new str decoded from UTF-8 text, or a null Ref with the decoding error set.
Ref text_object(std::string_view text)
{
    return Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
}

// The order of the tests matters. None returns this very path with a new reference. A KeyPathSet
// becomes a copy nested under this path. A str is scanned as path text after these keys, so `p +
// "x[0]"` adds two keys. A KeyPath is appended key by key, and anything else becomes one key.
Ref add(PyObject *left, PyObject *right)
{
    Keys mine = keys_of(left);
    if (right == Py_None) {
        return Ref::borrow(left);
    }
    if (keypath_set::is_set(right)) {
        return keypath_set::prefixed_copy(right, mine);
    }
    if (PyUnicode_Check(right)) {
        return scan(right, mine);
    }
    if (is_keypath(right)) {
        return make(mine, keys_of(right));
    }
    // Any other value is one key: a list is not spread into several.
    Maybe<Key> key = Key::from_py(right);
    if (!key) {
        return error;
    }
    return make_child(mine, std::move(*key));
}

// Builds the ValueError that `fmt` describes from the left path's cached text and the rendered
// right keys. If any of those renderings fails, its own error is reported instead.
Error subtraction_failed(const char *fmt, PyObject *left, Keys right)
{
    Maybe<std::string_view> left_path = cached_path(left);
    if (!left_path) {
        return error;
    }
    Ref left_text = text_object(*left_path);
    if (!left_text) {
        return error;
    }
    Maybe<std::string> right_path = render_keys(right, true);
    if (!right_path) {
        return error;
    }
    Ref right_text = text_object(*right_path);
    if (!right_text) {
        return error;
    }
    return raise_format(PyExc_ValueError, fmt, left_text.get(), right_text.get());
}

// None returns this path itself. Text is scanned into a temporary path whose keys `theirs` views,
// so `scanned` must live until the loop ends. An int likewise stays in `single`.
Ref subtract(PyObject *left, PyObject *right)
{
    if (right == Py_None) {
        return Ref::borrow(left);
    }
    Ref scanned;
    Key single;
    Keys theirs;
    if (PyUnicode_Check(right)) {
        scanned = scan(right);
        if (!scanned) {
            return error;
        }
        theirs = keys_of(scanned.get());
    }
    else if (PyLong_Check(right)) {
        Maybe<Key> key = Key::from_py(right);
        if (!key) {
            return error;
        }
        single = std::move(*key);
        theirs = Keys(&single, 1);
    }
    else if (is_keypath(right)) {
        theirs = keys_of(right);
    }
    else {
        Maybe<std::string_view> left_path = cached_path(left);
        if (!left_path) {
            return error;
        }
        Ref left_text = text_object(*left_path);
        if (!left_text) {
            return error;
        }
        Ref shown = repr_of(right);
        if (!shown) {
            return error;
        }
        return raise_format(PyExc_TypeError, "Cannot subtract KeyPath(%U) by %U.", left_text.get(),
                            shown.get());
    }
    Keys mine = keys_of(left);
    // Walks as far as the longer path. Example: a.b.c minus a.b matches at i=0 and i=1, then
    // theirs runs out at i=2, giving c. a minus a.b runs out on the left first and raises. Equal
    // paths finish the loop and give an empty path.
    const std::size_t n = std::max(mine.size(), theirs.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (i == mine.size()) {
            return subtraction_failed(
                "KeyPath subtraction failed: left path %U is an ancestor of right path %U.", left, theirs);
        }
        if (i == theirs.size()) {
            return make(mine.subspan(i));
        }
        const Maybe<bool> eq = Key::py_eq(mine[i], theirs[i]);
        if (!eq) {
            return error;
        }
        if (!*eq) {
            return subtraction_failed(
                "KeyPath subtraction failed: left path %U and right path %U are in different subtree.", left,
                theirs);
        }
    }
    return make({});
}

// The `is_relative_to` binding: one required argument, called as a method.
const Signature IS_RELATIVE_TO_SIG{"KeyPath.is_relative_to", {arg("other")}, {.method = true}};

Ref kp_is_relative_to(PyObject *self, FastArgs a)
{
    Bound b;
    if (failed(IS_RELATIVE_TO_SIG.bind(a, b))) {
        return error;
    }
    // `other` goes through from_value_inner, so path text or an int works as well as a KeyPath.
    // Example: a.b.c.is_relative_to("a") is True, and a.is_relative_to("a.b") is False because the
    // prefix is longer.
    Ref other = from_value_inner(b[0]);
    if (!other) {
        return error;
    }
    const Maybe<bool> leads = starts_with(keys_of(self), keys_of(other.get()));
    if (!leads) {
        return error;
    }
    return new_bool(*leads);
}

}  // namespace

// Neither slot has a reflected form: a left operand that is not a KeyPath
// leaves the decision to Python.
PyObject *nb_add(PyObject *left, PyObject *right)
{
    if (!is_keypath(left)) {
        Py_RETURN_NOTIMPLEMENTED;
    }
    return guard([&] { return add(left, right); });
}

PyObject *nb_subtract(PyObject *left, PyObject *right)
{
    if (!is_keypath(left)) {
        Py_RETURN_NOTIMPLEMENTED;
    }
    return guard([&] { return subtract(left, right); });
}

PyMethodDef is_relative_to_method()
{
    return method<kp_is_relative_to>("is_relative_to",
                                     "is_relative_to($self, other)\n--\n\n"
                                     "Whether this path is relative to (descends from) `other`.");
}

}  // namespace norv::keypath
