#include "containers/store_window.hpp"

#include <chrono>
#include <thread>

#include "core/ref.hpp"

namespace norv::containers::store_window {

namespace {

// How long a thread waits for another's window: a key's own code that
// never ends (or waits for the waiter) cannot hang the waiter for good.
constexpr auto PATIENCE = std::chrono::seconds(1);

std::uint64_t this_thread() noexcept
{
    return PyThreadState_GetID(PyThreadState_Get());
}

// Whether the thread numbered `id` still exists: a fork's child and a thread
// that ended leave no one to close their windows.
bool lives(std::uint64_t id) noexcept
{
    for (PyThreadState *t = PyInterpreterState_ThreadHead(PyInterpreterState_Get()); t != nullptr;
         t = PyThreadState_Next(t)) {
        if (PyThreadState_GetID(t) == id) {
            return true;
        }
    }
    return false;
}

enum class Waited { Free, Mine, Late, Failed };

// Waits while a live thread other than `me` is inside `w`; a window of a
// thread gone is taken over.
Waited wait_for_others(PyObject *holder, StoreWindow &w, std::uint64_t me)
{
    if (w.owner == 0) {
        return Waited::Free;
    }
    if (w.owner == me) {
        return Waited::Mine;
    }
    const Ref keep = Ref::borrow(holder);  // `w` lives in it while the lock is released
    auto start = std::chrono::steady_clock::now();
    std::uint64_t opened = w.opened;
    for (int round = 0; w.owner != 0; ++round) {
        if (!lives(w.owner)) {
            w.owner = 0;
            w.storing = false;
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        if (w.opened != opened) {
            opened = w.opened;
            start = now;
        }
        else if (now - start > PATIENCE) {
            return Waited::Late;
        }
        PyThreadState *saved = PyEval_SaveThread();
        if (round < 64) {
            std::this_thread::yield();
        }
        else {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        PyEval_RestoreThread(saved);
        if (PyErr_CheckSignals() < 0) {
            return Waited::Failed;
        }
    }
    return Waited::Free;
}

Status settle(Waited waited, const StoreWindow &w)
{
    switch (waited) {
        case Waited::Free:
            return Status::ok;
        case Waited::Mine:
            return w.storing ? Status(raise(PyExc_RuntimeError, "Already borrowed")) : Status::ok;
        case Waited::Late:
            return raise(PyExc_RuntimeError, "Already borrowed");
        case Waited::Failed:
            break;
    }
    return error;
}

}  // namespace

void Open::enter(PyObject *holder, bool plain, bool storing)
{
    const std::uint64_t me = this_thread();
    if (norv::failed(settle(wait_for_others(holder, w_, me), w_))) {
        return;
    }
    ok_ = true;
    if (!plain) {
        before_ = w_;
        w_.owner = me;
        w_.storing = storing;
        ++w_.opened;
        held_ = true;
    }
}

Status before_flag(PyObject *holder, StoreWindow &w)
{
    if (w.owner == 0) [[likely]] {
        return Status::ok;
    }
    return wait_for_others(holder, w, this_thread()) == Waited::Failed ? Status::error : Status::ok;
}

}  // namespace norv::containers::store_window
