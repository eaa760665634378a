#include "containers/binding.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include "core/none.hpp"
#include "core/args.hpp"
#include "core/names.hpp"
#include "core/truth.hpp"
#include "nodes/container_bridge.hpp"
#include "scopes/flags.hpp"
#include "containers/dict.hpp"
#include "containers/list.hpp"
#include "containers/write.hpp"
#include "typing/bridge/typing_bridge.hpp"
#include "typing/value_specs/base.hpp"
#include "core/write_back.hpp"

namespace norv::containers::binding {

namespace {

const Signature USE_VALUE_SPEC_SIG{
    "use_value_spec", {arg("value_spec"), opt("allow_partial")}, {.method = true}};
const Signature CUSTOM_APPLY_SIG{
    "custom_apply",
    {arg("path"), arg("value_spec"), arg("allow_partial"), opt("child_transform")},
    {.method = true}};

// What a log entry saves of a container, and its stamp, read in one hold.
struct Logged {
    Ref spec;
    bool partial;
    undo::Stamp stamp;
};

Logged logged_state(ContainerFields &f)
{
    SharedBorrow hold(f.borrow, OnConflict::Panic);
    return Logged{Ref::borrow(f.value_spec.get()), f.node.allow_partial, f.undo_stamp};
}

// ValueError whose one argument is what the host's decorator returned,
// whatever its type.
Error raise_incompatible(const Kind &kind, PyObject *bound, PyObject *offered, PyObject *path)
{
    Ref text = Ref::steal(PyUnicode_FromFormat(
        "%s (spec=%R) cannot be assigned to an incompatible field (spec=%R).", kind.title, bound, offered));
    Ref message = text ? write::decorate(text.get(), path) : Ref();
    Ref exc = message ? Ref::steal(PyObject_CallOneArg(PyExc_ValueError, message.get())) : Ref();
    if (!exc) {
        return error;
    }
    PyErr_SetRaisedException(exc.release());
    return error;
}

// The apply of a spec with a transform answers what the transform made of
// the container, validated: the container takes its members. A frozen spec
// answers its default, which the apply found equal to the container: the
// members stay.
Status take_answer(PyObject *self, PyObject *value_spec, PyObject *answer, const Kind &kind)
{
    Maybe<typing::base::Probe> frozen =
        typing::base::with_native_base(value_spec, [](const typing::SpecEngine &e) {
            return e.frozen && e.default_value.get() != typing::bridge::get().frozen_placeholder;
        });
    if (!frozen) {
        return error;
    }
    if (*frozen == typing::base::Probe::Yes) {
        return Status::ok;
    }
    if (!PyObject_TypeCheck(answer, kind.base)) {
        return raise_format(PyExc_TypeError, "%R applied to a %s answered %R, which is not a %s.", value_spec,
                            kind.lower, answer, kind.lower);
    }
    return kind.take_answer(self, answer);
}

}  // namespace

Maybe<Holder> holder(ContainerFields &f, const Kind &kind)
{
    undo::Stamp stamp;
    {
        SharedBorrow hold(f.borrow, OnConflict::Panic);
        stamp = f.undo_stamp;
    }
    if (stamp.id == 0) [[likely]] {
        return Holder::Settled;
    }
    if (undo::owned(stamp)) {
        return Holder::Own;
    }
    if (container::bound_elsewhere(stamp)) {
        return refuse_held_elsewhere(kind);
    }
    return Holder::Unearned;
}

Error refuse_held_elsewhere(const Kind &kind)
{
    return raise_format(PyExc_RuntimeError, "%s is being bound by another thread.", kind.title);
}

namespace {

// Asks who holds the binding (`holder`), then runs `check()`, Python code
// that reads `bound` (the spec bound then) and may let another operation
// take the container, until the stamp and the bound spec read after it are
// those read before: from that last read on, the caller runs no Python code
// before its store. Answers who holds the binding.
template <class Check>
Maybe<Holder> holder_then_check(ContainerFields &f, const Kind &kind, Ref &bound, Check &&check)
{
    for (;;) {
        const Maybe<Holder> found = holder(f, kind);
        if (!found) {
            return error;
        }
        const undo::Stamp at = logged_state(f).stamp;
        bound = container::bound_spec(f);
        if (failed(check())) {
            return error;
        }
        const Logged now = logged_state(f);
        if (now.stamp == at && now.stamp.thread == at.thread && now.spec.get() == bound.get()) {
            return found;
        }
    }
}

}  // namespace

Status check_construction_binding(ContainerFields &f, PyObject *found, const Kind &kind)
{
    bool expected;
    {
        SharedBorrow hold(f.borrow, OnConflict::Panic);
        expected = f.value_spec.get() == found;
    }
    if (expected) [[likely]] {
        return Status::ok;
    }
    return raise_format(PyExc_RuntimeError, "%s bound to another value spec during its construction.",
                        kind.title);
}

void store_spec(ContainerFields &f, PyObject *spec)
{
    Ref displaced = Ref::borrow(null_if_none(spec));
    {
        ExclusiveBorrow hold(f.borrow, OnConflict::Panic);
        std::swap(displaced, f.value_spec);
        f.validated_for = nullptr;
        f.undo_stamp = 0;
    }
}

void restore_fields(ContainerFields &f, Ref spec, bool partial, undo::Stamp stamp)
{
    {
        ExclusiveBorrow hold(f.borrow, OnConflict::Panic);
        std::swap(spec, f.value_spec);
        f.validated_for = nullptr;
        f.node.allow_partial = partial;
        f.undo_stamp = stamp;
    }
    // The spec bound meanwhile goes once the access has ended.
}

Maybe<bool> is_spec_of(const Kind &kind, PyObject *spec)
{
    PyTypeObject *cls = kind.spec_class();
    if (cls == nullptr) {
        return error;
    }
    return PyObject_TypeCheck(spec, cls) != 0;
}

Status check_init_spec(PyObject *value_spec, const Kind &kind, const char *tail)
{
    if (value_spec == nullptr) {
        return Status::ok;
    }
    Maybe<bool> is_spec = is_spec_of(kind, value_spec);
    if (!is_spec) {
        return error;
    }
    if (!*is_spec) {
        return raise_format(PyExc_TypeError,
                            "Argument 'value_spec' must be a `nv.typing.%s` object. Encountered %S%s",
                            kind.title, value_spec, tail);
    }
    return Status::ok;
}

Ref use_value_spec(PyObject *self, ContainerFields &f, PyObject *value_spec, bool allow_partial,
                   const Kind &kind)
{
    if (value_spec == Py_None) {
        if (!holder(f, kind)) {
            return error;
        }
        Ref displaced;
        {
            ExclusiveBorrow hold(f.borrow, OnConflict::Panic);
            displaced = std::move(f.value_spec);
            f.validated_for = nullptr;
            f.undo_stamp = 0;
            f.node.accessor_writable = true;
        }
        return Ref::borrow(self);
    }
    if (kind.check_readable != nullptr && failed(kind.check_readable(self))) {
        return error;
    }
    Maybe<bool> own = is_spec_of(kind, value_spec);
    if (!own) {
        return error;
    }
    if (!*own) {
        return write::raise_decorated(
            f, PyExc_ValueError,
            Ref::steal(
                PyUnicode_FromFormat("Value spec for %s must be a `nv.typing.%s` object. Encountered: %R",
                                     kind.lower, kind.title, value_spec)));
    }
    Ref bound;
    const Maybe<Holder> who = holder_then_check(f, kind, bound, [&]() -> Status {
        if (!bound) {
            return Status::ok;
        }
        Maybe<bool> differ = compare_truth(bound.get(), value_spec, Py_NE);
        if (!differ) {
            return error;
        }
        if (*differ) {
            return write::raise_decorated(
                f, PyExc_RuntimeError,
                Ref::steal(PyUnicode_FromFormat(
                    "%s is already bound with a different value spec: %S. New value spec: %S.", kind.title,
                    bound.get(), value_spec)));
        }
        return Status::ok;
    });
    if (!who) {
        return error;
    }
    // A binding not earned yet: the apply checks the members under it.
    std::optional<write_back::AnswerChecked> unearned;
    if (*who == Holder::Unearned) {
        unearned.emplace(self);
    }
    // The flag is stored here and the spec binds itself before the members
    // are checked: a refusal takes back what the apply changed, the
    // container's own spec and flag included. An equal spec already bound
    // leaves the flag to `custom_apply`, which checks the members again when
    // it changes: stored first, it would find the flag already equal and
    // check nothing.
    undo::Scope undo;
    bool wrap;
    {
        // Logged first, then changed: a failure to log leaves the flag.
        Logged was = logged_state(f);
        const undo::Stamp stamp =
            undo::record(self, &f.undo_stamp, std::move(was.spec), was.partial, kind.restore);
        ExclusiveBorrow hold(f.borrow, OnConflict::Panic);
        container::keep_settled_partial(f);
        if (!bound) {
            f.node.allow_partial = allow_partial;
        }
        f.undo_stamp = stamp;
        wrap = f.wrap;
    }
    // The transform follows the node's own flag; `apply` is told the
    // effective one.
    Ref transform = none();
    if (wrap) {
        PyObject *arg = py_bool(allow_partial);
        transform =
            Ref::steal(PyObject_Vectorcall(nodes::bridge::get().symbolic_transform_fn, &arg, 1, nullptr));
        if (!transform) {
            undo.refuse();
            return error;
        }
    }
    const bool accepts = flags::resolve(flags::ALLOW_PARTIAL, allow_partial);
    Ref path = container::path_arg(f);
    Ref applied;
    if (typing::base::is_final_native(value_spec)) {
        // Its Python `apply` is this very call.
        applied = typing::base::apply_native(value_spec, self, accepts, null_if_none(transform.get()),
                                             null_if_none(path.get()), true);
    }
    else {
        PyObject *args[] = {value_spec, self, py_bool(accepts), transform.get(), path.get()};
        applied = Ref::steal(
            PyObject_VectorcallMethod(interned<"apply">(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                      kwnames<"allow_partial", "child_transform", "root_path">()));
    }
    if (!applied) {
        undo.refuse();
        return error;
    }
    // An answer the container could not take holds no member it keeps.
    if (applied.get() != self && failed(take_answer(self, value_spec, applied.get(), kind))) {
        undo.refuse();
        return error;
    }
    if (!bound) {
        // `custom_apply` bound the spec with the effective flag; the node
        // keeps the one it was given here, unless Python code bound it since.
        // The apply checked every member under the spec it bound.
        Logged now = logged_state(f);
        const bool flag_back =
            now.spec.get() == value_spec && accepts != allow_partial && now.partial == accepts;
        // Logged as any flag change: another operation may have logged over
        // the binding meanwhile. No Python code runs from the read to the store.
        const undo::Stamp stamp =
            flag_back ? undo::record(self, &f.undo_stamp, std::move(now.spec), accepts, kind.restore) : 0;
        ExclusiveBorrow hold(f.borrow, OnConflict::Panic);
        if (f.value_spec.get() == value_spec) {
            if (flag_back) {
                container::keep_settled_partial(f);
                f.node.allow_partial = allow_partial;
                f.undo_stamp = stamp;
            }
            f.validated_for = value_spec;
        }
    }
    return Ref::borrow(self);
}

Ref use_value_spec_face(PyObject *self, ContainerFields &f, FastArgs a, const Kind &kind)
{
    Bound b;
    if (failed(USE_VALUE_SPEC_SIG.bind(a, b))) {
        return error;
    }
    Maybe<bool> allow_partial = bool_arg("allow_partial", b[1], false, ArgCause::Conversion);
    if (!allow_partial) {
        return error;
    }
    return use_value_spec(self, f, b[0], *allow_partial, kind);
}

Ref custom_apply_face(PyObject *self, ContainerFields &f, FastArgs a, const Kind &kind)
{
    Bound b;
    if (failed(CUSTOM_APPLY_SIG.bind(a, b))) {
        return error;
    }
    Maybe<bool> allow_partial = bool_arg("allow_partial", b[2], false, ArgCause::Conversion);
    if (!allow_partial) {
        return error;
    }
    PyObject *path = b[0], *value_spec = b[1];
    if (kind.check_readable != nullptr && failed(kind.check_readable(self))) {
        return error;
    }
    Ref bound;
    bool own = false;
    const Maybe<Holder> who = holder_then_check(f, kind, bound, [&]() -> Status {
        if (bound && value_spec != Py_None) {
            Ref ok = call_method(value_spec, interned<"is_compatible">(), bound.get());
            if (!ok) {
                return error;
            }
            if (!PyBool_Check(ok.get())) {
                return raise_not_instance(ok.get(), "bool");
            }
            if (ok.get() == Py_False) {
                return raise_incompatible(kind, bound.get(), value_spec, path);
            }
        }
        // Only a spec of the container's own kind checks the members, so
        // only such a spec takes the flag over: a union or an `Any` that did
        // would let the candidate it dispatches to find the flag already
        // equal and check nothing.
        const Maybe<bool> of_kind =
            value_spec == Py_None && bound ? Maybe<bool>(true) : is_spec_of(kind, value_spec);
        if (!of_kind) {
            return error;
        }
        own = *of_kind;
        return Status::ok;
    });
    if (!who) {
        return error;
    }
    bool proceed = true;
    if (bound) {
        if (own) {
            // Logged first, then changed. A binding not earned yet is logged
            // even when the flag stays: this apply checks the members and,
            // once it settles, makes it its own.
            Logged was = logged_state(f);
            const bool unearned = *who == Holder::Unearned;
            // Another spec (a looser one, compatible) checks the members
            // under itself, not under the bound one: it neither takes over
            // a binding not yet earned nor changes its flag.
            const bool other = unearned && value_spec != bound.get();
            const bool changed = !other && was.partial != *allow_partial;
            if (changed || (unearned && !other)) {
                const undo::Stamp stamp =
                    undo::record(self, &f.undo_stamp, std::move(was.spec), was.partial, kind.restore);
                ExclusiveBorrow hold(f.borrow, OnConflict::Panic);
                container::keep_settled_partial(f);
                f.node.allow_partial = *allow_partial;
                f.undo_stamp = stamp;
            }
            // The container as its own transform's answer: its members are
            // checked now, the transform having run before them. Otherwise
            // the binding is earned (settled, or this operation's own) and
            // its members answer to it.
            proceed = changed || unearned || write_back::answer_checked(self);
        }
    }
    else {
        if (own) {
            // The binding's flag goes with the spec, as over a bound spec: a
            // container bound where partial values are refused refuses them
            // from then on. Logged before either changes.
            Logged was = logged_state(f);
            const undo::Stamp stamp =
                undo::record(self, &f.undo_stamp, std::move(was.spec), was.partial, kind.restore);
            Ref displaced = Ref::borrow(value_spec);
            {
                ExclusiveBorrow hold(f.borrow, OnConflict::Panic);
                container::keep_settled_partial(f);
                std::swap(displaced, f.value_spec);
                f.validated_for = nullptr;
                f.node.allow_partial = *allow_partial;
                f.undo_stamp = stamp;
            }
            // What was bound meanwhile goes once the access has ended.
        }
    }
    return Ref::steal(PyTuple_Pack(2, py_bool(proceed), self));
}

}  // namespace norv::containers::binding
