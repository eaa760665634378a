#include "containers/write.hpp"

#include <algorithm>
#include <iterator>
#include <unordered_set>
#include <utility>

#include "core/args.hpp"
#include "core/names.hpp"
#include "core/recursion.hpp"
#include "core/write_back.hpp"
#include "scopes/flags.hpp"
#include "nodes/container_bridge.hpp"
#include "nodes/markers.hpp"
#include "containers/adopt.hpp"
#include "containers/binding.hpp"
#include "containers/dict.hpp"
#include "containers/list.hpp"
#include "typing/field/field_meta.hpp"

namespace norv::containers::write {

Ref decorate(PyObject *text, PyObject *path)
{
    PyObject *args[] = {text, path};
    return Ref::steal(PyObject_Vectorcall(nodes::bridge::get().host_message_on_path, args, 2, nullptr));
}

Ref error_message(PyObject *path, PyObject *text)
{
    Ref message = decorate(text, path);
    if (message && !PyUnicode_Check(message.get())) {
        return raise_not_instance(message.get(), "str");
    }
    return message;
}

Ref error_message(ContainerFields &f, PyObject *text)
{
    Ref path = container::path_arg(f);
    return error_message(path.get(), text);
}

Error raise_decorated(ContainerFields &f, PyObject *exc, Ref text)
{
    Ref message = text ? error_message(f, text.get()) : Ref();
    if (message) {
        PyErr_SetObject(exc, message.get());
    }
    return error;
}

Error raise_permission(PyObject *text)
{
    Ref exc = Ref::steal(PyObject_CallOneArg(nodes::bridge::get().write_permission_error, text));
    if (!exc) {
        return error;
    }
    if (!PyExceptionInstance_Check(exc.get())) {
        return raise(PyExc_TypeError, "exceptions must derive from BaseException");
    }
    PyErr_SetRaisedException(exc.release());
    return error;
}

namespace {

Error refuse(ContainerFields &f, Refusal r)
{
    Ref text = new_str(r.text);
    if (text && r.decorated) {
        text = error_message(f, text.get());
    }
    if (!text) {
        return error;
    }
    return raise_permission(text.get());
}

}  // namespace

Status check_writable(ContainerFields &f, Refusal sealed, Refusal not_writable)
{
    bool is_sealed, writable;
    {
        SharedBorrow hold(f.borrow, OnConflict::Panic);
        is_sealed = flags::resolve(flags::SEALED, f.node.sealed);
        writable = flags::resolve(flags::ACCESSOR_WRITABLE, f.node.accessor_writable);
    }
    if (is_sealed) {
        return refuse(f, sealed);
    }
    if (!writable) {
        return refuse(f, not_writable);
    }
    return Status::ok;
}

Status check_unsealed(ContainerFields &f, Refusal sealed)
{
    bool is_sealed;
    {
        SharedBorrow hold(f.borrow, OnConflict::Panic);
        is_sealed = flags::resolve(flags::SEALED, f.node.sealed);
    }
    if (is_sealed) {
        return refuse(f, sealed);
    }
    return Status::ok;
}

Status notify(PyObject *self, PyObject *updates)
{
    write_back::note_sent(self, updates);
    return call_method(self, interned<"_notify_field_updates">(), updates) ? Status::ok : Status::error;
}

Status notify_one(PyObject *self, Ref update)
{
    Ref updates = update ? Ref::steal(PyList_New(1)) : Ref();
    if (!updates) {
        return error;
    }
    PyList_SET_ITEM(updates.get(), 0, update.release());
    return notify(self, updates.get());
}

Maybe<bool> reports(PyObject *update)
{
    if (flags::change_notification_on()) {
        return true;
    }
    return nodes::bridge::update_target_validates(update);
}

Status notify_update(PyObject *self, PyObject *update)
{
    const Maybe<bool> sends = reports(update);
    if (!sends || !*sends) {
        return sends ? Status::ok : Status::error;
    }
    return notify_one(self, Ref::borrow(update));
}

Ref stored_or(PyObject *dict, PyObject *key, PyObject *absent, bool *present)
{
    PyObject *stored = nullptr;
    const int found = PyDict_GetItemRef(dict, key, &stored);
    if (found < 0) {
        return error;
    }
    if (present != nullptr) {
        *present = found != 0;
    }
    return found ? Ref::steal(stored) : Ref::borrow(absent);
}

namespace {

// `detach_child` once `old` is known to be in a tree; it takes `path`
// (nullptr or None: a new empty one).
Status detach_in_tree(PyObject *old, PyObject *keypath_cls, PyObject *path = nullptr)
{
    if (!call_method(old, interned<"sym_setparent">(), Py_None)) {
        return error;
    }
    Ref taken =
        path != nullptr && path != Py_None ? Ref::borrow(path) : Ref::steal(PyObject_CallNoArgs(keypath_cls));
    if (!taken || !call_method(old, interned<"sym_setpath">(), taken.get())) {
        return error;
    }
    return Status::ok;
}

// The first error of a walk that tries every node, held aside while the
// others are tried; a graver one (an interrupt) stops the walk and goes on
// with it as context.
class FirstError {
public:
    FirstError() = default;
    FirstError(const FirstError &) = delete;
    FirstError &operator=(const FirstError &) = delete;
    ~FirstError() { Py_XDECREF(first_); }

