// Telling threads apart.
//
// A native step that another thread may meet half done (a dict's store
// window, a binding whose members are being checked) names the thread that
// runs it. Another thread that meets it is a second writer and is refused,
// never made to wait; the thread itself goes on with its own step, and a
// step whose thread is gone (a fork's child, a thread ended without its
// cleanups) is no other thread's.
#pragma once

#include <Python.h>

#include <cstdint>

namespace norv::threads {

// This thread's number: its thread state's, never reused within the process.
inline std::uint64_t this_thread() noexcept
{
    return PyThreadState_GetID(PyThreadState_Get());
}

// Whether the thread numbered `id` still exists in this interpreter.
bool lives(std::uint64_t id) noexcept;

}  // namespace norv::threads
