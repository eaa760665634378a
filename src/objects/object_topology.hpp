// Tree operations on object nodes, for both storages: a dict-layout
// SymObject's embedded node and a Record's node-state cells. Node state is
// read and written by role (`kernel::node_state::Role`), and every operation
// is written once over that access: setting path, parent, origin and
// accessor-writability, and the seal.
#pragma once

#include <Python.h>

#include <cstddef>
#include <optional>

#include "core/error.hpp"
#include "core/ref.hpp"
#include "objects/ctor_meta.hpp"

namespace norv::containers::container_topology {
struct OriginArgs;
}

namespace norv::objects::object_topology {

// Whether `type` carries `__slot_field_offsets__`, as every Record type does.
Maybe<bool> is_record(PyObject *type);

// The role's value (None when absent; a SymObject's flag as True or False).
// No blank guard: a blank object answers its defaults. Anything neither a
// SymObject nor a Record is refused with the node-state TypeError.
Ref node_get(PyObject *inst, std::size_t role);

// Stores `value` (nullptr or None: absent; a flag role takes its truth, an
// ordinary error of which makes it false). A role a SymObject does not store
// changes nothing.
Status node_set(PyObject *inst, std::size_t role, PyObject *value);

// The class facts of a SymObject's class (building its metadata on first
// use); none for any other instance.
Maybe<std::optional<TopoFacts>> topo_facts_of(PyObject *inst);

// The blank-object guard of the instance's storage; passes for anything
// that is neither.
Status blank_node_guard(PyObject *inst);

// `operation` may only run on a node of a symbolic tree: the host's
// `SymbolicModeError` for an object of a `sym=False` class; a Record asks
// its own `_require_sym_mode`.
Status facts_require_sym_mode(PyObject *inst, const std::optional<TopoFacts> &facts, const char *operation);

// Sets the path (nullptr: none) and carries the change to the children and
// the hooks; nothing for an unchanged path.
Status topo_setpath_impl(PyObject *inst, PyObject *path, const std::optional<TopoFacts> &facts);

// Sets the parent (nullptr: none), even an unchanged one; the hook runs only
// for a change.
Status topo_setparent_impl(PyObject *inst, PyObject *parent, const std::optional<TopoFacts> &facts);

// Records a new origin; refused when the recorded one names another source.
Status topo_setorigin(PyObject *inst, const containers::container_topology::OriginArgs &args);

// Seals (or unseals) the symbolic children, then the node.
Status topo_seal(PyObject *inst, bool is_seal);

// Whether this thread is running the children's walk of a store of `path`
// into the record `inst` (its `_update_children_paths`), as opposed to a
// direct call of the walk: the store's walk gives `path` only while the
// record's path cell still holds it.
bool record_path_store_walking(PyObject *inst, PyObject *path) noexcept;

// A SymObject's or a kernel Record's parent, read in place (None when it
// has none; an empty Ref when the read failed): their Python getters refuse
// a node whose construction never ran. Nothing for any other value.
// Adoption reads it through `hooks::OBJECT_PARENT_HOOK`.
std::optional<Ref> sym_object_parent(PyObject *node);

// The same for its path (`hooks::OBJECT_PATH_HOOK`).
std::optional<Ref> sym_object_path(PyObject *node);

// Whether a SymObject's field dict or a kernel Record's field cells hold
// `value`, read in place (`hooks::OBJECT_HOLDS_HOOK`); nothing for any other
// value.
std::optional<bool> sym_object_holds(PyObject *node, PyObject *value);

// Module functions, listed in module_functions.cpp.
extern PyMethodDef PROBE_NODE_GET_DEF;  // _probe_node_get
extern PyMethodDef PROBE_NODE_SET_DEF;  // _probe_node_set

}  // namespace norv::objects::object_topology

namespace norv::objects {

// Module functions, listed in module_functions.cpp.
extern PyMethodDef SETPARENT_DEF;              // _topo_setparent
extern PyMethodDef SETPATH_DEF;                // _topo_setpath
extern PyMethodDef SET_ACCESSOR_WRITABLE_DEF;  // _topo_set_accessor_writable
extern PyMethodDef SETORIGIN_DEF;              // _topo_setorigin
extern PyMethodDef SEAL_DEF;                   // _topo_seal

}  // namespace norv::objects
