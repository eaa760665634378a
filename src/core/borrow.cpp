#include "core/borrow.hpp"

#include <cstdlib>
#include <new>

namespace norv {

// Frees a thread's holds when it ends; armed by the first `grow` of the
// thread, so a thread that never borrows registers nothing. A hold taken
// after it ran (by another thread-local's destructor) grows the array again
// and is not freed: the thread is ending.
struct HoldsOwner {
    bool armed = false;
    ~HoldsOwner()
    {
        std::free(static_cast<void *>(HeldBorrow::holds_.flags));
        HeldBorrow::holds_ = {nullptr, 0, 0};
    }
};

namespace {

thread_local HoldsOwner OWNER;

}  // namespace

void HeldBorrow::grow()
{
    const std::size_t capacity = holds_.capacity == 0 ? 16 : holds_.capacity * 2;
    void *more = std::realloc(static_cast<void *>(holds_.flags), capacity * sizeof(*holds_.flags));
    if (more == nullptr) {
        throw std::bad_alloc();
    }
    holds_.flags = static_cast<const BorrowFlag **>(more);
    holds_.capacity = capacity;
    OWNER.armed = true;
}

}  // namespace norv
