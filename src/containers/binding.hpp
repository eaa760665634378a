// Binding a value spec to a symbolic container, shared by SymDict and SymList:
// `use_value_spec`, which runs the spec's `apply` on the container, and
// `custom_apply`, the container's answer when the value-spec engine applies a
// spec to it. The two containers differ only in their spec class and the
// words of their messages.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <initializer_list>

#include "core/args.hpp"
#include "core/boundary.hpp"
#include "core/ref.hpp"
#include "core/undo.hpp"
#include "containers/container.hpp"

namespace norv::containers::binding {

struct Kind {
    const char *title;  // "Dict", "List": the container in messages
    const char *lower;  // "dict", "list"
    // The native spec class the container binds (subclasses included); NULL
    // with the error set when it cannot be made.
    PyTypeObject *(*spec_class)();
    // Puts a binding and an allow-partial flag back on a container of the
    // kind (`restore<Of>`), when the operation that changed them is refused.
    undo::RestoreFn restore;
    // Makes the members of `answer` (an instance of the container's builtin
    // base) the container's own, adopted: what a binding whose spec answered
    // another object than the container stores.
    Status (*take_answer)(PyObject *self, PyObject *answer);
    // The container's builtin base (`list`, `dict`).
    PyTypeObject *base;
    // Refuses a binding while the members cannot be read as they are (a list
    // being sorted reads empty); nullptr: never.
    Status (*check_readable)(PyObject *self) = nullptr;
};

// Whose open operation holds a container's binding and flag (the container's
// undo stamp).
enum class Holder {
    Settled,  // no open operation may take them back
    Own,      // the running operation changed them
    // Not earned: an operation this thread has under way (which called the
    // running one, and may still be checking the members), or one whose
    // thread is gone without settling (a fork's child, a thread ended
    // without its cleanups). Who relies on it checks the members itself.
    Unearned,
};

// Who holds a container's binding, for an operation that relies on it or
// changes it. Another live thread's open operation is a second writer of
// the container, refused at once, never waited for: RuntimeError "{Title} is
// being bound by another thread.". Read in place, with no Python code.
Maybe<Holder> holder(ContainerFields &f, const Kind &kind);

// `holder` for a write, which validates against whatever binding it finds:
// only the refusal matters.
inline Status check_not_held_elsewhere(ContainerFields &f, const Kind &kind)
{
    return holder(f, kind) ? Status::ok : Status::error;
}

// The refusal of `holder`, for a write that finds another thread's binding
// open at its store.
Error refuse_held_elsewhere(const Kind &kind);

// Stores `spec` (null: none), the allow-partial flag `partial` and the undo
// stamp `stamp` as they were before a refused operation changed them.
void restore_fields(ContainerFields &f, Ref spec, bool partial, undo::Stamp stamp);

template <ContainerFields &(*Of)(PyObject *)>
void restore(PyObject *self, Ref spec, bool partial, undo::Stamp stamp)
{
    restore_fields(Of(self), std::move(spec), partial, stamp);
}

// Whether `spec` is of the container's spec class (subclasses included).
Maybe<bool> is_spec_of(const Kind &kind, PyObject *spec);

// One boolean keyword of a container's `__init__`: its name, its place among
// the bound arguments, and where its value goes (holding the default).
struct Switch {
    const char *name;
    std::size_t index;
    bool *out;
};

// Reads every switch that was given, converted as `bool_arg` converts.
// Inline: each construction reads its list of switches, known at the call.
inline Status read_switches(const Bound &b, std::initializer_list<Switch> switches)
{
    for (const Switch &s : switches) {
        Maybe<bool> v = bool_arg(s.name, b[s.index], *s.out, ArgCause::Conversion);
        if (!v) {
            return error;
        }
        *s.out = *v;
    }
    return Status::ok;
}

// The `value_spec` argument of a container's `__init__` (nullptr: none
// given): anything but a spec of the kind is refused with the TypeError whose
// message ends with `tail` (the two containers' messages differ there).
Status check_init_spec(PyObject *value_spec, const Kind &kind, const char *tail);

// Stores `spec` (None: none) as the bound spec without applying it, a change
// no undo log takes back; the displaced one is released after the access.
void store_spec(ContainerFields &f, PyObject *spec);

// Refuses a construction's store once Python code it ran (an adoption hook,
// a transform, a source's iteration) bound the container to anything but
// `found`, what the construction found bound when it began (nullptr after a
// construction's reset; the construction binds its own spec at its end):
// that binding would hold members it never checked, past its bounds.
// RuntimeError "{Title} bound to another value spec during its
// construction.". Reads the binding in place: no Python code runs.
Status check_construction_binding(ContainerFields &f, PyObject *found, const Kind &kind);

// Binds `value_spec` by calling `value_spec.apply(self, allow_partial=,
// child_transform=, root_path=)`, which calls back `custom_apply`; None
// unbinds and makes the container accessor-writable again. A spec of another
// class, or one unequal to the bound spec, is refused with a path-decorated
// message. When the apply answers another object (the spec's transform made
// one, and the apply validated it), its members become the container's. A
// refusal takes back the bindings and flags that the apply changed, the
// container's own and its members', and the members it wrote back into
// symbolic containers: a refused construction keeps no binding, as on every
// route.
// Returns the container.
Ref use_value_spec(PyObject *self, ContainerFields &f, PyObject *value_spec, bool allow_partial,
                   const Kind &kind);

// `use_value_spec(value_spec, allow_partial=False)`; a refusal leaves the
// bound spec and the allow-partial flag as they were before the call.
Ref use_value_spec_face(PyObject *self, ContainerFields &f, FastArgs a, const Kind &kind);

// `custom_apply(path, value_spec, allow_partial, child_transform=None)` ->
// (proceed with the standard apply, the container).
Ref custom_apply_face(PyObject *self, ContainerFields &f, FastArgs a, const Kind &kind);

// The two methods for a container class whose fields `Of` finds and whose
// binding is `K`, with their entries in its method table.
template <ContainerFields &(*Of)(PyObject *), const Kind &K>
struct Faces {
    static Ref use_value_spec(PyObject *self, FastArgs a)
    {
        return use_value_spec_face(self, Of(self), a, K);
    }
    static Ref custom_apply(PyObject *self, FastArgs a) { return custom_apply_face(self, Of(self), a, K); }

    static std::array<PyMethodDef, 2> methods()
    {
        return {{
            method_joining<use_value_spec>(
                "use_value_spec",
                "use_value_spec($self, value_spec, allow_partial=False)\n--\n\n"
                "Bind a spec of the container's kind by applying it to the container, "
                "which validates the members (None unbinds)."),
            method_joining<custom_apply>(
                "custom_apply",
                "custom_apply($self, path, value_spec, allow_partial, child_transform=None)\n"
                "--\n\n"
                "Take a spec applied to the container: answers "
                "(proceed_with_standard_apply, the container)."),
        }};
    }
};

}  // namespace norv::containers::binding
