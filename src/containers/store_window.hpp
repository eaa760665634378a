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
    std::uint64_t owner = 0;  // `PyThreadState_GetID` of the thread inside (never reused); 0: none
    bool storing = false;     // the owner is inside a store's window, not a removal's
};

namespace store_window {

// Whether the key's type runs no Python code in a dict operation.
inline bool plain_key(PyObject *key) noexcept
{
    return PyUnicode_CheckExact(key) || PyLong_CheckExact(key);
}

// The window of a store (`storing`) or removal of `key` into the dict whose
// window is `w`, from its construction until it closes. Another live
// thread inside is a second writer of the dict: entering is refused at
// once, never waited for, with RuntimeError "Already borrowed"; so is this
// thread's own store inside (the key's code writing the dict it is stored
// into: that store could not tell what it displaced). Inside a removal's
// window this thread's own writes go on: a removal reads what it removes at
// the removal. A window of a thread gone (a fork's child, an ended thread)
// is taken over. A key that runs no Python code (an exact str or int) is
// refused alike but opens nothing, at the cost of one read while no window
// is open.
class [[nodiscard]] Open {
public:
    Open(StoreWindow &w, PyObject *key, bool storing) : w_(w)
    {
        if (plain_key(key) && w.owner == 0) [[likely]] {
            ok_ = true;
            return;
        }
        enter(plain_key(key), storing);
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
    void enter(bool plain, bool storing);

    StoreWindow &w_;
    StoreWindow before_;
    bool ok_ = false;
    bool held_ = false;
};

}  // namespace store_window

}  // namespace norv::containers
