// KeyPath navigation: resolving a path against a tree of Python values.
//
// Exact lists, tuples and dicts are resolved without attribute lookups; every
// other value is probed: symbolic nodes answer through sym_hasattr /
// sym_getattr / sym_inferred, anything else through __getitem__, __len__ and
// __contains__.
#include <optional>

#include "core/hooks.hpp"
#include "core/names.hpp"
#include "core/recursion.hpp"
#include "core/truth.hpp"
#include "topology/keypath.hpp"

namespace norv::keypath {

namespace {

Ref path_text(Keys keys)
{
    Maybe<std::string> t = render_keys(keys, true);
    if (!t) {
        return error;
    }
    return Ref::steal(PyUnicode_DecodeUTF8(t->data(), static_cast<Py_ssize_t>(t->size()), nullptr));
}

// Each step gives the next value, or (only for a caller that absorbs misses)
// an empty Ref for a miss.
struct Walk {
    Keys keys;
    bool use_inferred;
    bool absorb_misses;

    // `get` and `exists` drop the KeyError of a miss, so they never build it:
    // its text holds repr() of the innermost value, which may be a whole tree,
    // and would cost what the walk does not (time, stack, Python code run).
    Maybe<Ref> key_absent(std::size_t i, PyObject *k, PyObject *v) const
    {
        if (absorb_misses) {
            return Ref();
        }
        // A list or dict shown by the interpreter's own repr is shown as one
        // state: its members taken in one step, before the repr runs Python
        // code for them (a member's repr) that another thread's write may
        // follow.
        PyTypeObject *tp = Py_TYPE(v);
        Ref shown = PyList_Check(v) && tp->tp_repr == PyList_Type.tp_repr
                        ? Ref::steal(PyList_GetSlice(v, 0, PyList_GET_SIZE(v)))
                    : PyDict_Check(v) && tp->tp_repr == PyDict_Type.tp_repr ? Ref::steal(PyDict_Copy(v))
                                                                            : Ref::borrow(v);
        Ref path = shown ? path_text(keys.first(i + 1)) : Ref();
        if (!path) {
            return error;
        }
        return raise_format(PyExc_KeyError,
                            "Path %U does not exist: key %R is absent from innermost value %R.", path.get(),
                            k, shown.get());
    }

    // The integer view of key i: integer keys, and other keys of exact type bool.
    std::optional<std::int64_t> integer_view(const Key &key) const noexcept
    {
        if (key.is_int()) {
            return key.integer();
        }
        if (key.is_other() && PyBool_Check(key.object())) {
            return key.object() == Py_True ? 1 : 0;
        }
        return std::nullopt;
    }

    Maybe<Ref> step(std::size_t i, PyObject *v) const
    {
        const Key &key = keys[i];
        const std::optional<std::int64_t> n = integer_view(key);
        if (n && (PyList_CheckExact(v) || PyTuple_CheckExact(v))) {
            if (*n >= Py_SIZE(v)) {
                if (absorb_misses) {
                    return Ref();
                }
                Ref k = key.to_py();
                if (!k) {
                    return error;
                }
                return key_absent(i, k.get(), v);
            }
            // A negative index counts from the end; below -len the sequence
            // raises its own IndexError.
            return some(Ref::steal(PySequence_GetItem(v, static_cast<Py_ssize_t>(*n))));
        }
        Ref k = key.to_py();
        if (!k) {
            return error;
        }
        if (!n && PyDict_CheckExact(v)) {
            PyObject *item = nullptr;
            const int found = PyDict_GetItemRef(v, k.get(), &item);
            if (found < 0) {
                return error;
            }
            if (found == 0) {
                return key_absent(i, k.get(), v);
            }
            return Ref::steal(item);
        }
        return probe(i, k.get(), n, v);
    }

    // A dict's or a symbolic list's member stamp; nothing for any other node.
    static std::optional<std::uint64_t> member_stamp(PyObject *v) noexcept
    {
        const hooks::MemberStampFn *stamp = hooks::MEMBER_STAMP_HOOK.get();
        return stamp != nullptr ? (*stamp)(v) : std::nullopt;
    }

