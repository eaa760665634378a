// A container's members read in one step, for a walk that runs Python code
// between them.
//
// Python code a walk runs for one member (a hook, a property, a key's hash,
// the walk of a nested node) lets other threads run, and may itself write
// the container. A walk that read the live storage member by member would
// report members of different states, and could not go on over a dict that
// was resized meanwhile. So a walk takes a node's members once: strong
// references to every entry as it is at one moment, read with no Python code
// between the reads, which it then visits; what changes the container
// afterwards changes nothing the walk reports, and never stops it.
//
// While no Python code has run since a walk began reading a node, nothing can
// have changed the node either: the live storage is still that moment's. So
// the walks below first offer each member to `in_place`, which visits it when
// the visit runs no Python code and otherwise declines, doing nothing; the
// members after the first one declined are taken in one step before `body`
// visits it. A node whose members are all plain values costs no copy.
//
// The references live in a `MemberStack` that one walk owns and shares with
// its nested levels: each level's members are a stretch at its end, let go
// on every way out, so a level costs no allocation once the buffer has grown.
// Never a thread-local buffer: greenlets that switch inside a walk's Python
// code would interleave their stretches.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/ref.hpp"

namespace norv {

// The members one walk took in one step, for the nodes on its current path.
class MemberStack {
public:
    MemberStack() = default;
    MemberStack(const MemberStack &) = delete;
    MemberStack &operator=(const MemberStack &) = delete;

private:
    friend class Members;
    std::vector<Ref> refs_;
};

// One node's members: a stretch at the end of a walk's stack. Read it by
// position only: a nested level's stretch may move the buffer.
class Members {
public:
    explicit Members(MemberStack &stack) noexcept : refs_(stack.refs_), start_(stack.refs_.size()) {}
    ~Members() { refs_.resize(start_); }
    Members(const Members &) = delete;
    Members &operator=(const Members &) = delete;

    // The entries of `dict` from `PyDict_Next`'s position `pos` on, as key,
    // value, key, value, ...; `count`: how many there are.
    void take_dict(PyObject *dict, Py_ssize_t pos, Py_ssize_t count)
    {
        reserve(2 * count);
        PyObject *k = nullptr, *v = nullptr;
        while (PyDict_Next(dict, &pos, &k, &v)) {
            refs_.push_back(Ref::borrow(k));
            refs_.push_back(Ref::borrow(v));
        }
    }

    // The elements of `list` from index `from` to its end.
    void take_list(PyObject *list, Py_ssize_t from = 0)
    {
        const Py_ssize_t n = PyList_GET_SIZE(list);
        reserve(n - from);
        for (Py_ssize_t i = from; i < n; ++i) {
            refs_.push_back(Ref::borrow(PyList_GET_ITEM(list, i)));
        }
    }

    std::size_t size() const noexcept { return refs_.size() - start_; }
    PyObject *operator[](std::size_t i) const noexcept { return refs_[start_ + i].get(); }
    // Lets go of member `i` now, while its object is still in the cache of
    // the visit that read it last.
    void release(std::size_t i) noexcept { refs_[start_ + i].reset(); }

private:
    // Room for `more` references, growing geometrically: nested levels each
    // asking for a little more must not copy the buffer at every level.
    void reserve(Py_ssize_t more)
    {
        const std::size_t want = refs_.size() + static_cast<std::size_t>(std::max<Py_ssize_t>(more, 0));
        if (want > refs_.capacity()) {
            refs_.reserve(std::max(want, 2 * refs_.capacity()));
        }
    }

    std::vector<Ref> &refs_;
    std::size_t start_;
};

// What `in_place` answers: declined (default-constructed) for a member whose
// visit may run Python code, nothing done; else the visit's own answer, as
// `body` gives it (go on, stop, or the failure).
class InPlace {
public:
    InPlace() noexcept : step_(Step::declined) {}
    InPlace(bool go_on) noexcept : step_(go_on ? Step::go_on : Step::stop) {}
    InPlace(Error) noexcept : step_(Step::failed) {}
    InPlace(const Maybe<bool> &answer) noexcept
        : step_(!answer   ? Step::failed
                : *answer ? Step::go_on
                          : Step::stop)
    {
    }

