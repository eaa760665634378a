// Native hooks through which a layer reaches one above it without depending
// on it: the typing layer the containers and objects, the containers the
// objects. Each is a set-once cell filled during module execution by the
// layer that provides it; readers treat an empty cell as "no hook".
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>

#include "core/error.hpp"
#include "core/once.hpp"
#include "core/ref.hpp"

namespace norv::hooks {

// Whether an object is partial, as the object layer sees it.
enum class Partial : int { Error = -1, No = 0, Yes = 1, Undecided = 2 };
using SymPartialFn = Partial (*)(PyObject *value);

// Emits an already validated plain dict or list as a symbolic container of
// `target_cls` bound to `spec`, for the child transform `transform`. Returns
// a new reference, or NULL with an error set.
using WrapNodeFn = PyObject *(*)(PyObject * target_cls, PyObject *value, PyObject *spec, bool allow_partial,
                                 PyObject *root_path, PyObject *transform);

// The parent of a native object or record, read in place (None when it has
// none, an empty Ref with the error set when the read failed); nothing for
// anything else.
using ObjectParentFn = std::optional<Ref> (*)(PyObject *node);

// The path of a native object or record, read in place, as `ObjectParentFn`
// reads its parent.
using ObjectPathFn = std::optional<Ref> (*)(PyObject *node);

// Whether a native object or record holds `value` (identity) in one of its
// fields, read in place with no code run; nothing for anything else.
using ObjectHoldsFn = std::optional<bool> (*)(PyObject *node, PyObject *value);

// A symbolic list's order stamp (see `SymList::order_stamp`); nothing for
// anything else. Reads only, runs no code.
using ListOrderFn = std::optional<std::uint64_t> (*)(PyObject *list) noexcept;

// A dict's or a symbolic list's member stamp: two equal stamps of one
// container mean that its write routes stored or removed nothing in between,
// whatever code ran (see `dict_stamp`, `SymList::stamp`); nothing for
// anything else. Reads only, runs no code.
using MemberStampFn = std::optional<std::uint64_t> (*)(PyObject *node) noexcept;

// Whether a symbolic dict or list holds `key` now, as its own `sym_hasattr`
// answers; True for anything else. A dict's lookup runs the key's hashing and
// comparison.
using HoldsMemberFn = Maybe<bool> (*)(PyObject *node, PyObject *key);

inline OnceCell<SymPartialFn> SYM_PARTIAL_HOOK;
inline OnceCell<ListOrderFn> LIST_ORDER_HOOK;
inline OnceCell<MemberStampFn> MEMBER_STAMP_HOOK;
inline OnceCell<HoldsMemberFn> HOLDS_MEMBER_HOOK;
inline OnceCell<WrapNodeFn> WRAP_NODE_HOOK;
inline OnceCell<ObjectParentFn> OBJECT_PARENT_HOOK;
inline OnceCell<ObjectPathFn> OBJECT_PATH_HOOK;
inline OnceCell<ObjectHoldsFn> OBJECT_HOLDS_HOOK;

}  // namespace norv::hooks
