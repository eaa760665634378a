// What the value-spec engine tells a container's own write while it applies
// a spec to that container, on this thread.
//
// A member that the apply validated is written back through the container's
// own write (a list's `_set_item_without_permission_check`, a dict's item
// assignment), which would otherwise validate it again against the field the
// container is bound to. The engine names the write it is about to make
// (`WritingBack`): the container, the slot, the very value, and what the
// value was validated against (a list spec's element field, a dict's schema). The
// container's write takes that value as validated when the write it runs is
// that one and the container is still bound to what the value was validated
// against; any other write, on this thread or from Python code the write-back
// runs first (a host override of the write), validates as usual.
//
// And a container whose own container-level transform is running (or the
// apply that follows it) has members that are not validated yet
// (`TransformRunning`): what it copies is not bound to its spec. When the
// transform answered the container itself, the apply that follows checks its
// members even though the container already holds the spec
// (`AnswerChecked`).
//
// A symbolic container's write that stores a named write-back says how to
// take it back (`record_store`) and which change record it made of it
// (`record_update`): the write runs behind a fence of its own, so the apply,
// which runs in the operation that may still be refused, logs it
// (`WritingBack::log`) once the write has returned. Whether the write-back
// reached the host is decided where a change record goes to it
// (`note_sent`, `note_reported`), whichever route the write took.
//
// All are chains of scopes on the heap (`core/scope_chain.hpp`): a write that
// no apply names, or a copy of a list no transform is running on, pays one
// thread-local load and a null test.
#pragma once

#include <Python.h>

#include <cstdint>
#include <utility>

#include "core/ref.hpp"
#include "core/scope_chain.hpp"
#include "core/tls.hpp"
#include "core/undo.hpp"

namespace norv::write_back {

// How to take back a named write-back a container stored: what the apply
// logs with `undo::record_step`. Empty until the container's write stores.
struct Stored {
    Ref saved;
    undo::RestoreFn restore = nullptr;
    // The change record the container's write made of the store.
    Ref update;
    // That record reached the host: the restore, handed it as its flag,
    // reports what it puts back.
    bool reported = false;
};

// The write an apply is about to make. `key` is the dict key (nullptr for a
// list, whose slot is `index`); `value` the validated value; `against` what it
// was validated against, compared by identity only.
struct Named {
    PyObject *container;
    PyObject *key;
    std::int64_t index;
    PyObject *value;
    const void *against;
    // The apply gave the member the container's own child transform (the
    // scalar-identity one that wraps), so the member is wrapped as the
    // container's own write would wrap it. A write-back under any other child
    // transform is not named: that transform's answer was never validated.
    bool transformed;
    // The apply let partial values pass: a container that refuses them
    // validates the member again.
    bool allow_partial;
    // The element the apply read at a list's slot and validated; nullptr for
    // a dict. A slot that no longer holds it takes nothing.
    const PyObject *replaces;
    // Filled by the container's write that stores this write-back.
    mutable Stored stored{};
};

namespace detail {
NORV_HOT_TLS inline constinit thread_local scope_chain::Chain<Named> NAMED;

// Values marked on this thread.
inline constinit thread_local scope_chain::Chain<PyObject *> RUNNING;
inline constinit thread_local scope_chain::Chain<PyObject *> ANSWERING;

// Marks `value` on `chain` for the length of the scope.
using Mark = scope_chain::Linked<PyObject *>;

inline bool marked(const scope_chain::Chain<PyObject *> &chain, PyObject *value) noexcept
{
    return scope_chain::find(chain, [&](PyObject *m) { return m == value; }) != nullptr;
}
}  // namespace detail

// Names a write-back for the length of the scope. The caller holds every
// object it names for that long.
class [[nodiscard]] WritingBack {
public:
    WritingBack(PyObject *container, PyObject *key, std::int64_t index, PyObject *value, const void *against,
                bool transformed, bool allow_partial, const PyObject *replaces = nullptr)
        : named_(detail::NAMED, container, key, index, value, against, transformed, allow_partial, replaces)
    {
    }
    WritingBack(const WritingBack &) = delete;
    WritingBack &operator=(const WritingBack &) = delete;

