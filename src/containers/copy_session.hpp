// A copy of a symbolic tree gives each node of the copy its path once.
//
// Copies are built from the leaves up: the host's `sym_clone` makes a fresh
// root at the empty path and adopts its members, each adoption cloning a
// member held by the source (which adopts its own members first). Adopting a
// finished clone re-paths its whole subtree, so a chain of depth d would be
// re-pathed once per level above each node: d^2 re-paths, each building a
// path of up to d keys.
//
// While a copy is under way on a thread (a `Scope`, opened by the adoption
// that clones a held node and by a clone made before a field's apply), the
// re-path of the node being placed (`Placing`: the clone an adoption gives
// its path, or a free node a clone of the same copy made) sets the node's own
// path and leaves its children's walk owed. When the outermost scope
// finishes, every node still owed is walked once, topmost first, through the
// ordinary walks: so every node of the copy gets its final path once more,
// each child through its own `sym_setpath` as a re-path gives it. A walk that
// reaches an owed node meanwhile pays its debt.
//
// Until then a node below a placed one keeps the path it had in the part of
// the copy it was built in: host code the copy runs (the host's `sym_clone`,
// a class's hooks) may see that path. No other node is ever deferred: one a
// copy did not make, or one placed outside a copy, is re-pathed at once as
// before.
//
// The copy module and the unpickler rebuild from reductions instead: see
// `rebuild_place` below.
#pragma once

#include <Python.h>

#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/error.hpp"
#include "core/ref.hpp"

namespace norv::containers::copy_session {

// A node's walk of its children, given again with the path the node has
// then (read in place).
using Rewalk = Status (*)(PyObject *node);

class Scope;

// What one copy owes, held by its outermost scope.
class Session {
public:
    Session() = default;
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

private:
    friend class Scope;
    friend class Placing;
    friend bool defer_walk(PyObject *node, Rewalk rewalk);
    friend void made(PyObject *node);
    friend bool was_made(PyObject *node) noexcept;

    // The owed nodes' walks, topmost last (a node is placed after its
    // members), each held until the copy ends; `owed` says which of them
    // still owe theirs.
    std::vector<Ref> order_;
    std::unordered_map<PyObject *, Rewalk> owed_;
    // The clones the copy made that an adoption takes later, held likewise.
    std::vector<Ref> made_order_;
    std::unordered_set<PyObject *> made_;
    PyObject *placing_ = nullptr;  // compared by identity only
};

// The copy under way on this thread: a scope joins an open one, or opens one
// and then holds it, on the heap (greenlets switching C stacks on the thread
// share it). Only the outermost scope's `finish` settles; a scope that ends
// without it (its operation failed) still walks every node it owes, the
// error in flight kept (an ordinary error of the walks is dropped, a graver
// one goes on with it as context), so no node the copy placed in a tree that
// outlives the failure keeps a stale path.
class [[nodiscard]] Scope {
public:
    Scope();
    ~Scope();
    Scope(const Scope &) = delete;
    Scope &operator=(const Scope &) = delete;

    // The outermost scope walks every node still owed, topmost first; the
    // first error ends it. A nested scope has nothing to do.
    Status finish();

private:
    Status walk_owed();

    std::unique_ptr<Session> session_;  // the outermost scope's
    // C++ exceptions in flight when it opened: one unwinding it drops what it owes.
    int unwinding_ = 0;
};

// Around the path given to a node the copy made and is placing now: the walk
// of its children that the path starts is owed rather than made.
class [[nodiscard]] Placing {
public:
    explicit Placing(PyObject *node) noexcept;
    ~Placing();
    Placing(const Placing &) = delete;
    Placing &operator=(const Placing &) = delete;

private:
    PyObject *outer_;
};

// Called by a node's walk of its children before it walks: true when the
// walk is owed instead (the node is the one being placed by an open copy),
// `rewalk` then doing it when the copy finishes; false when it walks now,
// which pays what the node owed.
bool defer_walk(PyObject *node, Rewalk rewalk);

// A clone made inside an open copy for an adoption that takes it later (a
// clone made before a field's apply); whether the open copy made it. Such a
// free node is placed as the adoption's own clone is.
void made(PyObject *node);
bool was_made(PyObject *node) noexcept;

// Whether a copy is under way on this thread.
bool open() noexcept;

// `value.sym_clone()` as one copy: outside a copy the clone it answers has
// its paths; inside one it counts as made by it (`made`).
Ref clone(PyObject *value);

// ---- where a rebuilt node takes its members ----------------------------------
// The copy module and the unpickler rebuild a node after its members, from
// the reduction each node hands on (`container::reduce_ex`), and call no code
// of ours once the whole copy is made: a rebuild cannot know whether it is
// the copy's top. Its reduction can: the pickler and the copy module reduce a
// node's members right after they reach its reduction. So a reduction hands
// on, in place of the path its rebuild takes its members at, a place, which
// they reach (pickle or deep-copy) before the members: from then until each
// member node it hands on was reduced, the reduction of such a member, made
// on the same thread, takes the path the parent's rebuild will adopt it at.
// Each node is then rebuilt where its copy will stand, and the rebuild that
// adopts it finds its path unchanged and walks nothing. The top's reduction
// finds no such place of its parent and keeps the path it had (the class's
// own, or none), as does a member copied on its own while its parent's
// reduction is merely held. A place pickles and deep-copies as its path.
//
// The path the rebuild of `node` (a SymDict or SymList) takes its members
// at: `carried` (the path its class's own state carries), else its place
// under the parent's rebuild, else None. May run Python code (a path built).
Ref rebuild_path_of(PyObject *node, PyObject *carried);

// The place for that rebuild, at `path`, whose reduction hands on `members`
// (a list's elements, or a dict's keys and values in turn). Runs no Python
// code, so the members and the binding read around it stay one state.
Ref rebuild_place(PyObject *node, Ref path, PyObject *members, bool is_list);

// The path a rebuild takes its members at, from what its reduction handed on
// (`handed`: a place, or a path as a place pickles and deep-copies).
Ref rebuild_path(PyObject *handed);

}  // namespace norv::containers::copy_session
