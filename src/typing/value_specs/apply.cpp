// The apply pipeline and leaf validation.
//
// Stages run in a fixed order and the first that returns or raises decides:
// native shortcuts (no Python call, no allocation), then the frozen, missing,
// None and custom-typing rules, the user transform, the type check with
// coercion, child application and the leaf constraints. Messages, and the
// path text inside them, are built only on the failing path, by `reject`.
#include <algorithm>
#include <cstring>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>

#include "core/none.hpp"
#include "core/args.hpp"
#include "core/names.hpp"
#include "core/once.hpp"
#include "core/recursion.hpp"
#include "core/truth.hpp"
#include "core/undo.hpp"
#include "core/write_back.hpp"
#include "typing/bridge/typing_bridge.hpp"
#include "typing/value_specs/apply_messages.hpp"
#include "typing/value_specs/base.hpp"
#include "typing/value_specs/classes.hpp"
#include "typing/value_specs/container_specs.hpp"
#include "typing/value_specs/engine.hpp"
#include "typing/value_specs/helpers.hpp"

namespace norv::typing::engine {

namespace {

PyObject *small_int(int i)
{
    // 0 and 1 are immortal small ints: borrowing them needs no cell.
    return i == 0 ? PyLong_FromLong(0) : PyLong_FromLong(1);
}

Ref item(PyObject *r, int i)
{
    Ref index = Ref::steal(small_int(i));
    return Ref::steal(PyObject_GetItem(r, index.get()));
}

// `c.apply(value, root_path=root_path)`.
Ref call_apply_on_path(PyObject *c, PyObject *value, PyObject *root_path)
{
    PyObject *args[] = {c, value, none_if_null(root_path)};
    return Ref::steal(PyObject_VectorcallMethod(interned<"apply">(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                kwnames<"root_path">()));
}

// ---- stages ------------------------------------------------------------------------

Ref apply_custom_typing(PyObject *spec_object, PyObject *value, bool allow_partial, PyObject *child_transform,
                        PyObject *root_path, bool *proceed)
{
    Ref path = ensure_keypath(root_path);
    if (!path) {
        return error;
    }
    PyObject *names = kwnames<"allow_partial", "child_transform">();
    PyObject *args[] = {value, path.get(), none_if_null(spec_object), py_bool(allow_partial),
                        none_if_null(child_transform)};
    Ref r;
    {
        // What the value's own custom_apply binds belongs to this apply.
        undo::Joining joining(value);
        r = Ref::steal(PyObject_VectorcallMethod(interned<"custom_apply">(), args,
                                                 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, names));
    }
    if (!r) {
        return error;
    }
    Ref flag = item(r.get(), 0);
    if (!flag) {
        return error;
    }
    if (!PyBool_Check(flag.get())) {
        return raise_not_instance(flag.get(), "bool");
    }
    *proceed = flag.get() == Py_True;
    return item(r.get(), 1);
}

// A strict spec refuses a bool where the value type does not name bool itself
// (bool is an int subclass, so isinstance alone would let it through).
Maybe<bool> strict_refuses_bool(const SpecEngine &e, PyObject *value, PyObject *vt)
{
    if (e.strict != STRICT_TRUE || Py_TYPE(value) != &PyBool_Type) {
        return false;
    }
    PyObject *object = bridge::builtin_object_type();
    if (object == nullptr) {
        return error;
    }
    if (vt == reinterpret_cast<PyObject *>(&PyBool_Type) || vt == object) {
        return false;
    }
    if (PyTuple_Check(vt)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(vt); ++i) {
            if (PyTuple_GET_ITEM(vt, i) == reinterpret_cast<PyObject *>(&PyBool_Type)) {
                return false;
            }
        }
    }
    return true;
}

// isinstance(value, vt) for a Union whose value type holds only plain classes,
// one of which is exactly the value's class: the interpreter's test reaches
// it member by member, reading `value.__class__` for each earlier member, so
// where that read runs no Python code the answer is all that can differ, and
// a set of the members gives it without the walk. Builtin scalars take the
// subtype tests of `is_instance`, as cheap as this.
Maybe<bool> exact_plain_member(const SpecEngine &e, PyObject *value)
{
    const UnionKind *u = e.kind.get<UnionKind>();
    if (u == nullptr || !u->members || bridge::is_any_fast_type(value, true)) {
        return false;
    }
    // Only a plain class can be a member, and hashing one runs no Python code.
    if (!Py_IS_TYPE(Py_TYPE(value), &PyType_Type) || !plain_class_attr(Py_TYPE(value))) {
        return false;
    }
    return predicate(PySet_Contains(u->members.get(), reinterpret_cast<PyObject *>(Py_TYPE(value))));
}

// The value `t` makes of `value`, or an empty Ref when `t` declines it.
Maybe<Ref> try_accept(PyObject *t, PyObject *value)
{
    if (t == reinterpret_cast<PyObject *>(&PyFloat_Type) && PyLong_Check(value)) {
        return some(Ref::steal(PyNumber_Float(value)));
    }
    if (lacks_accept_hook(t)) {
        return Ref();
    }
    PyObject *accept = nullptr;
    const int found = PyObject_GetOptionalAttr(t, interned<"__nv_accept__">(), &accept);
    if (found < 0) {
        return error;
    }
    if (found == 0) {
        return Ref();
    }
    Ref accept_ref = Ref::steal(accept);
    Ref r = Ref::steal(PyObject_CallOneArg(accept, value));
    if (!r) {
        return error;
    }
    if (r.get() == Py_NotImplemented) {
        return Ref();
    }
    return r;
}

// `regex.match(value)`. Compiled patterns are all of one final class, so its
// `match` descriptor is looked up once and, when it is a plain C method, its
// function is called straight away, as the descriptor itself would. Only a
// class whose instances can neither shadow the descriptor (no instance dict)
// nor redirect the lookup (generic getattr) is cached that way.
struct PatternMatch {
    PyTypeObject *type;
    PyObject *descr;
    PyCMethod call;  // nullptr: call through the descriptor
};
OnceCell<const PatternMatch *> PATTERN_MATCH;

constexpr int C_METHOD_FLAGS = METH_FASTCALL | METH_KEYWORDS | METH_METHOD;

// Fills the cell when instances of `tp` are eligible.
Status cache_pattern_match(PyTypeObject *tp)
{
    if (!PyType_HasFeature(tp, Py_TPFLAGS_IMMUTABLETYPE) || PyType_HasFeature(tp, Py_TPFLAGS_BASETYPE) ||
        tp->tp_dictoffset != 0 || tp->tp_getattro != PyObject_GenericGetAttr) {
        return Status::ok;
    }
    Ref descr = getattr(reinterpret_cast<PyObject *>(tp), interned<"match">());
    if (!descr) {
        return error;
    }
    if (!PyObject_TypeCheck(descr.get(), &PyMethodDescr_Type)) {
        return Status::ok;
    }
    auto *d = reinterpret_cast<PyMethodDescrObject *>(descr.get());
    PyCMethod call = nullptr;
    if (d->d_common.d_type == tp && d->d_method->ml_flags == C_METHOD_FLAGS) {
        call = reinterpret_cast<PyCMethod>(reinterpret_cast<void (*)()>(d->d_method->ml_meth));
    }
    // Kept for the life of the process, like every cell's content.
    auto *record = new PatternMatch{tp, descr.get(), call};
    if (PATTERN_MATCH.set(record)) {
        (void)descr.release();
        Py_INCREF(tp);
    }
    else {
        delete record;
    }
    return Status::ok;
}

Ref regex_match(PyObject *regex, PyObject *value)
{
    PyTypeObject *tp = Py_TYPE(regex);
    const PatternMatch *const *cached = PATTERN_MATCH.get();
    if (cached == nullptr) {
        if (failed(cache_pattern_match(tp))) {
            return error;
        }
        cached = PATTERN_MATCH.get();
    }
    if (cached != nullptr && tp == (*cached)->type) {
        if (PyCMethod call = (*cached)->call) {
            return Ref::steal(call(regex, tp, &value, 1, nullptr));
        }
        PyObject *args[] = {regex, value};
        return Ref::steal(PyObject_Vectorcall((*cached)->descr, args, 2, nullptr));
    }
    return Ref::steal(PyObject_CallMethodOneArg(regex, interned<"match">(), value));
}

// An exact int given to an unbounded Float spec that is neither frozen nor
// transformed: the rest of the pipeline comes down to float(value), since an
// int is neither None nor custom-typed and only a strict spec refuses it.
// Declines (an empty Ref) for a strict spec and for a value the missing type
// claims.
Maybe<Ref> int_to_float(const SpecEngine &e, PyObject *value)
{
    if (e.value_type.get() != reinterpret_cast<PyObject *>(&PyFloat_Type) || e.strict == STRICT_TRUE) {
        return Ref();
    }
    const Maybe<bool> missing = bridge::is_missing(value);
    if (!missing) {
        return error;
    }
    if (*missing) {
        return Ref();
    }
    return some(Ref::steal(PyNumber_Float(value)));
}

}  // namespace

// ---- the pipeline ------------------------------------------------------------------

namespace {

Applied apply_inexact(SpecEngine &e, LeafShortcut shortcut, PyObject *spec_object, PyObject *value,
                      bool allow_partial, PyObject *child_transform, PyObject *root_path, bool use_transform,
                      bool inplace, Discards discards);

// Stage 1, the container and Union fast paths, belongs to the container
// kinds; the leaf kinds have none.
//
// Stage 2 starts with a value of exactly the value type: it needs at most
// validation. Everything else lives in other functions, so that this path,
// the most common one, stays small.
inline bool exact_type(const SpecEngine &e, PyObject *value) noexcept
{
    return reinterpret_cast<PyObject *>(Py_TYPE(value)) == e.value_type.get();
}

inline Applied apply_exact(SpecEngine &e, LeafShortcut shortcut, PyObject *value, PyObject *root_path,
                           Discards discards)
{
    if (shortcut == LeafShortcut::Checked) {
        PathText path(root_path, discards);
        const Verdict v = validate(e, value, path);
        if (failed(v)) {
            return v;
        }
    }
    return Ref::borrow(value);
}

}  // namespace

Applied apply(SpecEngine &e, PyObject *spec_object, PyObject *value, bool allow_partial,
              PyObject *child_transform, PyObject *root_path, bool use_transform, bool inplace,
              Discards discards)
{
    const LeafShortcut shortcut = e.leaf_shortcut();
    if (shortcut != LeafShortcut::None && exact_type(e, value)) {
        return apply_exact(e, shortcut, value, root_path, discards);
    }
    return apply_inexact(e, shortcut, spec_object, value, allow_partial, child_transform, root_path,
                         use_transform, inplace, discards);
}

Applied apply(SpecEngine &e, PyObject *spec_object, PyObject *value)
{
    const LeafShortcut shortcut = e.leaf_shortcut();
    if (shortcut != LeafShortcut::None && exact_type(e, value)) {
        return apply_exact(e, shortcut, value, nullptr, Discards::None);
    }
    return apply_inexact(e, shortcut, spec_object, value, false, nullptr, nullptr, true, true,
                         Discards::None);
}

namespace {

Applied apply_pipeline(SpecEngine &e, PyObject *spec_object, PyObject *value, bool allow_partial,
                       PyObject *child_transform, PyObject *root_path, bool use_transform, bool inplace,
                       Discards discards);
// Both are parts of one pipeline, split for the scope around a custom-typed
// value's say and the scope of the whole: inlined, they cost no calls.
[[gnu::always_inline]] inline Applied apply_tail(SpecEngine &e, PyObject *spec_object, PyObject *current,
                                                 bool allow_partial, PyObject *child_transform,
                                                 PyObject *root_path, bool use_transform, bool inplace,
                                                 Discards discards, PathText &path);

[[gnu::always_inline]] inline Applied apply_inexact_steps(SpecEngine &e, LeafShortcut shortcut,
                                                          PyObject *spec_object, PyObject *value,
                                                          bool allow_partial, PyObject *child_transform,
                                                          PyObject *root_path, bool use_transform,
                                                          bool inplace, Discards discards);

// A live container that a member's apply bound on the way is unbound again
// when the whole value is refused, however the refusal is reached.
[[gnu::noinline]] Applied apply_inexact(SpecEngine &e, LeafShortcut shortcut, PyObject *spec_object,
                                        PyObject *value, bool allow_partial, PyObject *child_transform,
                                        PyObject *root_path, bool use_transform, bool inplace,
                                        Discards discards)
{
    undo::Scope undo;
    Applied applied = apply_inexact_steps(e, shortcut, spec_object, value, allow_partial, child_transform,
                                          root_path, use_transform, inplace, discards);
    if (!applied) {
        undo.refuse();
    }
    return applied;
}

// The rest of stage 2: values that an unbounded Float or an Any takes without
// a Python call.
inline Applied apply_inexact_steps(SpecEngine &e, LeafShortcut shortcut, PyObject *spec_object,
                                   PyObject *value, bool allow_partial, PyObject *child_transform,
                                   PyObject *root_path, bool use_transform, bool inplace, Discards discards)
{
    // Stage 1: kind fast paths.
    const Tag kind_tag = e.tag();
    if (kind_tag == Tag::Object && !e.frozen && !e.transform && e.value_type) {
        Maybe<Ref> accepted = classes::object_accept(e.value_type.get(), value, allow_partial);
        if (!accepted) {
            return error;
        }
        if (*accepted) {
            return std::move(*accepted);
        }
    }
    else if (kind_tag == Tag::Union && spec_object != nullptr && !e.frozen && !e.transform &&
             e.kind.get<UnionKind>()->type_map) {
        Maybe<Ref> accepted = classes::union_fast_path(spec_object, value);
        if (!accepted) {
            return error;
        }
        if (*accepted) {
            return std::move(*accepted);
        }
    }
    else if (kind_tag == Tag::List || kind_tag == Tag::Tuple || kind_tag == Tag::Dict) {
        const bool nested_ok = child_transform == nullptr;
        Maybe<Ref> accepted =
            kind_tag == Tag::Dict
                ? container_specs::dict_fast_path(e, value, child_transform, nested_ok)
                : container_specs::container_fast_path(e, value, child_transform, nested_ok);
        if (!accepted) {
            return error;
        }
        if (*accepted) {
            return std::move(*accepted);
        }
    }
    if (shortcut == LeafShortcut::Exact) {
        const Tag tag = e.tag();
        if (tag == Tag::Number && PyLong_CheckExact(value)) {
            Maybe<Ref> r = int_to_float(e, value);
            if (!r) {
                return error;
            }
            if (*r) {
                return std::move(*r);
            }
        }
        if (tag == Tag::Any) {
            if (bridge::is_any_fast_type(value, true)) {
                return Ref::borrow(value);
            }
            const Maybe<bool> missing = bridge::is_missing(value);
            if (!missing) {
                return error;
            }
            if (!*missing) {
                const Maybe<bool> custom = bridge::is_custom_typing(value);
                if (!custom) {
                    return error;
                }
                if (!*custom) {
                    return Ref::borrow(value);
                }
            }
        }
    }
    // A builtin scalar given to a Bool, Str or Number spec that takes another
    // builtin class: no stage before the type check applies to it (it is not
    // None, no instance of a plain missing class, nor custom-typed; the spec
    // is neither frozen nor transformed), and what follows calls no host hook
    // and applies no other spec, so there is no recursion to guard.
    if (shortcut != LeafShortcut::None && value != Py_None && renders_natively(value) &&
        bridge::is_primitive_value_type(e.value_type.get()) &&
        (kind_tag == Tag::Bool || kind_tag == Tag::Str || kind_tag == Tag::Number)) {
        PyObject *missing_type = bridge::get().missing_type;
        if (Py_IS_TYPE(missing_type, &PyType_Type) &&
            !PyType_IsSubtype(Py_TYPE(value), reinterpret_cast<PyTypeObject *>(missing_type))) {
            // An instance of a subclass of the value type (a bool for an int)
            // passes unchanged where nothing is checked after the type.
            if (shortcut == LeafShortcut::Exact && e.strict != STRICT_TRUE &&
                PyType_IsSubtype(Py_TYPE(value), reinterpret_cast<PyTypeObject *>(e.value_type.get()))) {
                return Ref::borrow(value);
            }
            PathText path(root_path, discards);
            return apply_after_value(e, value, allow_partial, child_transform, path, inplace);
        }
    }
    return apply_pipeline(e, spec_object, value, allow_partial, child_transform, root_path, use_transform,
                          inplace, discards);
}

[[gnu::noinline]] Applied apply_pipeline(SpecEngine &e, PyObject *spec_object, PyObject *value,
                                         bool allow_partial, PyObject *child_transform, PyObject *root_path,
                                         bool use_transform, bool inplace, Discards discards)
{
    // From here on user code runs (transforms, custom_apply, hooks) and may
    // apply this spec again through native calls alone, which the
    // interpreter's own depth counter does not stop before the C stack ends.
    RecursionGuard depth(" while applying a value spec");
    if (depth.failed()) {
        return error;
    }
    PathText path(root_path, discards);
    const bridge::TypingBridge &br = bridge::get();

    // Frozen: the default is the only value; a placeholder default opts out.
    if (e.frozen && e.default_value.get() != br.frozen_placeholder) {
        Ref stored = Ref::borrow(e.default_value.get());
        const Maybe<bool> missing = bridge::is_missing(value);
        if (!missing) {
            return error;
        }
        if (*missing) {
            return stored;
        }
        const Maybe<bool> differs = compare_truth(stored.get(), value, Py_NE);
        if (!differs) {
            return error;
        }
        if (*differs) {
            return reject_with_spec(
                e, "Frozen field is not assignable. (Path='%U', ValueSpec=%U, AssignedValue=%R)", path,
                value);
        }
        return stored;
    }

    const Maybe<bool> missing = bridge::is_missing(value);
    if (!missing) {
        return error;
    }
    if (*missing) {
        if (allow_partial) {
            return bridge::fresh_missing();
        }
        return reject_with_spec(e, "Required value is not specified. (Path='%U', ValueSpec=%U)", path);
    }

    if (value == Py_None) {
        if (e.is_noneable) {
            return none();
        }
        return reject_with_spec(e, "Value cannot be None. (Path='%U', ValueSpec=%U)", path);
    }

    const Maybe<bool> custom = bridge::is_custom_typing(value);
    if (!custom) {
        return error;
    }
    if (!*custom) {
        return apply_tail(e, spec_object, value, allow_partial, child_transform, root_path, use_transform,
                          inplace, discards, path);
    }
    // The value's custom_apply may bind it to this spec, or take over the
    // allow-partial flag, before its members are checked: a refusal from
    // here on takes back what it changed, on the value and on the members.
    undo::Scope undo;
    // A rerun after the transform shows custom_apply the spec as the object
    // without the transform; it is made only here, when needed.
    Ref stand_in;
    if (!use_transform && e.transform && spec_object != nullptr) {
        stand_in = attr<"skip_user_transform">(spec_object);
        if (!stand_in) {
            return error;
        }
        spec_object = stand_in.get();
    }
    bool proceed = false;
    Ref current =
        apply_custom_typing(spec_object, value, allow_partial, child_transform, root_path, &proceed);
    if (!current) {
        undo.refuse();
        return error;
    }
    if (!proceed) {
        return current;
    }
    // A container's own transform sees members not yet checked: what it
    // copies takes no spec, and the apply of its answer checks the members
    // even of the container itself, which holds the spec already.
    std::optional<write_back::TransformRunning> running;
    if (use_transform && e.transform) {
        running.emplace(current.get());
    }
    Applied applied = apply_tail(e, spec_object, current.get(), allow_partial, child_transform, root_path,
                                 use_transform, inplace, discards, path);
    if (!applied) {
        undo.refuse();
    }
    return applied;
}

// The pipeline after a custom-typed value's own say: the transform, then the
// value type and the kind.
inline Applied apply_tail(SpecEngine &e, PyObject *spec_object, PyObject *current, bool allow_partial,
                          PyObject *child_transform, PyObject *root_path, bool use_transform, bool inplace,
                          Discards discards, PathText &path)
{
    int transform_applies = use_transform && e.transform;
    if (transform_applies) {
        const Maybe<bool> current_missing = bridge::is_missing(current);
        if (!current_missing) {
            return error;
        }
        transform_applies = !*current_missing;
    }
    if (transform_applies) {
        Ref transformed = Ref::steal(PyObject_CallOneArg(e.transform.get(), current));
        if (!transformed) {
            return wrap_transform_error(path);
        }
        // A container that answers as itself was bound before its transform
        // ran: the apply of the answer checks its members.
        std::optional<write_back::AnswerChecked> checked;
        if (transformed.get() == current && write_back::transform_running(current)) {
            checked.emplace(current);
        }
        return apply(e, spec_object, transformed.get(), allow_partial, child_transform, root_path, false,
                     inplace, discards);
    }

    return apply_after_value(e, current, allow_partial, child_transform, path, inplace);
}

}  // namespace

Applied apply_after_value(SpecEngine &e, PyObject *value, bool allow_partial, PyObject *child_transform,
                          PathText &path, bool inplace)
{
    Ref current = Ref::borrow(value);
    if (e.value_type) {
        PyObject *vt = e.value_type.get();
        if (is_plain_value_type(vt)) {
            const Maybe<bool> refuses = strict_refuses_bool(e, current.get(), vt);
            if (!refuses) {
                return error;
            }
            const Maybe<bool> member = *refuses ? Maybe<bool>(false) : exact_plain_member(e, current.get());
            if (!member) {
                return error;
            }
            const Maybe<bool> passes = *refuses  ? Maybe<bool>(false)
                                       : *member ? Maybe<bool>(true)
                                                 : is_instance(current.get(), vt);
            if (!passes) {
                return error;
            }
            if (!*passes) {
                Applied coerced = coerce_or_raise(e, current.get(), vt, path);
                if (!coerced) {
                    return coerced;
                }
                current = std::move(coerced);
            }
        }
        else {
            const Maybe<bool> resolved = type_resolved(e);
            if (!resolved) {
                return error;
            }
            Maybe<Ref> t = *resolved ? value_type_obj(e) : Maybe<Ref>(Ref());
            if (!t) {
                return error;
            }
            const Maybe<bool> fits =
                *t ? bridge::call_is_instance(current.get(), t->get()) : Maybe<bool>(true);
            if (!fits) {
                return error;
            }
            if (!*fits) {
                Applied coerced = coerce_or_raise(e, current.get(), t->get(), path);
                if (!coerced) {
                    return coerced;
                }
                current = std::move(coerced);
            }
        }
    }
    Applied kinded = apply_kind(e, current.get(), allow_partial, child_transform, path, inplace);
    if (!kinded) {
        return kinded;
    }
    current = std::move(kinded);
    const Verdict v = validate(e, current.get(), path);
    if (failed(v)) {
        return v;
    }
    return current;
}

Applied coerce_or_raise(SpecEngine &e, PyObject *value, PyObject *value_type, PathText &path)
{
    if (const UnionKind *u = e.kind.get<UnionKind>()) {
        Ref candidates = Ref::borrow(u->candidates.get());
        const Py_ssize_t n = PyList_Check(candidates.get()) ? PyList_GET_SIZE(candidates.get()) : 0;
        for (Py_ssize_t i = 0; i < n && i < PyList_GET_SIZE(candidates.get()); ++i) {
            Ref c = Ref::borrow(PyList_GET_ITEM(candidates.get(), i));
            // `c.apply(value, root_path=...)`, the other options at their defaults.
            Applied r = base::is_final_native(c.get())
                            ? base::apply_native(c.get(), value, false, nullptr, path.root_path(), true,
                                                 Discards::TypeValueKeyError)
                            : Applied(call_apply_on_path(c.get(), value, path.root_path()));
            if (r) {
                return r;
            }
            if (r.discarded()) {
                continue;
            }
            if (failed(discard_error_of({PyExc_TypeError, PyExc_ValueError, PyExc_KeyError}))) {
                return error;
            }
        }
    }
    else if (e.strict != STRICT_TRUE) {
        if (PyTuple_Check(value_type)) {
            Ref members = Ref::borrow(value_type);
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(value_type); ++i) {
                Maybe<Ref> r = try_accept(PyTuple_GET_ITEM(value_type, i), value);
                if (!r) {
                    return error;
                }
                if (*r) {
                    return std::move(*r);
                }
            }
        }
        else {
            Maybe<Ref> r = try_accept(value_type, value);
            if (!r) {
                return error;
            }
            if (*r) {
                return std::move(*r);
            }
        }
    }
    if (path.discarded(PyExc_TypeError) && renders_natively(value)) {
        const Maybe<bool> native = type_text_native(value_type);
        if (!native) {
            return error;
        }
        if (*native) {
            return Verdict(Verdict::Discarded);
        }
    }
    return reject_joined_on_path(PyExc_TypeError, path, [&](auto join) -> Ref {
        TextPiece value_text;
        Maybe<PyObject *> head = mismatch_head(value_type, Py_TYPE(value));
        if (!head) {
            return error;
        }
        if (*head != nullptr) {
            Ref held = Ref::borrow(*head);
            if (failed(value_text.set_str(value))) {
                return error;
            }
            return join({held.get(), value_text.piece(), "."});
        }
        Ref expected = type_text(value_type, false);
        if (!expected) {
            return error;
        }
        Ref encountered = type_text(reinterpret_cast<PyObject *>(Py_TYPE(value)), true);
        if (!encountered) {
            return error;
        }
        if (failed(value_text.set_str(value))) {
            return error;
        }
        return join({"Expect ", expected.get(), " but encountered ", encountered.get(), ": ",
                     value_text.piece(), "."});
    });
}

