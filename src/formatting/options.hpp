// What every text form takes and hands on: the options `compact`, `verbose`
// and `root_indent`, read once from a `format` method's arguments, and the
// keyword dict of the `kvlist_str` call that renders the form.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>

#include "core/args.hpp"
#include "core/ref.hpp"

namespace norv::formatting {

struct FormatOptions {
    bool compact = false;
    bool verbose = true;
    std::int64_t root_indent = 0;
};

// The options from a `format` method's arguments, each NULL when not given.
// A failed conversion names its parameter and is chained as `cause` says
// (the spec classes chain one way, fields and schemas the other).
Maybe<FormatOptions> format_options(PyObject *compact, PyObject *verbose, PyObject *root_indent,
                                    ArgCause cause);

struct KvlistKeywords {
    PyObject *extra = nullptr;  // the caller's own keywords, copied first
    PyObject *label = nullptr;
    PyObject *bracket_type = nullptr;  // set only when given
    FormatOptions options;
    std::optional<std::int64_t> list_wrap_threshold;  // set only when given
};

// The keyword dict for `call_kvlist_str`: a copy of `extra`, then the label,
// the bracket type, the three options and the list wrap threshold, each over
// what `extra` holds.
Ref kvlist_keywords(const KvlistKeywords &keywords);

}  // namespace norv::formatting
