#include "containers/store_window.hpp"

#include "core/threads.hpp"

namespace norv::containers::store_window {

void Open::enter(bool plain, bool storing)
{
    const std::uint64_t me = threads::this_thread();
    if (w_.owner != 0 && w_.owner != me && !threads::lives(w_.owner)) {
        // A window its thread left open for good is taken over.
        w_.owner = 0;
        w_.storing = false;
    }
    if (w_.owner != 0 && (w_.owner != me || w_.storing)) {
        (void)raise(PyExc_RuntimeError, "Already borrowed");
        return;
    }
    ok_ = true;
    if (!plain) {
        before_ = w_;
        w_.owner = me;
        w_.storing = storing;
        held_ = true;
    }
}

}  // namespace norv::containers::store_window