Applied apply_kind(SpecEngine &e, PyObject *value, bool allow_partial, PyObject *child_transform,
                   PathText &path, bool inplace)
{
    switch (e.tag()) {
        case Tag::Union:
            return classes::union_apply_kind(e, value, allow_partial, child_transform, path, inplace);
        case Tag::Object:
            return classes::object_apply_kind(value, allow_partial, path);
        case Tag::List:
            return container_specs::list_apply_kind(e, value, allow_partial, child_transform, path, inplace);
        case Tag::Tuple:
            return container_specs::tuple_apply_kind(e, value, allow_partial, child_transform, path, inplace);
        case Tag::Dict:
            return container_specs::dict_apply_kind(e, value, allow_partial, child_transform, path, inplace);
        case Tag::Bool:
        case Tag::Str:
        case Tag::Number:
        case Tag::Enum:
        case Tag::Any:
        case Tag::Type:
        case Tag::Callable:
            // No children: constraints belong to validation.
            return Ref::borrow(value);
        default:
            panic("unknown value-spec kind");
    }
}

// ---- validation ------------------------------------------------------------------------

namespace {

// Whether `value op bound` holds (op: Py_LT or Py_GT). Two exact ints of one
// machine word are compared natively: int's own comparison cannot be
// overridden, and this is the common case.
Maybe<bool> compare(PyObject *value, PyObject *bound, int op)
{
    if (PyLong_CheckExact(value) && PyLong_CheckExact(bound)) {
        auto *a = reinterpret_cast<PyLongObject *>(value), *b = reinterpret_cast<PyLongObject *>(bound);
        if (PyUnstable_Long_IsCompact(a) && PyUnstable_Long_IsCompact(b)) {
            const Py_ssize_t x = PyUnstable_Long_CompactValue(a), y = PyUnstable_Long_CompactValue(b);
            return op == Py_LT ? x < y : x > y;
        }
    }
    return compare_truth(value, bound, op);
}

// A compiled pattern of the class whose `match` is cached: its `pattern` and
// that text's repr run no Python code.
bool plain_pattern(PyObject *regex) noexcept
{
    const PatternMatch *const *cached = PATTERN_MATCH.get();
    return cached != nullptr && Py_TYPE(regex) == (*cached)->type;
}

// "Value {value!r} is not in candidate list {values}." with the path. A list
// of up to 32 values written without a call (`TextPiece`) is joined here in
// one allocation, as `list.__repr__` would join it; anything else is
// formatted by the interpreter.
Verdict reject_not_in(PyObject *values, PyObject *value, PathText &path)
{
    constexpr Py_ssize_t MAX_VALUES = 32;
    const Py_ssize_t n = PyList_CheckExact(values) ? PyList_GET_SIZE(values) : MAX_VALUES + 1;
    bool native = n <= MAX_VALUES && renders_natively(value);
    for (Py_ssize_t i = 0; native && i < n; ++i) {
        native = renders_natively(PyList_GET_ITEM(values, i));
    }
    if (native && path.discarded(PyExc_ValueError)) {
        return Verdict::Discarded;
    }
    NativeText texts[MAX_VALUES + 1];
    if (n <= MAX_VALUES && native_text(value, true, texts[MAX_VALUES])) {
        Piece pieces[2 * MAX_VALUES + 4];
        pieces[0] = "Value ";
        pieces[1] = texts[MAX_VALUES].piece;
        pieces[2] = " is not in candidate list [";
        std::size_t used = 3;
        Py_ssize_t i = 0;
        for (; i < n && native_text(PyList_GET_ITEM(values, i), true, texts[i]); ++i) {
            if (i > 0) {
                pieces[used++] = ", ";
            }
            pieces[used++] = texts[i].piece;
        }
        if (i == n) {
            pieces[used++] = "].";
            return reject(PyExc_ValueError, [&]() -> Ref {
                PyObject *path_text = path.get();
                if (path_text == nullptr) {
                    return error;
                }
                const Pieces tail = {" (path=", path_text, ")"};
                return concat_spans({PieceSpan(pieces, used), PieceSpan(tail.begin(), tail.size())});
            });
        }
    }
    return reject_on_path(PyExc_ValueError, path, [&] {
        return Ref::steal(PyUnicode_FromFormat("Value %R is not in candidate list %S.", value, values));
    });
}

}  // namespace

