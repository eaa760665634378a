// Test-only entry points into the symbolic layer's native steps that have no
// Python surface of their own (part of `_native._testing`).
#include <Python.h>

#include "core/args.hpp"
#include "core/borrow.hpp"
#include "core/boundary.hpp"
#include "core/hooks.hpp"
#include "core/none.hpp"
#include "containers/adopt.hpp"
#include "nodes/container_bridge.hpp"
#include "containers/dict.hpp"
#include "containers/list.hpp"
#include "nodes/markers.hpp"

namespace norv::testing {

namespace {

// Turns a native yes/no into a Python bool. A Maybe with no value marks a failure and becomes an
// empty Ref, so the error already raised reaches the caller.
Ref answer(Maybe<bool> b)
{
    return b ? new_bool(*b) : Ref();
}

Status require_symdict(PyObject *o)
{
    // The result of raise_not_instance is kept as the failing Status, so callers only test
    // `failed()` and return `error`.
    return containers::SymDict::check(o) ? Status::ok : Status(raise_not_instance(o, "SymDict"));
}

Status require_symlist(PyObject *o)
{
    return containers::SymList::check(o) ? Status::ok : Status(raise_not_instance(o, "SymList"));
}

// The native fields of a SymDict or SymList.
containers::ContainerFields *fields_of(PyObject *o)
{
    // SymDict is tested first, then SymList. Each returns the address of the object's own fields,
    // so the caller can take the fields' borrow directly.
    if (containers::SymDict::check(o)) {
        return &containers::SymDict::fields(o);
    }
    if (containers::SymList::check(o)) {
        return &containers::SymList::fields(o);
    }
    (void)raise_not_instance(o, "SymDict or SymList");
    // Reached only for objects that are neither kind. Every caller tests for nullptr and returns
    // `error`, relying on the exception raised just above.
    return nullptr;
}

// Has three outcomes: failure gives `error`, no bound gives None, and a bound gives an int. For
// example, a list with a minimum of 3 answers 3, and one with no minimum answers None.
Ref size_answer(Maybe<std::optional<std::int64_t>> size)
{
    if (!size) {
        return error;
    }
    return *size ? new_int(**size) : none();
}

Ref is_symbolic(PyObject *, PyObject *v)
{
    // Each marker probe passes the native answer through `answer`, so a failing check surfaces as
    // an exception rather than False.
    return answer(nodes::markers::is_symbolic(v));
}

Ref is_topology_aware(PyObject *, PyObject *v)
{
    return answer(nodes::markers::is_topology_aware(v));
}

Ref is_inferential(PyObject *, PyObject *v)
{
    return answer(nodes::markers::is_inferential(v));
}

Ref child_sym_mode(PyObject *, PyObject *v)
{
    return answer(nodes::markers::child_sym_mode(v));
}

Ref default_origin(PyObject *)
{
    Maybe<Ref> origin = nodes::bridge::default_origin();
    if (!origin) {
        return error;
    }
    // An empty origin is reported as None. A failure stays distinct, as `error`.
    return *origin ? std::move(*origin) : none();
}

Ref insertion_cls(PyObject *)
{
    // Wrapped with `borrow` rather than `steal`, so the returned class is not treated as a
    // reference handed over by the bridge.
    return Ref::borrow(nodes::bridge::insertion_cls());
}

Ref update_target_validates(PyObject *, PyObject *update)
{
    return answer(nodes::bridge::update_target_validates(update));
}

// The five names bind to `b[0]`..`b[4]` in this order, and node_reset reads them by those indices.
const Signature RESET{"node_reset",
                      {arg("d"), arg("path"), arg("allow_partial"), arg("accessor_writable"), arg("sealed")}};

// SymNode::reset_for_construct on a container's node, under its exclusive hold.
Ref node_reset(PyObject *, FastArgs a)
{
    Bound b;
    if (failed(RESET.bind(a, b))) {
        return error;
    }
    containers::ContainerFields *f = fields_of(b[0]);
    if (f == nullptr) {
        return error;
    }
    // `released` is declared before `hold`. Locals are destroyed in reverse order, so the
    // exclusive hold ends before whatever the reset put in `released` is dropped.
    nodes::SymNode::Released released;
    ExclusiveBorrow hold(f->borrow, OnConflict::Panic);
    // A None path becomes null. Each flag is true only for the True object itself, so a truthy
    // value such as 1 counts as false.
    nodes::SymNode::reset_for_construct(f->node, Ref::borrow(null_if_none(b[1])), b[2] == Py_True,
                                        b[3] == Py_True, b[4] == Py_True, released);
    return none();
}

Ref node_clear_refs(PyObject *, PyObject *d)
{
    containers::ContainerFields *f = fields_of(d);
    if (f == nullptr) {
        return error;
    }
    // Same ordering as node_reset: the hold is released before `released` is destroyed.
    nodes::SymNode::Released released;
    ExclusiveBorrow hold(f->borrow, OnConflict::Panic);
    nodes::SymNode::clear_refs(f->node, released);
    return none();
}

Ref native_child_state(PyObject *, PyObject *v)
{
    // A value with no native child state answers None, not a tuple.
    std::optional<containers::adopt::ChildState> s = containers::adopt::native_child_state(v);
    if (!s) {
        return none();
    }
    // Builds `(parent, sym_mode, path)`, with a null parent or path shown as None. Py_BuildValue
    // returns a new reference, hence `steal`, and its null on failure becomes an empty Ref.
    return Ref::steal(Py_BuildValue("(OOO)", none_if_null(s->parent.get()), py_bool(s->sym_mode),
                                    none_if_null(s->path.get())));
}

const Signature GUARD{"guard_no_cycle", {arg("owner"), arg("value"), arg("path")}};

Ref guard_no_cycle(PyObject *, FastArgs a)
{
    Bound b;
    // The `||` short-circuits, so the cycle guard runs only once binding has succeeded. Either
    // failure leaves its exception set.
    if (failed(GUARD.bind(a, b)) || failed(containers::adopt::guard_no_cycle(b[0], b[1], b[2]))) {
        return error;
    }
    return none();
}

const Signature RELOCATE{
    "relocate_if_symbolic",
    {arg("key"), arg("value"), arg("enabled"), arg("parent_path"), arg("owner"), arg("parent"), opt("seen")}};

Ref relocate_if_symbolic(PyObject *, FastArgs a)
{
    Bound b;
    if (failed(RELOCATE.bind(a, b))) {
        return error;
    }
    // `enabled` counts only when it is exactly True. `seen`, the seventh and optional argument, is
    // passed as null when it is None.
    return containers::adopt::relocate_if_symbolic(b[0], b[1], b[2] == Py_True, b[3], b[4], b[5],
                                                   b.null_if_none(6));
}

Ref schema_of(PyObject *, PyObject *d)
{
    if (failed(require_symdict(d))) {
        return error;
    }
    Maybe<Ref> schema = containers::SymDict::schema_of(d);
    if (!schema) {
        return error;
    }
    // A dict without a schema answers None.
    return *schema ? std::move(*schema) : none();
}

const Signature ORDERED{"schema_ordered_keys", {arg("d"), arg("schema")}};

Ref schema_ordered_keys(PyObject *, FastArgs a)
{
    Bound b;
    if (failed(ORDERED.bind(a, b)) || failed(require_symdict(b[0]))) {
        return error;
    }
    return containers::SymDict::schema_ordered_keys(b[0], b[1]);
}

Ref sym_items(PyObject *, PyObject *d)
{
    if (failed(require_symdict(d))) {
        return error;
    }
    Ref it = containers::SymDict::sym_items(d);
    // The native items are copied into a list so the test sees every pair at once. An empty `it`
    // is passed on as the failure result.
    return it ? Ref::steal(PySequence_List(it.get())) : Ref();
}

Ref path_arg(PyObject *, PyObject *d)
{
    // A SymList is answered first. Anything else must be a SymDict or the call raises.
    if (containers::SymList::check(d)) {
        return containers::SymList::path_arg(d);
    }
    if (failed(require_symdict(d))) {
        return error;
    }
    return containers::SymDict::path_arg(d);
}

const Signature HOLD{"holding", {arg("d"), arg("exclusive"), arg("fn")}};

// Calls `fn()` while the container's fields are held as a native operation
// would hold them, to show what a conflicting access meets.
Ref holding(PyObject *, FastArgs a)
{
    Bound b;
    if (failed(HOLD.bind(a, b))) {
        return error;
    }
    containers::ContainerFields *f = fields_of(b[0]);
    if (f == nullptr) {
        return error;
    }
    // Only the True object selects an exclusive hold; any other value takes a shared one.
    if (b[1] == Py_True) {
        ExclusiveBorrow hold(f->borrow, OnConflict::Panic);
        // `fn` runs inside the hold, because `hold` is destroyed only after the return value has
        // been computed.
        return Ref::steal(PyObject_CallNoArgs(b[2]));
    }
    SharedBorrow hold(f->borrow, OnConflict::Panic);
    return Ref::steal(PyObject_CallNoArgs(b[2]));
}

// ---- SymList cores ----------------------------------------------------------

Ref list_storage_is_self(PyObject *, PyObject *l)
{
    if (failed(require_symlist(l))) {
        return error;
    }
    // Compares identity: true only when the list is its own storage object.
    return new_bool(containers::SymList::storage(l) == l);
}

Ref element_of(PyObject *, PyObject *l)
{
    if (failed(require_symlist(l))) {
        return error;
    }
    Maybe<Ref> element = containers::SymList::element_of(l);
    if (!element) {
        return error;
    }
    // Returning Ellipsis for "no element" keeps that case apart from failure, which returns
    // `error`.
    return *element ? std::move(*element) : Ref::borrow(Py_Ellipsis);  // Ellipsis: none
}

Ref min_size_val(PyObject *, PyObject *l)
{
    if (failed(require_symlist(l))) {
        return error;
    }
    return size_answer(containers::SymList::min_size_val(l));
}

Ref max_size_val(PyObject *, PyObject *l)
{
    if (failed(require_symlist(l))) {
        return error;
    }
    return size_answer(containers::SymList::max_size_val(l));
}

const Signature FUSED{"fused_typed_construct", {arg("l"), arg("spec"), arg("elements")}};

Ref fused_typed_construct(PyObject *, FastArgs a)
{
    Bound b;
    if (failed(FUSED.bind(a, b)) || failed(require_symlist(b[0]))) {
        return error;
    }
    // PySequence_List accepts any iterable and yields a fresh list, so the fused path always
    // receives a real list, even from a generator.
    Ref elements = Ref::steal(PySequence_List(b[2]));
    if (!elements) {
        return error;
    }
    // Answers the bool the attempt returned.
    return answer(containers::SymList::try_fused_typed_construct(b[0], b[1], elements.get()));
}

const Signature CONSTRUCT{
    "construct_into",
    {arg("d"), arg("normalized"), arg("value_spec"), kwopt("mode"), kwopt("owner"), kwopt("root_path"),
     kwopt("onchange_callback"), kwopt("allow_partial"), kwopt("sealed"), kwopt("accessor_writable"),
     kwopt("as_object_attributes_container"), kwopt("wrap"), kwopt("sym_mode")}};

// SymDict::construct_into; `mode` is 0 (validate), 1 (pass through) or 2
// (verbatim), the options' bools default as `__init__`'s do.
Ref construct_into(PyObject *, FastArgs a)
{
    Bound b;
    if (failed(CONSTRUCT.bind(a, b)) || failed(require_symdict(b[0]))) {
        return error;
    }
    // PyDict_Check accepts dict subclasses too. Any other mapping is rejected before any options
    // are read.
    if (!PyDict_Check(b[1])) {
        return raise_not_instance(b[1], "dict");
    }
    containers::SymDict::ConstructOptions o;
    // Without `mode`, the default of ConstructOptions is kept. A value that to_u8 cannot convert
    // fails the call.
    if (b.has(3)) {
        Maybe<std::uint8_t> mode = to_u8(b[3]);
        if (!mode) {
            return error;
        }
        o.mode = static_cast<containers::SymDict::ConstructMode>(*mode);
    }
    o.owner = b.null_if_none(4);
    o.root_path = b.null_if_none(5);
    o.onchange_callback = b.null_if_none(6);
    // The order matches the signature's indices 7 to 12. For example, `sym_mode` is `flags[5]`,
    // read from `b[12]`.
    bool *flags[] = {&o.allow_partial, &o.sealed,  &o.accessor_writable, &o.as_object_attributes_container,
                     &o.wrap,          &o.sym_mode};
    for (std::size_t i = 0; i < std::size(flags); ++i) {
        // Only flags the caller passed overwrite the defaults. A passed flag is true only when it
        // is the True object.
        if (b.has(7 + i)) {
            *flags[i] = b[7 + i] == Py_True;
        }
    }
    // A None value_spec reaches the native call as null.
    if (failed(containers::SymDict::construct_into(b[0], b[1], null_if_none(b[2]), o))) {
        return error;
    }
    return none();
}

const Signature WRAP_NODE{
    "build_wrap_node",
    {arg("cls"), arg("value"), arg("value_spec"), arg("allow_partial"), arg("root_path"), opt("parent")}};

Ref build_wrap_node(PyObject *, FastArgs a)
{
    Bound b;
    if (failed(WRAP_NODE.bind(a, b))) {
        return error;
    }
    // The builder of the class's own kind: a list class builds a list.
    PyTypeObject *list = containers::SymList::type();
    if (list == nullptr) {
        return error;
    }
    // Only a type that is a subclass of SymList picks the list builder. A non-type, or any other
    // class, goes to the SymDict builder.
    const bool of_list = PyType_Check(b[0]) && PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(b[0]), list);
    auto build = of_list ? containers::SymList::build_wrap_node : containers::SymDict::build_wrap_node;
    // Both builders share one signature. The final argument is always null here.
    return build(b[0], b[1], b[2], b[3] == Py_True, b[4], b.null_if_none(5), nullptr);
}

const Signature WRAP_NODE_HOOK{
    "wrap_node_hook", {arg("cls"), arg("value"), arg("value_spec"), arg("allow_partial"), arg("root_path")}};

// What the schema drivers call: the hook module execution stored.
Ref wrap_node_hook(PyObject *, FastArgs a)
{
    Bound b;
    if (failed(WRAP_NODE_HOOK.bind(a, b))) {
        return error;
    }
    const hooks::WrapNodeFn *hook = hooks::WRAP_NODE_HOOK.get();
    // If no hook has been stored, the call raises AssertionError instead of dereferencing null.
    if (hook == nullptr) {
        return raise(PyExc_AssertionError, "no wrap-node hook");
    }
    // The hook's result is taken over with `steal`. A null from the hook becomes an empty Ref and
    // so is reported as failure.
    return Ref::steal((*hook)(b[0], b[1], b[2], b[3] == Py_True, b[4], nullptr));
}

// The effective allow-partial flag of a dict or list.
Ref accepts_partial(PyObject *, PyObject *c)
{
    // As in path_arg, a SymList is answered first and anything else must be a SymDict.
    if (containers::SymList::check(c)) {
        return new_bool(containers::SymList::accepts_partial(c));
    }
    if (failed(require_symdict(c))) {
        return error;
    }
    return new_bool(containers::SymDict::accepts_partial(c));
}

Ref owner(PyObject *, PyObject *d)
{
    if (failed(require_symdict(d))) {
        return error;
    }
    return containers::SymDict::owner(d);
}

const Signature FORMALIZE{
    "formalize_field",
    {arg("key"), arg("field"), arg("value"), kwarg("owner"), kwarg("root_path"), kwarg("parent"),
     kwarg("sym_mode"), kwarg("allow_partial"), kwarg("node_allow_partial"), kwarg("wrap"),
     kwarg("missing_takes_default"), kwopt("seen")}};

// SymDict::formalize_field with a context given in full, as a list's own
// context would be.
Ref formalize_field(PyObject *, FastArgs a)
{
    Bound b;
    if (failed(FORMALIZE.bind(a, b))) {
        return error;
    }
    // The aggregate follows FormalizeCtx's member order, not the signature's: `root_path` (`b[4]`)
    // comes before `owner` (`b[3]`). The five bools follow in signature order, each true only for
    // the True object.
    containers::FormalizeCtx ctx{Ref::borrow(b[4]),
                                 b[3],
                                 Ref::borrow(b[5]),
                                 b[6] == Py_True,
                                 b[7] == Py_True,
                                 b[8] == Py_True,
                                 b[9] == Py_True,
                                 b[10] == Py_True,
                                 nullptr};
    // A None field is passed as null, and `seen` is null when None.
    return containers::SymDict::formalize_field(b[0], null_if_none(b[1]), b[2], ctx, b.null_if_none(11));
}

// Probe table handed to PyModule_AddFunctions. The all-null entry at the end is the sentinel that
// function needs to find where the table ends.
PyMethodDef METHODS[] = {
    method<construct_into>("construct_into", nullptr),
    method<build_wrap_node>("build_wrap_node", nullptr),
    method<wrap_node_hook>("wrap_node_hook", nullptr),
    method_onearg<accepts_partial>("accepts_partial", nullptr),
    method_onearg<owner>("owner", nullptr),
    method<formalize_field>("formalize_field", nullptr),
    method_onearg<is_symbolic>("is_symbolic", nullptr),
    method_onearg<is_topology_aware>("is_topology_aware", nullptr),
    method_onearg<is_inferential>("is_inferential", nullptr),
    method_onearg<child_sym_mode>("child_sym_mode", nullptr),
    method_noargs<default_origin>("default_origin", nullptr),
    method_onearg<update_target_validates>("update_target_validates", nullptr),
    method_noargs<insertion_cls>("insertion_cls", nullptr),
    method<node_reset>("node_reset", nullptr),
    method_onearg<node_clear_refs>("node_clear_refs", nullptr),
    method_onearg<native_child_state>("native_child_state", nullptr),
    method<guard_no_cycle>("guard_no_cycle", nullptr),
    method<relocate_if_symbolic>("relocate_if_symbolic", nullptr),
    method_onearg<schema_of>("schema_of", nullptr),
    method<schema_ordered_keys>("schema_ordered_keys", nullptr),
    method_onearg<sym_items>("sym_items", nullptr),
    method_onearg<path_arg>("path_arg", nullptr),
    method<holding>("holding", nullptr),
    method_onearg<list_storage_is_self>("list_storage_is_self", nullptr),
    method_onearg<element_of>("element_of", nullptr),
    method_onearg<min_size_val>("min_size_val", nullptr),
    method_onearg<max_size_val>("max_size_val", nullptr),
    method<fused_typed_construct>("fused_typed_construct", nullptr),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

Status add_symbolic_probes(PyObject *probes)
{
    // Adds every probe in METHODS to `probes`. check turns the -1 failure code of
    // PyModule_AddFunctions into a failing Status.
    return check(PyModule_AddFunctions(probes, METHODS));
}

}  // namespace norv::testing