    // Called after a step failed: whether the walk stops.
    bool stops()
    {
        if (first_ == nullptr) {
            first_ = PyErr_GetRaisedException();
            return !is_ordinary_error(first_);
        }
        if (failed(discard_ordinary_error())) {
            PyObject *grave = PyErr_GetRaisedException();
            PyException_SetContext(grave, first_);
            first_ = grave;
            return true;
        }
        return false;
    }

    // The walk's outcome: the held error raised again, if any.
    Status end()
    {
        if (first_ == nullptr) {
            return Status::ok;
        }
        PyErr_SetRaisedException(std::exchange(first_, nullptr));
        return error;
    }

private:
    PyObject *first_ = nullptr;
};

}  // namespace

Status detach_child(PyObject *old, PyObject *keypath_cls)
{
    Maybe<bool> in_tree = nodes::markers::in_tree(old);
    if (!in_tree) {
        return error;
    }
    return *in_tree ? detach_in_tree(old, keypath_cls) : Status::ok;
}

Status leave_if_named(PyObject *node, PyObject *parent, PyObject *keypath_cls, PyObject *path)
{
    Maybe<bool> in_tree = nodes::markers::in_tree(node);
    if (!in_tree) {
        return error;
    }
    if (!*in_tree) {
        return Status::ok;
    }
    Ref owner = adopt::stored_parent(node);
    if (!owner) {
        return error;
    }
    return owner.get() == parent ? detach_in_tree(node, keypath_cls, path) : Status::ok;
}

Replaced replace_member(PyObject *dict, PyObject *key, PyObject *now, PyObject *old, PyObject *keypath_cls)
{
    if (PyDict_SetItem(dict, key, now) < 0) {
        return Replaced::Refused;
    }
    if (now == old) {
        return Replaced::Done;
    }
    return detach_removed(dict, key, old, keypath_cls);
}

void Leavers::add(PyObject *value)
{
    if (!typing::funnel::is_scalar_value(value)) {
        nodes_.push_back(Ref::borrow(value));
    }
}

void Leavers::add_all(PyObject *values)
{
    if (PyDict_Check(values)) {
        Py_ssize_t pos = 0;
        PyObject *value = nullptr;
        while (PyDict_Next(values, &pos, nullptr, &value)) {
            add(value);
        }
        return;
    }
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(values); ++i) {
        add(PySequence_Fast_GET_ITEM(values, i));
    }
}

Ref Leavers::to_list() const
{
    Ref out = Ref::steal(PyList_New(static_cast<Py_ssize_t>(nodes_.size())));
    if (!out) {
        return error;
    }
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), Py_NewRef(nodes_[i].get()));
    }
    return out;
}

namespace {

Status detach_each(const std::vector<Ref> &nodes, PyObject *held, PyObject *parent, PyObject *keypath_cls)
{
    // A list that a sort holds reads empty until the sort ends: what it
    // holds is judged then.
    if (held != nullptr && PyList_Check(held) && SymList::being_sorted(held)) {
        if (!SymList::check(parent) || SymList::storage(parent) != held) {
            return Status::ok;  // a node kept named costs less than a held one detached
        }
        for (const Ref &node : nodes) {
            if (failed(SymList::owe_leaving(parent, node.get()))) {
                return error;
            }
        }
        return Status::ok;
    }
    // What the node holds now, as a snapshot: detaching runs host code.
    Ref now = held == nullptr      ? Ref::steal(PyList_New(0))
              : PyDict_Check(held) ? Ref::steal(PyDict_Values(held))
                                   : Ref::steal(PyList_GetSlice(held, 0, PyList_GET_SIZE(held)));
    if (!now) {
        return error;
    }
    // A few members are scanned; many are looked up.
    const Py_ssize_t count = PyList_GET_SIZE(now.get());
    PyObject **items = PySequence_Fast_ITEMS(now.get());
    const bool scan = static_cast<std::size_t>(count) * nodes.size() <= 256;
    std::unordered_set<PyObject *> kept;
    if (!scan) {
        kept.insert(items, items + count);
    }
    auto holds = [&](PyObject *node) {
        return scan ? std::find(items, items + count, node) != items + count : kept.count(node) != 0;
    };
    FirstError first;
    for (const Ref &old : nodes) {
        // One gathered twice is skipped the second time: it names no parent then.
        if (!holds(old.get()) && failed(leave_if_named(old.get(), parent, keypath_cls)) && first.stops()) {
            break;
        }
    }
    return first.end();
}

}  // namespace

