#include "core/threads.hpp"

#include <chrono>
#include <thread>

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

Waited wait_while(std::uint64_t (*step_of)(void *context), std::uint64_t (*progress_of)(void *context),
                  void *context, std::chrono::milliseconds patience)
{
    auto start = std::chrono::steady_clock::now();
    std::uint64_t progress = progress_of(context);
    for (int round = 0;; ++round) {
        const std::uint64_t owner = step_of(context);
        if (owner == 0 || !lives(owner)) {
            return Waited::Ended;
        }
        const auto now = std::chrono::steady_clock::now();
        if (const std::uint64_t seen = progress_of(context); seen != progress) {
            progress = seen;
            start = now;
        }
        else if (now - start > patience) {
            return Waited::Late;
        }
        PyThreadState *saved = PyEval_SaveThread();
        if (round < 64) {
            std::this_thread::yield();
        }
        else {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        PyEval_RestoreThread(saved);
        if (PyErr_CheckSignals() < 0) {
            return Waited::Failed;
        }
    }
}

}  // namespace norv::threads
