// A thread the interpreter ends at exit is parked, not unwound, through our
// frames.
//
// CPython 3.13 ends a daemon thread that wakes while the interpreter
// finalizes (taking the GIL back after Python code, a switch or a blocking
// call) with `pthread_exit`. Its forced unwinding would run the cleanups of
// every native frame between there and the thread's start: destructors that
// release references, leave recursion levels and settle the undo log, all on
// a thread that holds no thread state while the main thread tears the
// interpreter down. Python 3.14 parks such threads instead
// (`PyThread_hang_thread`); we do the same at the first frame of ours that
// the unwinding reaches.
//
// Every frame of this module that has something to clean up names the C++
// personality routine, which the unwinder calls before it runs that frame's
// cleanups; the link (`--wrap=__gxx_personality_v0`, CMakeLists.txt) routes
// those calls through the wrapper below. A forced unwind on a thread with no
// thread state is that exit: the wrapper parks the thread for good, before any
// cleanup of ours ran, and the process exits around it as it would without
// this module. Anything else goes to the routine itself, so ordinary C++
// exceptions and the rest of the process pay nothing.
#include <Python.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <unwind.h>

extern "C" {

_Unwind_Reason_Code __real___gxx_personality_v0(int version, _Unwind_Action actions,
                                                _Unwind_Exception_Class exception_class,
                                                _Unwind_Exception *exception, _Unwind_Context *context);

_Unwind_Reason_Code __wrap___gxx_personality_v0(int version, _Unwind_Action actions,
                                                _Unwind_Exception_Class exception_class,
                                                _Unwind_Exception *exception, _Unwind_Context *context)
{
    if ((actions & _UA_FORCE_UNWIND) != 0 && PyThreadState_GetUnchecked() == nullptr) [[unlikely]] {
        // Neither a cancellation nor a signal may wake the parked thread:
        // it would go on unwinding, or run a handler, on a dead interpreter.
        (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
        sigset_t all;
        sigfillset(&all);
        (void)pthread_sigmask(SIG_BLOCK, &all, nullptr);
        for (;;) {
            pause();
        }
    }
    return __real___gxx_personality_v0(version, actions, exception_class, exception, context);
}

}  // extern "C"
