// A thread the interpreter ends at exit leaves our frames without running
// their cleanups.
//
// CPython 3.13 ends a daemon thread that wakes while the interpreter
// finalizes (taking the GIL back after Python code, a switch or a blocking
// call) with `pthread_exit`. Its forced unwinding would run the cleanups of
// every native frame between there and the thread's start: destructors that
// release references, leave recursion levels and settle the undo log, all on
// a thread that holds no thread state while the main thread tears the
// interpreter down. A frame of a C extension has no cleanups, so the thread
// just ends; ours must do the same. (Python 3.14 parks such threads instead,
// but a parked thread never ends: a C library that joins its own thread at
// exit would wait for ever.)
//
// Every frame of this module that has something to clean up names the C++
// personality routine, which the unwinder asks what to do in that frame; the
// link (`--wrap=__gxx_personality_v0`, CMakeLists.txt) routes those calls
// through the wrapper below. A forced unwind on a thread with no thread
// state is that exit: the wrapper answers "nothing to do here" for each of
// our frames, so the unwinding passes them by and the thread ends as the
// interpreter means it to. What those frames held stays held: references and
// memory are never given back, a borrow flag stays taken. Anything else goes
// to the routine itself, so ordinary C++ exceptions, and a thread cancelled
// while it holds a thread state, unwind as before.
#if defined(NORV_WRAP_PERSONALITY)

#include <Python.h>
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
        return _URC_CONTINUE_UNWIND;
    }
    return __real___gxx_personality_v0(version, actions, exception_class, exception, context);
}

}  // extern "C"

#endif  // NORV_WRAP_PERSONALITY
