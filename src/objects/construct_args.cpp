// The keyword-argument errors of object and record construction, worded as
// the host's generated `__init__` words them: the plural and the joined names
// come from the host's own text functions.
#include "core/args.hpp"
#include "core/names.hpp"
#include "core/truth.hpp"
#include "core/utf8.hpp"
#include "nodes/object_bridge.hpp"
#include "objects/construct.hpp"
#include "objects/sym_object.hpp"

namespace norv::objects::construct {

namespace {

// Passes an empty Ref through, so an exception raised by an earlier step stays set. A result that
// is not a str becomes the not-instance TypeError for "str", so the %U formats below only ever
// receive text.
Ref text_result(Ref r)
{
    if (r && !PyUnicode_Check(r.get())) {
        return raise_not_instance(r.get(), "str");
    }
    return r;
}

// "{class}.__init__() {what} {plural}: {names}{end}", the class's name, the
// plural and the joined names read in that order.
Error keyword_error(PyObject *cls, PyObject *names, const char *what, bool with_count, const char *end)
{
    const nodes::object_bridge::ObjectBridge &br = nodes::object_bridge::get();
    Ref name = nodes::class_name_text(cls);
    // `names` must be a list, because the size macro does no check. The count is taken once and
    // reused for the plural, the slice and the message.
    const Py_ssize_t count = PyList_GET_SIZE(names);
    // Each step runs only when the one before it succeeded. After the first failure every later
    // Ref stays empty, and that failure's exception is the one left set.
    Ref n = name ? new_int(count) : Ref();
    Ref word = n ? new_str("argument") : Ref();
    PyObject *plural_args[] = {n.get(), word.get()};
    Ref plural =
        word ? text_result(Ref::steal(PyObject_Vectorcall(br.auto_plural, plural_args, 2, nullptr))) : Ref();
    // The host gets a list of its own.
    Ref copy = plural ? Ref::steal(PyList_GetSlice(names, 0, count)) : Ref();
    Ref joined =
        copy ? text_result(Ref::steal(PyObject_CallOneArg(br.comma_delimited_str, copy.get()))) : Ref();
    // An empty `joined` covers a failure at any earlier step, because each Ref in the chain is
    // empty once its predecessor is.
    if (!joined) {
        return error;
    }
    // Example: with names ["a", "b"] and class C, `missing_args_error` yields "C.__init__()
    // missing 2 required {plural}: {joined}.", where the plural comes from the host's text for 2
    // and "argument".
    if (with_count) {
        return raise_format(PyExc_TypeError, "%U.__init__() %s %zd required %U: %U%s", name.get(), what,
                            count, plural.get(), joined.get(), end);
    }
    return raise_format(PyExc_TypeError, "%U.__init__() %s %U: %U%s", name.get(), what, plural.get(),
                        joined.get(), end);
}

// Deletes the keys in list order. A key that is absent, including the second copy of a duplicate,
// makes the deletion raise KeyError and stop, and the keys already deleted stay deleted.
Status delete_keys(PyObject *kwargs, PyObject *keys)
{
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys); ++i) {
        Ref key = Ref::borrow(PyList_GET_ITEM(keys, i));
        if (PyDict_DelItem(kwargs, key.get()) < 0) {
            return error;
        }
    }
    return Status::ok;
}

}  // namespace

// An exact str is returned as it is. A str subclass is rebuilt as an exact str of the same text.
// Text that has no UTF-8 form is encoded with "replace" and decoded again, so each unencodable
// character is replaced.
Ref lossy_text(PyObject *key)
{
    if (std::optional<std::string_view> text = utf8_or_none(key)) {
        return PyUnicode_CheckExact(key) ? Ref::borrow(key)
                                         : Ref::steal(PyUnicode_FromStringAndSize(
                                               text->data(), static_cast<Py_ssize_t>(text->size())));
    }
    Ref bytes = Ref::steal(PyUnicode_AsEncodedString(key, "utf-8", "replace"));
    return bytes ? Ref::steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(bytes.get()),
                                                   PyBytes_GET_SIZE(bytes.get()), nullptr))
                 : Ref();
}

Status screen_unexpected_kwargs(PyObject *cls, PyObject *kwargs, PyObject *keys)
{
    // When the class does not ignore extra keywords, every key in `keys` is reported together in
    // one TypeError.
    const Maybe<bool> ignore = truth_attr<"__varkw_ignore__">(cls);
    if (!ignore) {
        return error;
    }
    if (!*ignore) {
        return keyword_error(cls, keys, "got unexpected keyword", false, "");
    }
    // None means the class has no aliases, so all keys are dropped without an alias test.
    Ref maps = attr<"_sym_alias_maps">(cls);
    if (!maps) {
        return error;
    }
    if (maps.get() != Py_None) {
        Ref zero = new_int(0);
        // Item 0 of the alias maps must be a dict keyed by alias text, with the aliased field as
        // the value.
        Ref aliases = zero ? Ref::steal(PyObject_GetItem(maps.get(), zero.get())) : Ref();
        if (!aliases) {
            return error;
        }
        if (!PyDict_Check(aliases.get())) {
            return raise_not_instance(aliases.get(), "dict");
        }
        // Every key is tested before any is deleted: a refusal leaves kwargs whole.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys); ++i) {
            Ref key = Ref::borrow(PyList_GET_ITEM(keys, i));
            // A key that is not a str is never checked against the aliases, but it is still
            // deleted below.
            if (!PyUnicode_Check(key.get())) {
                continue;
            }
            // The lookup uses the lossy text, so a key with unencodable characters matches only an
            // alias with the same replaced text.
            Ref text = lossy_text(key.get());
            PyObject *field = nullptr;
            if (!text || PyDict_GetItemRef(aliases.get(), text.get(), &field) < 0) {
                return error;
            }
            // The first aliased key in list order is the one reported; `held` takes over the
            // reference that the lookup returned.
            if (field != nullptr) {
                Ref held = Ref::steal(field);
                return reserved_alias_error(cls, text.get(), held.get());
            }
        }
    }
    return delete_keys(kwargs, keys);
}

// Reads the class's `__name__` and formats it with %S, where `keyword_error` uses the host's
// class-name text instead.
Error reserved_alias_error(PyObject *cls, PyObject *key, PyObject *field)
{
    Ref name = attr<"__name__">(cls);
    if (!name) {
        return error;
    }
    return raise_format(
        PyExc_TypeError,
        "%S.__init__() got keyword argument '%U', which is reserved as the alias of field '%S'.", name.get(),
        key, field);
}

Error missing_args_error(PyObject *cls, PyObject *names)
{
    return keyword_error(cls, names, "missing", true, ".");
}

}  // namespace norv::objects::construct