Status Leavers::detach(PyObject *held, PyObject *parent, PyObject *keypath_cls)
{
    if (nodes_.empty()) {
        return PyErr_Occurred() != nullptr ? Status::error : Status::ok;
    }
    auto step = [&] { return detach_each(nodes_, held, parent, keypath_cls); };
    if (PyErr_Occurred() == nullptr) {
        return step();
    }
    const OverflowCleanup room(LEAVING_ROOM);
    return cleanup_keeping_error(step);
}

Status Leavers::store_after_others(PyObject *dict, PyObject *key, PyObject *value)
{
    // Once other code stored into the dict, any later store may displace what it stored.
    stamp_.reset();
    PyObject *found = nullptr;
    const int present = PyDict_SetDefaultRef(dict, key, value, &found);
    if (present < 0) {
        add(value);
        return error;
    }
    Ref was = Ref::steal(found);
    if (present == 0 || was.get() == value) {
        return Status::ok;
    }
    add(was.get());
    if (PyDict_SetItem(dict, key, value) < 0) {
        add(value);
        return error;
    }
    return Status::ok;
}

void Taken::add(PyObject *value, PyObject *parent, Ref path)
{
    entries_.push_back(Entry{Ref::borrow(value), Ref::borrow(parent), std::move(path)});
}

Status Taken::take_out_of(PyObject *holder) const
{
    std::unordered_set<PyObject *> taken;
    for (const Entry &e : entries_) {
        taken.insert(e.value.get());
    }
    if (SymList::check(holder)) {
        PyObject *list = SymList::storage(holder);
        // What stays from the first element taken out on, read and stored
        // back in one step with no Python code between (the entries keep
        // what goes alive).
        const Py_ssize_t n = PyList_GET_SIZE(list);
        Py_ssize_t first = 0;
        while (first < n && taken.count(PyList_GET_ITEM(list, first)) == 0) {
            ++first;
        }
        if (first == n) {
            return Status::ok;
        }
        Ref rest = Ref::steal(PyList_New(0));
        if (!rest) {
            return error;
        }
        for (Py_ssize_t i = first; i < n; ++i) {
            PyObject *element = PyList_GET_ITEM(list, i);
            if (taken.count(element) == 0 && PyList_Append(rest.get(), element) < 0) {
                return error;
            }
        }
        if (PyList_SetSlice(list, first, n, rest.get()) < 0) {
            return error;
        }
        SymList::moved(holder);
        // What is left is no longer what a binding checked (a refusal after
        // the binding: a member's seal): the holder keeps none.
        binding::store_spec(SymList::fields(holder), nullptr);
        // The elements after the first taken out sit at new indices.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(rest.get()); ++i) {
            Ref index = Ref::steal(PyLong_FromSsize_t(first + i));
            if (!index ||
                failed(SymList::repath_placed(holder, PyList_GET_ITEM(rest.get(), i), index.get()))) {
                return error;
            }
        }
        return Status::ok;
    }
    if (!SymDict::check(holder)) {
        return Status::ok;
    }
    std::vector<std::pair<Ref, Ref>> found;
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(holder, &pos, &key, &value)) {
        if (taken.count(value) != 0) {
            found.emplace_back(Ref::borrow(key), Ref::borrow(value));
        }
    }
    for (const auto &[k, v] : found) {
        // The key's own hashing may store into the dict: what the removal
        // finds there is what goes, and anything but the value goes back.
        PyObject *popped = nullptr;
        const int present = PyDict_Pop(holder, k.get(), &popped);
        if (present < 0) {
            return error;
        }
        Ref was = Ref::steal(popped);
        if (present != 0 && was.get() != v.get() && PyDict_SetItem(holder, k.get(), was.get()) < 0) {
            return error;
        }
    }
    if (!found.empty()) {
        binding::store_spec(SymDict::fields(holder), nullptr);
    }
    return Status::ok;
}