Verdict validate(SpecEngine &e, PyObject *value, PathText &path)
{
    switch (e.tag()) {
        case Tag::Str: {
            const StrKind *s = e.kind.get<StrKind>();
            if (!s->regex) {
                return Verdict::Ok;
            }
            Ref regex = Ref::borrow(s->regex.get());
            Ref m = regex_match(regex.get(), value);
            if (!m) {
                return error;
            }
            if (m.get() != Py_None) {
                return Verdict::Ok;
            }
            if (path.discarded(PyExc_ValueError) && PyUnicode_CheckExact(value) &&
                plain_pattern(regex.get())) {
                return Verdict::Discarded;
            }
            return reject_joined_on_path(PyExc_ValueError, path, [&](auto join) -> Ref {
                Ref pattern = attr<"pattern">(regex.get());
                if (!pattern) {
                    return error;
                }
                Ref value_text = repr_of(value);
                if (!value_text) {
                    return error;
                }
                Ref pattern_text = repr_of(pattern.get());
                if (!pattern_text) {
                    return error;
                }
                return join({"String ", value_text.get(), " does not match regular expression ",
                             pattern_text.get(), "."});
            });
        }
        case Tag::Number: {
            const NumberKind *n = e.kind.get<NumberKind>();
            if (!n->min && !n->max) {
                return Verdict::Ok;
            }
            Ref min = Ref::borrow(n->min.get()), max = Ref::borrow(n->max.get());
            bool out = false;
            if (min) {
                const Maybe<bool> below = compare(value, min.get(), Py_LT);
                if (!below) {
                    return error;
                }
                out = *below;
            }
            if (max) {
                const Maybe<bool> above = compare(value, max.get(), Py_GT);
                if (!above) {
                    return error;
                }
                out = *above || out;
            }
            if (!out) {
                return Verdict::Ok;
            }
            if (path.discarded(PyExc_ValueError) && renders_natively(value) &&
                (!min || renders_natively(min.get())) && (!max || renders_natively(max.get()))) {
                return Verdict::Discarded;
            }
            return reject_joined_on_path(PyExc_ValueError, path, [&](auto join) -> Ref {
                TextPiece min_text, max_text, value_text;
                if ((min && failed(min_text.set_str(min.get()))) ||
                    (max && failed(max_text.set_str(max.get()))) || failed(value_text.set_str(value))) {
                    return error;
                }
                return join({"Value ", value_text.piece(),
                             " is out of range (min=", min ? min_text.piece() : Piece("None"),
                             ", max=", max ? max_text.piece() : Piece("None"), ")."});
            });
        }
        case Tag::Enum: {
            Ref values = Ref::borrow(e.kind.get<EnumKind>()->values.get());
            const int found = PySequence_Contains(values.get(), value);
            if (found < 0) {
                return error;
            }
            if (found) {
                return Verdict::Ok;
            }
            return reject_not_in(values.get(), value, path);
        }
        case Tag::List: {
            const ListKind *l = e.kind.get<ListKind>();
            const Py_ssize_t n = PyObject_Length(value);
            if (n < 0) {
                return error;
            }
            if (n < l->min_size) {
                return reject_on_path(PyExc_ValueError, path, [&] {
                    return Ref::steal(PyUnicode_FromFormat("Length of list %R is less than min size (%lld).",
                                                           value, static_cast<long long>(l->min_size)));
                });
            }
            if (l->max_size && n > *l->max_size) {
                return reject_on_path(PyExc_ValueError, path, [&] {
                    return Ref::steal(
                        PyUnicode_FromFormat("Length of list %R is greater than max size (%lld).", value,
                                             static_cast<long long>(*l->max_size)));
                });
            }
            return Verdict::Ok;
        }
        case Tag::Type: {
            const Maybe<bool> resolved = type_resolved(e);
            if (!resolved) {
                return error;
            }
            if (!*resolved) {
                return Verdict::Ok;
            }
            const TypeKind *t = e.kind.get<TypeKind>();
            Ref base = t->forward_ref ? attr<"cls">(t->forward_ref.get()) : Ref::borrow(t->t.get());
            if (!base) {
                return error;
            }
            const Maybe<bool> subclass = bridge::call_is_subclass(value, base.get());
            if (!subclass) {
                return error;
            }
            if (*subclass) {
                return Verdict::Ok;
            }
            return reject_on_path(PyExc_ValueError, path, [&] {
                return Ref::steal(PyUnicode_FromFormat("%R is not a subclass of %R", value, base.get()));
            });
        }
        case Tag::Callable: {
            const CallableKind *c = e.kind.get<CallableKind>();
            Maybe<TextOnPath> spec = with_path_text(repr(e), path);
            if (!spec) {
                return error;
            }
            PyObject *args[] = {c->args.get(),    c->kw.get(), none_if_null(c->returns.get()),
                                spec->text.get(), spec->path,  value};
            Ref r = Ref::steal(PyObject_Vectorcall(bridge::get().callable_validate, args, 6, nullptr));
            if (!r) {
                return error;
            }
            return Verdict::Ok;
        }
        default:
            return Verdict::Ok;
    }
}

