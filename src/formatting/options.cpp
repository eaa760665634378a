/*
 * Turns a `format` method's `compact`, `verbose` and `root_indent` arguments into one
 * `FormatOptions`, and builds the keyword dict that a text form hands to `kvlist_str`. The dict
 * starts as a copy of the caller's own keywords, so the entries written after it override any of
 * the same name.
 */
#include "formatting/options.hpp"

#include "core/names.hpp"

namespace norv::formatting {

// Each option starts from the struct's default and `bool_arg` receives that value, so an absent
// `compact` stays false and an absent `verbose` stays true; `root_indent` stays 0 when NULL.
Maybe<FormatOptions> format_options(PyObject *compact, PyObject *verbose, PyObject *root_indent,
                                    ArgCause cause)
{
    FormatOptions options;
    const Maybe<bool> is_compact = bool_arg("compact", compact, options.compact, cause);
    if (!is_compact) {
        return error;
    }
    const Maybe<bool> is_verbose = bool_arg("verbose", verbose, options.verbose, cause);
    if (!is_verbose) {
        return error;
    }
    options.compact = *is_compact;
    options.verbose = *is_verbose;
    if (root_indent != nullptr) {
        const Maybe<std::int64_t> indent = i64_arg("root_indent", root_indent, cause);
        if (!indent) {
            return error;
        }
        options.root_indent = *indent;
    }
    return options;
}

Ref kvlist_keywords(const KvlistKeywords &keywords)
{
    // The caller's `extra` dict is copied rather than filled in place, so it comes back unchanged.
    Ref dict = Ref::steal(keywords.extra ? PyDict_Copy(keywords.extra) : PyDict_New());
    Ref indent = new_int(keywords.options.root_indent);
    // The label is written whether or not it is truthy.
    if (!dict || !indent || PyDict_SetItem(dict.get(), interned<"label">(), keywords.label) < 0) {
        return error;
    }
    if (keywords.bracket_type &&
        PyDict_SetItemString(dict.get(), "bracket_type", keywords.bracket_type) < 0) {
        return error;
    }
    // These three options are written every time, so they replace what `extra` held; for example,
    // `extra` {"compact": False, "x": 1} with `options.compact` true gives {"compact": True, "x":
    // 1, ...}.
    if (PyDict_SetItem(dict.get(), interned<"compact">(), py_bool(keywords.options.compact)) < 0 ||
        PyDict_SetItem(dict.get(), interned<"verbose">(), py_bool(keywords.options.verbose)) < 0 ||
        PyDict_SetItem(dict.get(), interned<"root_indent">(), indent.get()) < 0) {
        return error;
    }
    // The threshold key is added only when a value was given, leaving any threshold from `extra`
    // in place otherwise.
    if (keywords.list_wrap_threshold) {
        Ref threshold = new_int(*keywords.list_wrap_threshold);
        if (!threshold ||
            PyDict_SetItem(dict.get(), interned<"list_wrap_threshold">(), threshold.get()) < 0) {
            return error;
        }
    }
    return dict;
}

}  // namespace norv::formatting