    // The host's read of a member its presence test found failed. Between the
    // two host calls another thread (or the calls themselves) may have removed
    // it: a symbolic dict or list that changed since `before` and no longer
    // holds the key answers the miss it now is, as a plain dict's read would,
    // not the getter's error for a key it lacks. A member still held, or an
    // unchanged container, leaves the error as the host raised it, and an
    // interrupt or an internal fault always goes on.
    [[gnu::cold]] Maybe<Ref> read_failed(std::size_t i, PyObject *k, PyObject *v, std::uint64_t before) const
    {
        const hooks::HoldsMemberFn *holds = hooks::HOLDS_MEMBER_HOOK.get();
        if (holds == nullptr || !is_ordinary_error(PyErr_Occurred()) || member_stamp(v) == before) {
            return error;
        }
        PyObject *raised = PyErr_GetRaisedException();
        const Maybe<bool> held = (*holds)(v, k);
        if (!held) {
            PyObject *now = PyErr_GetRaisedException();
            PyException_SetContext(now, raised);
            PyErr_SetRaisedException(now);
            return error;
        }
        if (*held) {
            PyErr_SetRaisedException(raised);
            return error;
        }
        Py_DECREF(raised);
        return key_absent(i, k, v);
    }

    Maybe<Ref> probe(std::size_t i, PyObject *k, std::optional<std::int64_t> n, PyObject *v) const
    {
        PyObject *hasattr_fn = nullptr;
        const int symbolic = PyObject_GetOptionalAttr(v, interned<"sym_hasattr">(), &hasattr_fn);
        if (symbolic < 0) {
            return error;
        }
        if (symbolic == 1) {
            Ref fn = Ref::steal(hasattr_fn);
            const std::optional<std::uint64_t> before = member_stamp(v);
            Ref answer = Ref::steal(PyObject_CallOneArg(fn.get(), k));
            if (!answer) {
                return error;
            }
            const Maybe<bool> has = truth(answer.get());
            if (!has) {
                return error;
            }
            if (!*has) {
                return key_absent(i, k, v);
            }
            PyObject *method = use_inferred ? interned<"sym_inferred">() : interned<"sym_getattr">();
            PyObject *args[] = {v, k};
            Ref member = Ref::steal(PyObject_VectorcallMethod(method, args, 2, nullptr));
            if (!member && before) {
                return read_failed(i, k, v, *before);
            }
            return some(std::move(member));
        }
        const Maybe<bool> indexable = has_attr<"__getitem__">(v);
        if (!indexable) {
            return error;
        }
        if (!*indexable) {
            if (absorb_misses) {
                return Ref();
            }
            Ref path = path_text(keys.first(i));
            if (!path) {
                return error;
            }
            return raise_format(
                PyExc_KeyError,
                "Cannot query sub-key %R of object (%R): '__getitem__' does not exist. (path=%U)", k, v,
                path.get());
        }
        if (n) {
            const Maybe<bool> sized = has_attr<"__len__">(v);
            if (!sized) {
                return error;
            }
            if (!*sized) {
                if (absorb_misses) {
                    return Ref();
                }
                return raise_format(PyExc_KeyError,
                                    "Cannot query index (%lld) on object (%R): '__len__' does not exist.",
                                    static_cast<long long>(*n), v);
            }
            const Py_ssize_t len = PyObject_Size(v);
            if (len < 0) {
                return error;
            }
            if (*n >= len) {
                return key_absent(i, k, v);
            }
            // Item access with the int itself, also for a bool key.
            Ref index = new_int(*n);
            if (!index) {
                return error;
            }
            return some(Ref::steal(PyObject_GetItem(v, index.get())));
        }
        const Maybe<bool> container = has_attr<"__contains__">(v);
        if (!container) {
            return error;
        }
        if (!*container) {
            if (absorb_misses) {
                return Ref();
            }
            return raise_format(PyExc_KeyError,
                                "Cannot query key (%R) on object (%R): '__contains__' does not exist.", k, v);
        }
        const int contained = PySequence_Contains(v, k);
        if (contained < 0) {
            return error;
        }
        if (contained == 0) {
            return key_absent(i, k, v);
        }
        return some(Ref::steal(PyObject_GetItem(v, k)));
    }

    // A loop over the keys, so a path of any length is walked on any stack.
    // What can recurse is re-entry through the Python code a step calls (a
    // host method that queries again): one guarded level per walk.
    Maybe<Ref> walk(PyObject *src) const
    {
        Ref v = Ref::borrow(src);
        if (keys.empty()) {
            return v;
        }
        RecursionGuard guard(" while querying a KeyPath");
        if (guard.failed()) {
            return error;
        }
        for (std::size_t i = 0; i < keys.size(); ++i) {
            Maybe<Ref> next = step(i, v.get());
            if (!next || !*next) {
                return next;
            }
            v = std::move(*next);
        }
        return v;
    }
};

}  // namespace

Ref query(Keys keys, PyObject *src, bool use_inferred)
{
    Maybe<Ref> found = Walk{keys, use_inferred, false}.walk(src);
    if (!found) {
        return error;
    }
    return std::move(*found);
}

Maybe<Ref> query_or_absent(Keys keys, PyObject *src, bool use_inferred)
{
    return Walk{keys, use_inferred, true}.walk(src);
}

}  // namespace norv::keypath
