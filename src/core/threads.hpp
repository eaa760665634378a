// Telling threads apart, and waiting for another thread's native step to end.
//
// A native step that another thread may meet half done (a dict's store
// window, a binding whose members are being checked) names the thread that
// runs it. Another thread waits for it with the interpreter lock released;
// the thread itself never waits for its own step, and a step whose thread is
// gone (a fork's child, a thread ended without its cleanups) is no longer
// waited for.
#pragma once

#include <Python.h>

#include <chrono>
#include <cstdint>

namespace norv::threads {

// This thread's number: its thread state's, never reused within the process.
inline std::uint64_t this_thread() noexcept
{
    return PyThreadState_GetID(PyThreadState_Get());
}

// Whether the thread numbered `id` still exists in this interpreter.
bool lives(std::uint64_t id) noexcept;

enum class Waited {
    Ended,   // the step ended, or its thread is gone
    Late,    // the step made no progress within the bound
    Failed,  // a signal's handler raised: the error is set
};

// Waits, the interpreter lock released between looks, while `step_of(context)`
// names a live thread (0: none). Progress is what `progress_of(context)`
// answers: the bound `patience` runs from its last change, so only a step
// that stands still refuses. Under the interpreter lock; `context` must stay
// alive while the lock is released.
Waited wait_while(std::uint64_t (*step_of)(void *context), std::uint64_t (*progress_of)(void *context),
                  void *context, std::chrono::milliseconds patience);

}  // namespace norv::threads