Error wrap_transform_error(PathText &path)
{
    // An interrupt, an exit request or an internal fault is no refusal of
    // the value: it goes on as it was raised, its arguments its own.
    if (!is_ordinary_error(PyErr_Occurred())) {
        return error;
    }
    Ref caught = Ref::steal(PyErr_GetRaisedException());
    PyObject *cls = reinterpret_cast<PyObject *>(Py_TYPE(caught.get()));
    Ref text = Ref::steal(PyObject_Str(caught.get()));
    if (!text) {
        PyErr_WriteUnraisable(caught.get());
        text = Ref::steal(PyUnicode_FromFormat("<unprintable %s>", Py_TYPE(caught.get())->tp_name));
        if (!text) {
            return error;
        }
    }
    Maybe<TextOnPath> t = with_path_text(std::move(text), path);
    if (!t) {
        return error;
    }
    Ref message = bridge::message_on_path(t->text.get(), t->path);
    if (!message) {
        return error;
    }
    Ref made = Ref::steal(PyObject_CallOneArg(cls, message.get()));
    if (!made) {
        return error;
    }
    if (!PyExceptionInstance_Check(made.get())) {
        return raise(PyExc_TypeError, "exceptions must derive from BaseException");
    }
    // A fresh exception: neither cause nor context points at the caught one.
    PyErr_SetRaisedException(made.release());
    return error;
}

}  // namespace norv::typing::engine
