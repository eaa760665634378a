// Shared/exclusive borrow flags for native state inside Python objects.
//
// Native code may run Python code while it holds an object's state (a callback,
// a __eq__, a __hash__), and that code may come back to the same object, on
// the same thread or, at a switch, on another one. A conflicting access is
// refused, never waited for:
//   * asking for exclusive access while any access is held: "Already borrowed";
//   * asking for any access while exclusive access is held: "Already mutably
//     borrowed".
// Where the conflicting access is the receiver of a Python-visible method the
// refusal is a RuntimeError. Where native code takes an object's state itself,
// a conflict with a hold of this same thread (a re-entry from code the holder
// runs) is an internal fault (Panic) with the same words; a conflict with
// another thread's hold is that thread's ordinary work, refused with the
// RuntimeError (`OnConflict::PanicOnReentry`).
//
// Flags are plain (not atomic): every access happens under the interpreter
// lock. Two kinds:
//   * `BorrowFlag`, one word, tells no holder apart: for state whose
//     conflicts are refused alike whoever holds it (`Raise`), or are always
//     a fault (`Panic`, where no other thread holds it across Python code).
//     A hold costs a compare and a store.
//   * `ThreadBorrowFlag` also tells this thread's holds from another's, for
//     `PanicOnReentry` and `held_elsewhere`. It names the thread of its holds
//     while they are all one thread's (the first hold stores it, a later one
//     compares); only while shared holds of two threads overlap does it count
//     holds per thread, in a process-wide table. Nothing names a guard or a
//     stack: coroutines that switch C stacks on one thread (greenlets) hold
//     as that thread, in any order, and leave the flag sound.
#pragma once

#include <Python.h>

#include <cassert>
#include <cstdint>
#include <type_traits>

#include "core/error.hpp"
#include "core/tls.hpp"

namespace norv {

enum class OnConflict {
    Raise,  // RuntimeError, whoever holds the flag
    Panic,  // an internal fault, whoever holds it: for code that cannot fail
    // An internal fault when this thread holds the flag, a RuntimeError (the
    // guard fails) when only other threads do. A `ThreadBorrowFlag`'s only.
    PanicOnReentry,
};

class BorrowFlag {
public:
    bool is_exclusive() const noexcept { return state_ < 0; }

    bool try_shared() noexcept
    {
        if (state_ < 0) {
            return false;
        }
        ++state_;
        return true;
    }
    bool try_exclusive() noexcept
    {
        if (state_ != 0) {
            return false;
        }
        state_ = -1;
        return true;
    }
    void release_shared() noexcept { --state_; }
    void release_exclusive() noexcept { state_ = 0; }

private:
    Py_ssize_t state_ = 0;  // > 0: shared holders; -1: exclusive
};

namespace borrow_detail {

// This thread's number for the flags: made on its first hold of a
// `ThreadBorrowFlag`, from a process-wide count, so no later thread (nor a
// thread a fork's child starts) takes the number of one that ended holding a
// flag.
NORV_HOT_TLS extern constinit thread_local std::uint64_t THREAD;
std::uint64_t number_this_thread() noexcept;

inline std::uint64_t this_thread() noexcept
{
    const std::uint64_t id = THREAD;
    return id != 0 ? id : number_this_thread();
}

}  // namespace borrow_detail

class ThreadBorrowFlag {
public:
    bool is_exclusive() const noexcept { return state_ < 0; }

    // A first hold of another thread beside this thread's holds enters both
    // in the table, whose growth may throw (memory exhaustion): then nothing
    // changed.
    bool try_shared()
    {
        if (state_ < 0) {
            return false;
        }
        const std::uint64_t me = borrow_detail::this_thread();
        if (state_ == 0) {
            holder_ = me;
        }
        else if (holder_ != me) [[unlikely]] {
            share_across(me);
        }
        ++state_;
        return true;
    }
    bool try_exclusive() noexcept
    {
        if (state_ != 0) {
            return false;
        }
        state_ = -1;
        holder_ = borrow_detail::this_thread();
        return true;
    }
    void release_shared() noexcept
    {
        if (holder_ == ACROSS) [[unlikely]] {
            unshare(borrow_detail::this_thread());
        }
        --state_;
    }
    void release_exclusive() noexcept { state_ = 0; }

    // How many holds of the flag this thread has.
    Py_ssize_t held_here() const noexcept;
    // Whether a thread other than this one holds the flag now.
    bool held_elsewhere() const noexcept;

private:
    // `holder_` while shared holds of two or more threads overlap: the table
    // counts them.
    static constexpr std::uint64_t ACROSS = ~std::uint64_t{0};

    void share_across(std::uint64_t me);
    void unshare(std::uint64_t me) noexcept;

    Py_ssize_t state_ = 0;      // > 0: shared holds; -1: exclusive
    std::uint64_t holder_ = 0;  // the thread of every hold, or ACROSS; read only while held
};

// Whether a thread other than this one holds `flag` now.
inline bool held_elsewhere(const ThreadBorrowFlag &flag) noexcept
{
    return flag.held_elsewhere();
}

// Refuses a conflicting access to `flag`: a Panic is thrown (an internal
// fault), a RuntimeError is set and returned.
template <class Flag>
Error borrow_conflict(const Flag &flag, const char *words, OnConflict mode)
{
    if (mode == OnConflict::Panic) {
        panic(words);
    }
    if constexpr (std::is_same_v<Flag, ThreadBorrowFlag>) {
        if (mode == OnConflict::PanicOnReentry && flag.held_here() > 0) {
            panic(words);
        }
    }
    else {
        // A flag that tells no thread apart cannot tell a re-entry.
        assert(mode != OnConflict::PanicOnReentry);
        (void)flag;
    }
    return raise(PyExc_RuntimeError, words);
}

// Scoped access to a flag of either kind. A refused access leaves the guard
// holding nothing; with OnConflict::Raise or PanicOnReentry the caller checks
// `failed()` and returns the error:
//     SharedBorrow hold(self->flag);
//     if (hold.failed()) return error;
template <class Flag>
class [[nodiscard]] SharedBorrow {
public:
    explicit SharedBorrow(Flag &flag, OnConflict mode = OnConflict::Raise)
        : flag_(flag), held_(flag.try_shared())
    {
        if (!held_) [[unlikely]] {
            (void)borrow_conflict(flag_, "Already mutably borrowed", mode);
        }
    }
    ~SharedBorrow()
    {
        if (held_) {
            flag_.release_shared();
        }
    }
    SharedBorrow(const SharedBorrow &) = delete;
    SharedBorrow &operator=(const SharedBorrow &) = delete;

    bool failed() const noexcept { return !held_; }

private:
    Flag &flag_;
    bool held_;
};

template <class Flag>
class [[nodiscard]] ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(Flag &flag, OnConflict mode = OnConflict::Raise)
        : flag_(flag), held_(flag.try_exclusive())
    {
        if (!held_) [[unlikely]] {
            (void)borrow_conflict(flag_, "Already borrowed", mode);
        }
    }
    ~ExclusiveBorrow()
    {
        if (held_) {
            flag_.release_exclusive();
        }
    }
    ExclusiveBorrow(const ExclusiveBorrow &) = delete;
    ExclusiveBorrow &operator=(const ExclusiveBorrow &) = delete;

    bool failed() const noexcept { return !held_; }

private:
    Flag &flag_;
    bool held_;
};

}  // namespace norv
