/*
 * Answers whether a thread number is still held by one of the current interpreter's thread states,
 * by walking its list of them.
 */
#include "core/threads.hpp"

namespace norv::threads {

bool lives(std::uint64_t id) noexcept
{
    for (PyThreadState *t = PyInterpreterState_ThreadHead(PyInterpreterState_Get()); t != nullptr;
         t = PyThreadState_Next(t)) {
        if (PyThreadState_GetID(t) == id) {
            return true;
        }
    }
    return false;
}

}  // namespace norv::threads