    // Logs the taking back of what the container's write stored, if it
    // stored (whether or not the write then failed): called by the apply
    // right after the write returned, in the operation's own scope. Nothing
    // outside a scope; a failure to log is a thrown memory error.
    void log() const
    {
        Stored &stored = named_->stored;
        if (stored.restore != nullptr) {
            undo::record_step(named_->container, std::move(stored.saved), stored.reported, stored.restore);
        }
    }

private:
    scope_chain::Linked<Named> named_;
};

// Called by a symbolic container's write as it stores the write-back `n`
// names: `restore(container, saved, reported, 0)` takes it back. Only the
// first store counts (a host override that writes twice): answers whether
// this one did.
inline bool record_store(const Named &n, Ref saved, undo::RestoreFn restore) noexcept
{
    if (n.stored.restore != nullptr) {
        return false;
    }
    n.stored.saved = std::move(saved);
    n.stored.restore = restore;
    return true;
}

// Called by the write whose store counted, with the change record it made of it.
inline void record_update(const Named &n, PyObject *update) noexcept
{
    n.stored.update = Ref::borrow(update);
}

// The write-back named on this thread whose store into `container` made
// `update`, or nullptr.
inline const Named *made_by(PyObject *container, PyObject *update) noexcept
{
    return scope_chain::find(detail::NAMED, [&](const Named &n) {
        return n.container == container && n.stored.update.get() == update;
    });
}

// A write-back whose change record reached the host: a refusal reports the
// put-back.
inline void note_reported(const Named &n) noexcept
{
    n.stored.reported = true;
}

// Called where native code sends `updates` (a list) to `container`'s
// `_notify_field_updates`: a named write-back among them is reported. One
// load and a null test while no apply names a write.
inline void note_sent(PyObject *container, PyObject *updates) noexcept
{
    if (detail::NAMED.innermost == nullptr) [[likely]] {
        return;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(updates); ++i) {
        if (const Named *n = made_by(container, PyList_GET_ITEM(updates, i))) {
            note_reported(*n);
        }
    }
}

// The write-back named for this write of `value` into slot `key` / `index` of
// `container`, if the innermost one is; nullptr otherwise.
inline const Named *named(PyObject *container, PyObject *key, std::int64_t index, PyObject *value) noexcept
{
    const scope_chain::Link<Named> *innermost = detail::NAMED.innermost;
    if (innermost == nullptr) [[likely]] {
        return nullptr;
    }
    const Named *n = &innermost->entry;
    if (n->container != container || n->value != value || n->key != key || n->index != index) {
        return nullptr;
    }
    return n;
}

// Marks `value` while its container-level transform, and the apply of the
// transform's answer, run.
class [[nodiscard]] TransformRunning : detail::Mark {
public:
    explicit TransformRunning(PyObject *value) : detail::Mark(detail::RUNNING, value) {}
};

// Whether `value`'s container-level transform (or the apply of its answer)
// is running on this thread.
inline bool transform_running(PyObject *value) noexcept
{
    return detail::RUNNING.innermost != nullptr && detail::marked(detail::RUNNING, value);
}

// Marks `value` while the apply of its own transform's answer, `value` itself,
// runs.
class [[nodiscard]] AnswerChecked : detail::Mark {
public:
    explicit AnswerChecked(PyObject *value) : detail::Mark(detail::ANSWERING, value) {}
};

// Whether the apply running on `value` checks it as its own transform's answer.
inline bool answer_checked(PyObject *value) noexcept
{
    return detail::ANSWERING.innermost != nullptr && detail::marked(detail::ANSWERING, value);
}

}  // namespace norv::write_back