Status Taken::let_go(PyObject *keypath_cls, PyObject *holder)
{
    const OverflowCleanup room(LEAVING_ROOM);
    return cleanup_keeping_error([&]() -> Status {
        FirstError first;
        // A list that a sort holds reads empty and gets back what it held
        // when the sort ends: what it holds is not taken out, nor let go.
        const bool sorting = holder != nullptr && SymList::check(holder) && SymList::being_sorted(holder);
        if (holder != nullptr && !sorting && failed(take_out_of(holder)) && first.stops()) {
            return first.end();
        }
        for (const Entry &e : entries_) {
            if (sorting && e.parent.get() == holder) {
                continue;
            }
            // An object or a record that Python code made hold the value
            // meanwhile keeps it as its child (a dict or list holder had it
            // taken out above; they are not scanned again per value).
            if (e.parent.get() != holder && !SymDict::check(e.parent.get()) &&
                !SymList::check(e.parent.get()) && adopt::holds_in_place(e.parent.get(), e.value.get())) {
                continue;
            }
            if (failed(leave_if_named(e.value.get(), e.parent.get(), keypath_cls, e.path.get())) &&
                first.stops()) {
                break;
            }
        }
        return first.end();
    });
}

void Taken::hand_over()
{
    give_to(Unreceived::awaiting());
}

void Taken::give_to(Taken *to)
{
    if (to != nullptr) {
        std::move(entries_.begin(), entries_.end(), std::back_inserter(to->entries_));
        entries_.clear();
    }
}

namespace {

// The operations open on this thread.
constinit thread_local scope_chain::Chain<Unreceived::Open> UNRECEIVED;

}  // namespace

Unreceived::Unreceived() : open_(UNRECEIVED) {}

Taken *Unreceived::awaiting() noexcept
{
    scope_chain::Link<Open> *op = UNRECEIVED.innermost;
    return op != nullptr && op->entry.node == nullptr ? &op->entry.taken : nullptr;
}

void Unreceived::made(PyObject *node)
{
    open_->node = node;
    // What constructions of other nodes handed over meanwhile (Python code
    // the construction ran made them) is theirs to keep.
    std::erase_if(open_->taken.entries_, [&](const Taken::Entry &e) { return e.parent.get() != node; });
}

Ref Unreceived::call(PyObject *name, PyObject *const *args, std::size_t nargsf, PyObject *kwnames) const
{
    const undo::Joining joins(open_->node);
    return Ref::steal(PyObject_VectorcallMethod(name, args, nargsf, kwnames));
}

Status Unreceived::settle(Status built)
{
    if (!failed(built)) {
        // An enclosing operation that awaits this node may still refuse.
        Open *outer = open_.outer();
        open_->taken.give_to(outer != nullptr && outer->node == nullptr ? &outer->taken : nullptr);
        return built;
    }
    // The caller's values leave the node first: their put-backs are then
    // reported at the places their write-backs were, before they were taken.
    const Status left =
        open_->taken.empty() ? built : open_->taken.let_go(nodes::bridge::get().keypath_cls, open_->node);
    undo_.refuse();
    return left;
}

Taken *Unreceived::taking(PyObject *parent) noexcept
{
    Open *op = scope_chain::find(UNRECEIVED, [&](const Open &o) { return o.node == parent; });
    return op != nullptr ? &op->taken : nullptr;
}

bool is_sealed(ContainerFields &f)
{
    SharedBorrow hold(f.borrow, OnConflict::Panic);
    return flags::resolve(flags::SEALED, f.node.sealed);
}

}  // namespace norv::containers::write

namespace norv::containers::write {

const Refusal *refusal_at_store(ContainerFields &f, const Gates &gates)
{
    SharedBorrow hold(f.borrow, OnConflict::Panic);
    if (flags::resolve(flags::SEALED, f.node.sealed)) {
        return &gates.sealed;
    }
    if (!flags::resolve(flags::ACCESSOR_WRITABLE, f.node.accessor_writable)) {
        return &gates.not_writable;
    }
    return nullptr;
}

Error refuse_store(ContainerFields &f, const Refusal &r)
{
    return refuse(f, r);
}

Replaced detach_removed(PyObject *dict, PyObject *key, PyObject *removed, PyObject *keypath_cls)
{
    const std::optional<std::uint64_t> stamp = dict_stamp(dict);
    if (!failed(detach_child(removed, keypath_cls))) {
        return Replaced::Done;
    }
    bool back = false;
    (void)cleanup_keeping_error([&]() -> Status {
        // The detach ran host code: what the slot holds (`key` absent, or
        // the value stored in its place) is known only while the dict is
        // unchanged since.
        if (!same_stamp(stamp, dict_stamp(dict))) {
            return Status::ok;
        }
        if (PyDict_SetItem(dict, key, removed) < 0) {
            return error;
        }
        back = true;
        return Status::ok;
    });
    return back ? Replaced::Refused : Replaced::Stored;
}

}  // namespace norv::containers::write
