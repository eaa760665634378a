// The object layer's module functions: each definition lives beside its code,
// and the tables below list them in the host's registration order.
#include "objects/module_functions.hpp"

#include "objects/ctor_meta.hpp"
#include "objects/object_topology.hpp"
#include "objects/record_object.hpp"
#include "objects/sym_object.hpp"
#include "objects/type_slots.hpp"

namespace norv::module_functions {

namespace {

// Eighteen definitions covering object fields, slot records, topology setters and container
// fields. Each entry points at a PyMethodDef that lives in another file. Only the pointers are
// stored here, so reordering or adding entries changes the table without touching any definition.
PyMethodDef *const OBJECT_SEAMS_TABLE[] = {
    &objects::INLINE_FIELDS_DEF,               // _native_object_inline_fields
    &objects::CLONE_INLINE_SHALLOW_DEF,        // _native_object_clone_inline_shallow
    &objects::CLONE_CONSTRUCT_DEF,             // _native_object_clone_construct
    &objects::SET_ITEM_NO_CHECK_DEF,           // _native_object_set_item_no_check
    &objects::RECORD_MATERIALIZE_DEF,          // _slot_record_materialize
    &objects::RECORD_INIT_NODE_STATE_DEF,      // _slot_record_init_node_state
    &objects::RECORD_INLINE_FIELDS_DEF,        // _slot_record_inline_fields
    &objects::RECORD_IS_MATERIALIZED_DEF,      // _slot_record_is_materialized
    &objects::RECORD_ADOPT_CHILDREN_DEF,       // _slot_record_adopt_children
    &objects::RECORD_REPATH_CHILDREN_DEF,      // _slot_record_repath_children
    &objects::RECORD_NODE_READ_DEF,            // _slot_record_node_read
    &objects::SETPARENT_DEF,                   // _topo_setparent
    &objects::SETPATH_DEF,                     // _topo_setpath
    &objects::SET_ACCESSOR_WRITABLE_DEF,       // _topo_set_accessor_writable
    &objects::SETORIGIN_DEF,                   // _topo_setorigin
    &objects::SEAL_DEF,                        // _topo_seal
    &objects::CONTAINER_CANDIDATE_FIELDS_DEF,  // _container_candidate_fields
    &objects::CONTAINER_WRAP_FIELDS_DEF,       // _container_wrap_fields
};

// The last two entries are the node-state probes from node_state.cpp. They read or store a node's
// state by numeric role on either a SymObject or a slot record, and store None as no value.
PyMethodDef *const RECORD_CONSTRUCT_AND_PROBES_TABLE[] = {
    &objects::RECORD_CONSTRUCT_DEF,                 // _slot_record_construct
    &objects::PROBE_IS_INLINE_DEF,                  // _probe_object_is_inline
    &objects::object_topology::PROBE_NODE_GET_DEF,  // _probe_node_get
    &objects::object_topology::PROBE_NODE_SET_DEF,  // _probe_node_set
};

// Eight definitions: installers of the native tp_init and tp_getattro slots, and the checks that
// report whether the native or fast getattro is installed.
PyMethodDef *const TYPE_SLOTS_TABLE[] = {
    &objects::type_slots::ROUNDTRIP_TP_INIT_DEF,           // _kernel_roundtrip_tp_init
    &objects::type_slots::INSTALL_TP_INIT_DEF,             // _install_native_tp_init
    &objects::type_slots::INSTALL_RECORD_TP_INIT_DEF,      // _install_native_record_tp_init
    &objects::type_slots::INSTALL_TP_GETATTRO_DEF,         // _install_native_tp_getattro
    &objects::type_slots::INSTALL_TP_GETATTRO_FAST_DEF,    // _install_native_tp_getattro_fast
    &objects::type_slots::INSTALL_RECORD_TP_GETATTRO_DEF,  // _install_native_record_tp_getattro
    &objects::type_slots::TP_GETATTRO_IS_NATIVE_DEF,       // _kernel_tp_getattro_is_native
    &objects::type_slots::TP_GETATTRO_IS_FAST_DEF,         // _kernel_tp_getattro_is_fast
};

}  // namespace

// constinit is satisfied because the tables hold only addresses of namespace-scope objects, which
// are constant expressions. Building the public table from the array therefore never depends on
// the order in which other files are initialized.
constinit const FunctionTable OBJECT_SEAMS = OBJECT_SEAMS_TABLE;
constinit const FunctionTable RECORD_CONSTRUCT_AND_PROBES = RECORD_CONSTRUCT_AND_PROBES_TABLE;
constinit const FunctionTable TYPE_SLOTS = TYPE_SLOTS_TABLE;

}  // namespace norv::module_functions
