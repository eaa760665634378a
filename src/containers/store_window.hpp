// A dict's store window: the span of a store or a removal from reading what
// the key holds through the dict operation itself, whose key code (a str or
// int subclass's `__hash__` or `__eq__`) may run Python code.
#pragma once

#include <Python.h>

#include <cstdint>

#include "core/error.hpp"

namespace norv::containers {

// Which thread is inside a dict's window. Read and written under the
// interpreter lock only.
struct StoreWindow {
    std::uint64_t owner = 0;   // `PyThreadState_GetID` of the thread inside (never reused); 0: none
    bool storing = false;      // the owner is inside a store's window, not a removal's
    std::uint64_t opened = 0;  // how many windows opened: a waiter sees the others go on
};

namespace store_window {

// Whether the key's type runs no Python code in a dict operation.
inline bool plain_key(PyObject *key) noexcept
{
    return PyUnicode_CheckExact(key) || PyLong_CheckExact(key);
}

// The window of a store (`storing`) or removal of `key` into the dict
// `holder` whose window is `w`, from its construction until it closes.
// Entering waits (the interpreter lock released) while another live thread
// is inside; a window of a thread gone (a fork's child, an ended thread) is
// taken over. It refuses with RuntimeError "Already borrowed" when the
// other thread has not left after a bound, or when this thread's own store
// is inside (the key's code writing the dict it is stored into: that store
// could not tell what it displaced). Inside a removal's window this thread's
// own writes go on: a removal reads what it removes at the removal. A key
// that runs no Python code (an exact str or int) waits and refuses alike
// but opens nothing, at the cost of one read while no window is open. The
// bound runs from the last window another thread opened: only a window that
// does not end refuses.
class [[nodiscard]] Open {
public:
    Open(PyObject *holder, StoreWindow &w, PyObject *key, bool storing) : w_(w)
    {
        if (plain_key(key) && w.owner == 0) [[likely]] {
            ok_ = true;
            return;
        }
        enter(holder, plain_key(key), storing);
    }
    ~Open() { close(); }
    Open(const Open &) = delete;
    Open &operator=(const Open &) = delete;
    bool failed() const noexcept { return !ok_; }
    // Ends the window before the scope does.
    void close() noexcept
    {
        if (held_) {
            w_.owner = before_.owner;
            w_.storing = before_.storing;
            held_ = false;
        }
    }

private:
    void enter(PyObject *holder, bool plain, bool storing);

    StoreWindow &w_;
    StoreWindow before_;
    bool ok_ = false;
    bool held_ = false;
};

// Before a dict's seal flag changes: waits while another thread is inside
// `w`. Past the bound it goes on: that store reads the gates again after
// its dict operation and takes itself back. An error only for a signal.
Status before_flag(PyObject *holder, StoreWindow &w);

}  // namespace store_window

}  // namespace norv::containers
