#include "containers/store_window.hpp"

#include "core/ref.hpp"
#include "core/threads.hpp"

namespace norv::containers::store_window {

namespace {

using threads::Waited;

// How long a thread waits for another's window that no other window follows:
// a key's own code that never ends (or waits for the waiter) cannot hang the
// waiter for good.
constexpr std::chrono::milliseconds PATIENCE{1000};

// Waits while a live thread other than `me` is inside `w`, which lives in
// `holder`; a window of a thread gone is taken over. Windows opened since
// are progress: only a window that does not end is waited out.
enum class Entered { Free, Mine, Late, Failed };

Entered wait_for_others(PyObject *holder, StoreWindow &w, std::uint64_t me)
{
    if (w.owner == 0) {
        return Entered::Free;
    }
    if (w.owner == me) {
        return Entered::Mine;
    }
    const Ref keep = Ref::borrow(holder);  // `w` lives in it while the lock is released
    const Waited waited =
        threads::wait_while([](void *c) { return static_cast<StoreWindow *>(c)->owner; },
                            [](void *c) { return static_cast<StoreWindow *>(c)->opened; }, &w, PATIENCE);
    switch (waited) {
        case Waited::Ended:
            // A window its thread left open for good is taken over.
            w.owner = 0;
            w.storing = false;
            return Entered::Free;
        case Waited::Late:
            return Entered::Late;
        case Waited::Failed:
            break;
    }
    return Entered::Failed;
}

Status settle(Entered entered, const StoreWindow &w)
{
    switch (entered) {
        case Entered::Free:
            return Status::ok;
        case Entered::Mine:
            return w.storing ? Status(raise(PyExc_RuntimeError, "Already borrowed")) : Status::ok;
        case Entered::Late:
            return raise(PyExc_RuntimeError, "Already borrowed");
        case Entered::Failed:
            break;
    }
    return error;
}

}  // namespace

void Open::enter(PyObject *holder, bool plain, bool storing)
{
    const std::uint64_t me = threads::this_thread();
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
    return wait_for_others(holder, w, threads::this_thread()) == Entered::Failed ? Status::error : Status::ok;
}

}  // namespace norv::containers::store_window
