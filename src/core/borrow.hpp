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
// The flag is plain (not atomic): every access happens under the interpreter
// lock. Which thread holds a flag is kept on the holders' side, so the flag
// itself stays one word: each thread keeps the flags it holds in an array on
// the heap, one entry per hold, and only a refusal counts them. The entries
// name flags, never guards: coroutines that switch C stacks on one thread
// (greenlets) interleave their holds in the one array and leave it sound, and
// their holds count as that thread's.
#pragma once

#include <Python.h>

#include <cstddef>

#include "core/error.hpp"
#include "core/tls.hpp"

namespace norv {

enum class OnConflict {
    Raise,  // RuntimeError, whoever holds the flag
    Panic,  // an internal fault, whoever holds it: for code that cannot fail
    // An internal fault when this thread holds the flag, a RuntimeError (the
    // guard fails) when only other threads do.
    PanicOnReentry,
};

class BorrowFlag {
public:
    bool is_exclusive() const noexcept { return state_ < 0; }
    bool is_held() const noexcept { return state_ != 0; }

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
    // Lets go of a hold of either kind.
    void release() noexcept { state_ = state_ < 0 ? 0 : state_ - 1; }

    // How many holds there are: the shared holders, or 1 for the exclusive one.
    Py_ssize_t holds() const noexcept { return state_ < 0 ? 1 : state_; }

private:
    Py_ssize_t state_ = 0;  // > 0: shared holders; -1: exclusive
};

// One held access, entered in its thread's holds while it is held.
class HeldBorrow {
public:
    // How many holds of `flag` this thread has.
    static Py_ssize_t held_here(const BorrowFlag &flag) noexcept
    {
        Py_ssize_t n = 0;
        for (std::size_t i = 0; i < holds_.size; ++i) {
            n += holds_.flags[i] == &flag;
        }
        return n;
    }

    HeldBorrow(const HeldBorrow &) = delete;
    HeldBorrow &operator=(const HeldBorrow &) = delete;
    bool failed() const noexcept { return !held_; }

protected:
    explicit HeldBorrow(BorrowFlag &flag) noexcept : flag_(flag) {}
    // Enters a granted access, or refuses with `words`.
    void settle(bool granted, const char *words, OnConflict mode);
    // Takes one entry of the flag out, the newest: on one stack holds end
    // newest first, so it is the last entry unless another coroutine of the
    // thread entered holds since.
    void unlink() noexcept
    {
        std::size_t i = holds_.size;
        while (i > 0 && holds_.flags[i - 1] != &flag_) {
            --i;
        }
        if (i > 0) [[likely]] {
            for (; i < holds_.size; ++i) {
                holds_.flags[i - 1] = holds_.flags[i];
            }
            --holds_.size;
        }
    }

    BorrowFlag &flag_;
    bool held_ = false;

private:
    struct Holds {
        const BorrowFlag **flags;
        std::size_t size;
        std::size_t capacity;
    };
    // Makes room for one more entry (memory exhaustion throws).
    static void grow();
    // Frees the thread's holds at its end.
    friend struct HoldsOwner;

    NORV_HOT_TLS static inline constinit thread_local Holds holds_{nullptr, 0, 0};
};

// Whether a thread other than this one holds `flag` now.
inline bool held_elsewhere(const BorrowFlag &flag) noexcept
{
    return flag.is_held() && HeldBorrow::held_here(flag) < flag.holds();
}

// Refuses a conflicting access to `flag`: a Panic is thrown (an internal
// fault), a RuntimeError is set and returned.
Error borrow_conflict(const BorrowFlag &flag, const char *words, OnConflict mode);

inline void HeldBorrow::settle(bool granted, const char *words, OnConflict mode)
{
    held_ = granted;
    if (granted) [[likely]] {
        if (holds_.size == holds_.capacity) [[unlikely]] {
            try {
                grow();
            }
            catch (...) {
                held_ = false;
                flag_.release();
                throw;
            }
        }
        holds_.flags[holds_.size++] = &flag_;
    }
    else {
        (void)borrow_conflict(flag_, words, mode);
    }
}

// Scoped access. A refused access leaves the guard holding nothing; with
// OnConflict::Raise or PanicOnReentry the caller checks `failed()` and
// returns the error:
//     SharedBorrow hold(self->flag);
//     if (hold.failed()) return error;
class [[nodiscard]] SharedBorrow : public HeldBorrow {
public:
    explicit SharedBorrow(BorrowFlag &flag, OnConflict mode = OnConflict::Raise) : HeldBorrow(flag)
    {
        settle(flag_.try_shared(), "Already mutably borrowed", mode);
    }
    ~SharedBorrow()
    {
        if (held_) {
            unlink();
            flag_.release_shared();
        }
    }
};

class [[nodiscard]] ExclusiveBorrow : public HeldBorrow {
public:
    explicit ExclusiveBorrow(BorrowFlag &flag, OnConflict mode = OnConflict::Raise) : HeldBorrow(flag)
    {
        settle(flag_.try_exclusive(), "Already borrowed", mode);
    }
    ~ExclusiveBorrow()
    {
        if (held_) {
            unlink();
            flag_.release_exclusive();
        }
    }
};

inline Error borrow_conflict(const BorrowFlag &flag, const char *words, OnConflict mode)
{
    if (mode == OnConflict::Panic ||
        (mode == OnConflict::PanicOnReentry && HeldBorrow::held_here(flag) > 0)) {
        panic(words);
    }
    return raise(PyExc_RuntimeError, words);
}

}  // namespace norv