    bool declined() const noexcept { return step_ == Step::declined; }
    bool goes_on() const noexcept { return step_ == Step::go_on; }
    // A visit's answer that stops the walk.
    Maybe<bool> stop() const
    {
        if (step_ == Step::failed) {
            return error;
        }
        return false;
    }

private:
    enum class Step : unsigned char { declined, go_on, stop, failed };
    Step step_;
};

// Visits every (key, value) of `dict` as the dict is when the walk begins.
// `in_place(key, value)` and `body(key, value)` answer a Maybe<bool>: false
// stops the walk, which then answers false; the first failure stops it and is
// returned; true once every entry was visited.
template <class Visit, class F>
Maybe<bool> dict_while(PyObject *dict, MemberStack &stack, Visit &&in_place, F &&body)
{
    Py_ssize_t pos = 0, seen = 0;
    PyObject *k = nullptr, *v = nullptr;
    while (PyDict_Next(dict, &pos, &k, &v)) {
        ++seen;
        if (const InPlace done = in_place(k, v); !done.declined()) {
            if (!done.goes_on()) {
                return done.stop();
            }
            continue;
        }
        Ref key = Ref::borrow(k), value = Ref::borrow(v);
        const Py_ssize_t left = PyDict_GET_SIZE(dict) - seen;
        if (left == 0) {
            return body(key.get(), value.get());
        }
        Members rest(stack);
        rest.take_dict(dict, pos, left);
        Maybe<bool> go_on = body(key.get(), value.get());
        for (std::size_t i = 0; go_on && *go_on && i < rest.size(); i += 2) {
            go_on = body(rest[i], rest[i + 1]);
            rest.release(i);
            rest.release(i + 1);
        }
        return go_on;
    }
    return true;
}

// `dict_while` for a body that may run Python code at any entry.
template <class F>
Maybe<bool> dict_while(PyObject *dict, F &&body)
{
    MemberStack stack;
    return dict_while(dict, stack, [](PyObject *, PyObject *) { return InPlace(); }, std::forward<F>(body));
}

// `dict_while` with a body that returns a Status and never stops early.
template <class F>
Status dict_for_each(PyObject *dict, F &&body)
{
    const Maybe<bool> done = dict_while(dict, [&](PyObject *key, PyObject *value) -> Maybe<bool> {
        if (failed(body(key, value))) {
            return error;
        }
        return true;
    });
    return done ? Status::ok : Status::error;
}

// `dict_while` over a dict that only its caller holds (a construction's own
// copy of its arguments): no other code can reach it to change it, so it is
// visited in place, each pair held for its visit. A dict resized (or
// refilled) meanwhile breaks that claim: an internal fault rather than a
// read of freed entries.
template <class F>
Maybe<bool> owned_dict_while(PyObject *dict, F &&body)
{
    const Py_ssize_t size = PyDict_GET_SIZE(dict);
    Py_ssize_t remaining = size;
    Py_ssize_t pos = 0;
    PyObject *k = nullptr, *v = nullptr;
    for (;;) {
        if (PyDict_GET_SIZE(dict) != size) {
            panic("dictionary changed size during iteration");
        }
        if (!PyDict_Next(dict, &pos, &k, &v)) {
            return true;
        }
        if (remaining-- == 0) {
            panic("dictionary keys changed during iteration");
        }
        Ref key = Ref::borrow(k), value = Ref::borrow(v);
        const Maybe<bool> go_on = body(key.get(), value.get());
        if (!go_on || !*go_on) {
            return go_on;
        }
    }
}

// `owned_dict_while` with a body that returns a Status and never stops early.
template <class F>
Status owned_dict_for_each(PyObject *dict, F &&body)
{
    const Maybe<bool> done = owned_dict_while(dict, [&](PyObject *key, PyObject *value) -> Maybe<bool> {
        if (failed(body(key, value))) {
            return error;
        }
        return true;
    });
    return done ? Status::ok : Status::error;
}

// Visits every element of `list` as the list is when the walk begins, in
// index order; `in_place(item)` and `body(item)` as for `dict_while`.
template <class Visit, class F>
Maybe<bool> list_while(PyObject *list, MemberStack &stack, Visit &&in_place, F &&body)
{
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        PyObject *item = PyList_GET_ITEM(list, i);
        if (const InPlace done = in_place(item); !done.declined()) {
            if (!done.goes_on()) {
                return done.stop();
            }
            continue;
        }
        Ref held = Ref::borrow(item);
        if (i + 1 == PyList_GET_SIZE(list)) {
            return body(held.get());
        }
        Members rest(stack);
        rest.take_list(list, i + 1);
        Maybe<bool> go_on = body(held.get());
        for (std::size_t j = 0; go_on && *go_on && j < rest.size(); ++j) {
            go_on = body(rest[j]);
            rest.release(j);
        }
        return go_on;
    }
    return true;
}

}  // namespace norv
