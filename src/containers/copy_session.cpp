#include "containers/copy_session.hpp"

#include <exception>
#include <new>
#include <optional>
#include <utility>

#include "core/boundary.hpp"
#include "core/names.hpp"
#include "core/none.hpp"
#include "core/registry.hpp"
#include "containers/adopt.hpp"
#include "containers/dict.hpp"
#include "containers/list.hpp"
#include "topology/keypath.hpp"

namespace norv::containers::copy_session {

namespace {

// The copy under way on this thread: its outermost scope's session, which
// that scope owns.
constinit thread_local Session *current = nullptr;

}  // namespace

Scope::Scope()
{
    if (current == nullptr) {
        session_ = std::make_unique<Session>();
        unwinding_ = std::uncaught_exceptions();
        current = session_.get();
    }
}

Scope::~Scope()
{
    if (!session_) {
        return;
    }
    if (!session_->order_.empty() && std::uncaught_exceptions() == unwinding_) {
        // Each failed walk has taken its node off the list: the rest still go.
        Ref in_flight = Ref::steal(PyErr_GetRaisedException());
        while (failed(walk_owed())) {
            if (failed(discard_ordinary_error())) {
                PyObject *grave = PyErr_GetRaisedException();
                if (in_flight) {
                    PyException_SetContext(grave, in_flight.release());
                }
                in_flight = Ref::steal(grave);
                break;
            }
        }
        PyErr_SetRaisedException(in_flight.release());
    }
    // Closed before the held nodes go: a finalizer they run copies anew.
    current = nullptr;
}

Status Scope::finish()
{
    return session_ ? walk_owed() : Status::ok;
}

Status Scope::walk_owed()
{
    Session &s = *session_;
    while (!s.order_.empty()) {
        Ref node = std::move(s.order_.back());
        s.order_.pop_back();
        if (!s.owed_.contains(node.get())) {
            continue;
        }
        // An owed node below another owed one is walked with it: the topmost
        // walks first. Owed nodes are ours, so their parents read in place;
        // a parent loop among them ends the climb after as many steps as
        // there are owed nodes.
        Ref top = Ref::borrow(node.get());
        for (std::size_t steps = s.owed_.size(); steps > 0; --steps) {
            Ref up = adopt::stored_parent(top.get());
            if (!up) {
                return error;
            }
            if (!s.owed_.contains(up.get())) {
                break;
            }
            top = std::move(up);
        }
        if (top.get() != node.get()) {
            // Reached by the walk above it unless its path stays unchanged
            // there, which leaves its own walk owed: then it is met again.
            s.order_.push_back(std::move(node));
        }
        const auto at = s.owed_.find(top.get());
        const Rewalk rewalk = at->second;
        s.owed_.erase(at);
        if (failed(rewalk(top.get()))) {
            return error;
        }
    }
    return Status::ok;
}

Placing::Placing(PyObject *node) noexcept : outer_(current != nullptr ? current->placing_ : nullptr)
{
    if (current != nullptr) {
        current->placing_ = node;
    }
}

Placing::~Placing()
{
    if (current != nullptr) {
        current->placing_ = outer_;
    }
}

bool defer_walk(PyObject *node, Rewalk rewalk)
{
    Session *s = current;
    if (s == nullptr) {
        return false;
    }
    if (node != s->placing_) {
        s->owed_.erase(node);
        return false;
    }
    if (s->owed_.emplace(node, rewalk).second) {
        s->order_.push_back(Ref::borrow(node));
    }
    return true;
}

void made(PyObject *node)
{
    Session *s = current;
    if (s != nullptr && s->made_.insert(node).second) {
        s->made_order_.push_back(Ref::borrow(node));
    }
}

bool was_made(PyObject *node) noexcept
{
    return current != nullptr && current->made_.contains(node);
}

bool open() noexcept
{
    return current != nullptr;
}

Ref clone(PyObject *value)
{
    const bool inside = open();
    Scope copy;
    Ref made_now = call_method(value, interned<"sym_clone">());
    if (!made_now || failed(copy.finish())) {
        return error;
    }
    // Inside a copy, the adoption that takes it later places it.
    if (inside) {
        made(made_now.get());
    }
    return made_now;
}

// ---- places ---------------------------------------------------------------------------------

namespace {

struct PlaceObject {
    PyObject_HEAD
    Ref path;     // where the node's rebuild takes its members: a path, or None
    Ref node;     // the node reduced
    Ref members;  // what its reduction hands on: a list's elements, or a dict's keys and values in turn
    PyObject *registered;   // the node it is registered under, nullptr once it left
    PyThreadState *thread;  // the thread that reduced the node
    bool is_list;
    // Reached by the pickler or the copy module, which reduce the members it
    // hands on next; until each member node among them was reduced.
    bool active;
    Py_ssize_t pending;  // the member nodes not reduced yet while active
    // member node -> its first position, made on first need; -1 once it was
    // reduced on the place's thread, by this place's walk or another one
    std::unordered_map<PyObject *, Py_ssize_t> *index;
};

PlaceObject *as_place(PyObject *o) noexcept
{
    return reinterpret_cast<PlaceObject *>(o);
}

// The places alive, by the node each was made for, latest last. A place holds
// its node, so no address here is reused while it is listed.
std::unordered_map<PyObject *, std::vector<PlaceObject *>> &live_places()
{
    // Kept for the life of the process, as every process-wide table here.
    static auto *places = new std::unordered_map<PyObject *, std::vector<PlaceObject *>>();
    return *places;
}

// Takes the place off the list of its node's (once).
void leave(PlaceObject *p) noexcept
{
    if (p->registered == nullptr) {
        return;
    }
    auto &places = live_places();
    if (auto at = places.find(p->registered); at != places.end()) {
        std::erase(at->second, p);
        if (at->second.empty()) {
            places.erase(at);
        }
    }
    p->registered = nullptr;
}

void release_place(PyObject *self) noexcept
{
    PlaceObject *p = as_place(self);
    leave(p);
    delete p->index;
    p->index = nullptr;
    p->path.~Ref();
    p->node.~Ref();
    p->members.~Ref();
}

int place_traverse(PyObject *self, visitproc visit, void *arg)
{
    Py_VISIT(Py_TYPE(self));
    PlaceObject *p = as_place(self);
    Py_VISIT(p->path.get());
    Py_VISIT(p->node.get());
    Py_VISIT(p->members.get());
    return 0;
}

int place_clear(PyObject *self)
{
    PlaceObject *p = as_place(self);
    leave(p);
    delete p->index;
    p->index = nullptr;
    // Released once the place reads as empty.
    Ref path = std::move(p->path);
    Ref node = std::move(p->node);
    Ref members = std::move(p->members);
    return 0;
}

// The member nodes the place hands on, each at its first position.
std::unordered_map<PyObject *, Py_ssize_t> &member_index(PlaceObject *p)
{
    if (p->index == nullptr) {
        p->index = new std::unordered_map<PyObject *, Py_ssize_t>();
        PyObject *members = p->members.get();
        const Py_ssize_t n = members != nullptr ? PyList_GET_SIZE(members) : 0;
        for (Py_ssize_t i = p->is_list ? 0 : 1; i < n; i += p->is_list ? 1 : 2) {
            PyObject *member = PyList_GET_ITEM(members, i);
            if (SymDict::check(member) || SymList::check(member)) {
                p->index->emplace(member, i);
            }
        }
    }
    return *p->index;
}

// The pickler or the copy module reached the place: they reduce next the
// member nodes it hands on, but for those their memo holds. A member reduced
// on this thread since the place was made is not waited for; they tell
// nothing when they are done, so one they skip unseen (a memo kept across
// copies, or a copy that failed while something holds the reduction) leaves
// the place active.
void activate(PlaceObject *p)
{
    if (p->active || !p->members) {
        return;
    }
    p->pending = 0;
    for (const auto &[member, position] : member_index(p)) {
        p->pending += position >= 0 ? 1 : 0;
    }
    p->active = p->pending > 0;
}

// What a place pickles and deep-copies as: its path.
Ref place_reduce_ex(PyObject *self, PyObject *protocol)
{
    activate(as_place(self));
    PyObject *path = none_if_null(as_place(self)->path.get());
    if (path == Py_None) {
        return Ref::steal(Py_BuildValue("(O())", reinterpret_cast<PyObject *>(Py_TYPE(Py_None))));
    }
    return call_method(path, interned<"__reduce_ex__">(), protocol);
}

Ref place_deepcopy(PyObject *self, PyObject *memo)
{
    activate(as_place(self));
    PyObject *path = none_if_null(as_place(self)->path.get());
    if (path == Py_None) {
        return none();
    }
    Ref copy_module = Ref::steal(PyImport_ImportModule("copy"));
    Ref deepcopy = copy_module ? attr<"deepcopy">(copy_module.get()) : Ref();
    PyObject *args[] = {path, memo};
    return deepcopy ? Ref::steal(PyObject_Vectorcall(deepcopy.get(), args, 2, nullptr)) : Ref();
}

PyMethodDef PLACE_METHODS[] = {
    method_onearg<place_reduce_ex>("__reduce_ex__",
                                   "__reduce_ex__($self, protocol, /)\n--\n\n"
                                   "The reduction of the path the place stands for."),
    method_onearg<place_deepcopy>("__deepcopy__",
                                  "__deepcopy__($self, memo, /)\n--\n\n"
                                  "A deep copy of the path the place stands for."),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot PLACE_SLOTS[] = {
    {Py_tp_doc, const_cast<char *>("Where a reduced symbolic node's rebuild takes its members.")},
    {Py_tp_dealloc, reinterpret_cast<void *>(gc_dealloc<release_place>)},
    {Py_tp_traverse, reinterpret_cast<void *>(place_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(place_clear)},
    {Py_tp_methods, PLACE_METHODS},
    {0, nullptr},
};

PyType_Spec PLACE_SPEC = {
    .name = "norv_core._native._RebuildPlace",
    .basicsize = sizeof(PlaceObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
             Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = PLACE_SLOTS,
};

TypeCell PLACE_TYPE;

// Marks `member` reduced in the members the place hands on; its first
// position there, or -1 when it is not among them or was reduced already.
// An active place is done when each member node was.
Py_ssize_t take(PlaceObject *p, PyObject *member)
{
    auto &index = member_index(p);
    const auto at = index.find(member);
    if (at == index.end() || at->second < 0) {
        return -1;
    }
    if (p->active) {
        p->active = --p->pending > 0;
    }
    return std::exchange(at->second, -1);
}

// The path the parent's rebuild adopts the member at `position` of place `p` at.
Ref path_at(PlaceObject *p, Py_ssize_t position)
{
    PyObject *parent_path = none_if_null(p->path.get());
    // A path of another class is the parent's own business.
    if (parent_path != Py_None && !keypath::is_keypath(parent_path)) {
        return none();
    }
    // Held: building the path may run Python code.
    Ref parent = Ref::borrow(parent_path);
    Ref key = p->is_list ? new_int(position) : Ref::borrow(PyList_GET_ITEM(p->members.get(), position - 1));
    return key ? keypath::child_key_path(key.get(), parent.get()) : Ref();
}

// Where the rebuild of `node` takes its members when a reduction of its
// parent made on this thread is being copied or pickled and hands `node` on:
// the path that parent's rebuild adopts it at. None otherwise: a node copied
// on its own while someone merely holds its parent's reduction is a top. The
// reduction is marked in each place of the parent on this thread, so none of
// them counts it as to come.
Ref place_under_parent(PyObject *node)
{
    std::optional<adopt::ChildState> state = adopt::native_child_state(node);
    if (!state || !state->parent) {
        return none();
    }
    auto &places = live_places();
    const auto at = places.find(state->parent.get());
    if (at == places.end()) {
        return none();
    }
    PyThreadState *thread = PyThreadState_Get();
    PlaceObject *chosen = nullptr;
    Py_ssize_t position = -1;
    for (auto p = at->second.rbegin(); p != at->second.rend(); ++p) {
        if ((*p)->thread != thread) {
            continue;
        }
        const bool was_active = (*p)->active;
        const Py_ssize_t taken = take(*p, node);
        if (taken >= 0 && was_active && chosen == nullptr) {
            chosen = *p;
            position = taken;
        }
    }
    if (chosen == nullptr) {
        return none();
    }
    Ref chosen_ref = Ref::borrow(reinterpret_cast<PyObject *>(chosen));
    return path_at(chosen, position);
}

}  // namespace

Ref rebuild_path_of(PyObject *node, PyObject *carried)
{
    return carried != Py_None ? Ref::borrow(carried) : place_under_parent(node);
}

Ref rebuild_place(PyObject *node, Ref path, PyObject *members, bool is_list)
{
    PyTypeObject *type = PLACE_TYPE.get(&PLACE_SPEC);
    Ref place = type ? Ref::steal(type->tp_alloc(type, 0)) : Ref();
    if (!place) {
        return error;
    }
    PlaceObject *p = as_place(place.get());
    new (&p->path) Ref(std::move(path));
    new (&p->node) Ref(Ref::borrow(node));
    new (&p->members) Ref(Ref::borrow(members));
    p->thread = PyThreadState_Get();
    p->is_list = is_list;
    p->active = false;
    p->pending = 0;
    p->index = nullptr;
    live_places()[node].push_back(p);
    p->registered = node;
    return place;
}

Ref rebuild_path(PyObject *handed)
{
    PyTypeObject *type = PLACE_TYPE.peek();
    if (type != nullptr && Py_IS_TYPE(handed, type)) {
        return Ref::borrow(none_if_null(as_place(handed)->path.get()));
    }
    return Ref::borrow(handed);
}

}  // namespace norv::containers::copy_session
