#include "core/borrow.hpp"

#include <algorithm>
#include <atomic>
#include <unordered_map>
#include <utility>
#include <vector>

namespace norv {

namespace borrow_detail {

NORV_HOT_TLS constinit thread_local std::uint64_t THREAD = 0;

std::uint64_t number_this_thread() noexcept
{
    static std::atomic<std::uint64_t> next{1};
    THREAD = next.fetch_add(1, std::memory_order_relaxed);
    return THREAD;
}

}  // namespace borrow_detail

namespace {

// Each thread's shared holds of a flag whose holds two or more threads
// overlap, by flag. Under the interpreter lock; made on the first overlap,
// never freed, so nothing here is released at exit without the interpreter.
// An entry lives while the overlap does; one of a thread that ended holding
// the flag (a fork's child, a thread ended without its cleanups) stays, as
// its hold does.
using Counts = std::vector<std::pair<std::uint64_t, Py_ssize_t>>;
std::unordered_map<const ThreadBorrowFlag *, Counts> *ACROSS_THREADS = nullptr;

Counts *counts_of(const ThreadBorrowFlag *flag) noexcept
{
    if (ACROSS_THREADS == nullptr) {
        return nullptr;
    }
    auto at = ACROSS_THREADS->find(flag);
    return at == ACROSS_THREADS->end() ? nullptr : &at->second;
}

}  // namespace

void ThreadBorrowFlag::share_across(std::uint64_t me)
{
    if (ACROSS_THREADS == nullptr) {
        ACROSS_THREADS = new std::unordered_map<const ThreadBorrowFlag *, Counts>();
    }
    if (holder_ != ACROSS) {
        // The holds so far are all one thread's; an entry a flag freed at
        // this address left behind is replaced.
        (*ACROSS_THREADS)[this] = Counts{{holder_, state_}, {me, 1}};
        holder_ = ACROSS;
        return;
    }
    Counts &counts = (*ACROSS_THREADS)[this];
    auto mine = std::find_if(counts.begin(), counts.end(), [&](const auto &c) { return c.first == me; });
    if (mine != counts.end()) {
        ++mine->second;
    }
    else {
        counts.emplace_back(me, 1);
    }
}

void ThreadBorrowFlag::unshare(std::uint64_t me) noexcept
{
    Counts *counts = counts_of(this);
    if (counts == nullptr) {
        return;
    }
    auto mine = std::find_if(counts->begin(), counts->end(), [&](const auto &c) { return c.first == me; });
    if (mine != counts->end() && --mine->second == 0) {
        counts->erase(mine);
    }
    // Down to one thread's holds (or none): the flag names it again.
    if (counts->size() <= 1) {
        holder_ = counts->empty() ? 0 : counts->front().first;
        ACROSS_THREADS->erase(this);
    }
}

Py_ssize_t ThreadBorrowFlag::held_here() const noexcept
{
    if (state_ == 0) {
        return 0;
    }
    const std::uint64_t me = borrow_detail::this_thread();
    if (holder_ != ACROSS) {
        return holder_ != me ? 0 : state_ < 0 ? 1 : state_;
    }
    const Counts *counts = counts_of(this);
    if (counts == nullptr) {
        return 0;
    }
    auto mine = std::find_if(counts->begin(), counts->end(), [&](const auto &c) { return c.first == me; });
    return mine == counts->end() ? 0 : mine->second;
}

bool ThreadBorrowFlag::held_elsewhere() const noexcept
{
    const Py_ssize_t holds = state_ < 0 ? 1 : state_;
    return state_ != 0 && held_here() < holds;
}

}  // namespace norv
