// A thread inside one of our calls when the interpreter exits.
//
// CPython 3.11 to 3.13 ends a thread that takes the GIL back after
// finalization has begun with pthread_exit: a forced unwind through every
// frame on its stack. Through our frames it would drop Python objects
// without the GIL (a crash), meet a catch (...) that swallows it (the C
// library aborts) or a noexcept destructor (std::terminate). The link maps
// every frame of ours to the personality below (--wrap, see CMakeLists.txt):
// a forced unwind that reaches one of them while the interpreter finalizes
// parks its thread there until the process ends, before any clean-up of
// ours runs, as CPython 3.14 parks such threads itself. The frames under it
// are the interpreter's and other C code, which clean nothing up.
#include <unistd.h>
#include <unwind.h>

#include "qvkit/process.hpp"

extern "C" {

_Unwind_Reason_Code __real___gxx_personality_v0(int version, _Unwind_Action actions,
                                                _Unwind_Exception_Class exception_class,
                                                struct _Unwind_Exception* exception, struct _Unwind_Context* context);

__attribute__((visibility("hidden"))) _Unwind_Reason_Code __wrap___gxx_personality_v0(
    int version, _Unwind_Action actions, _Unwind_Exception_Class exception_class, struct _Unwind_Exception* exception,
    struct _Unwind_Context* context) {
    if ((actions & _UA_FORCE_UNWIND) && qvkit::interpreter_finalizing()) {
        // No GIL is held here (the interpreter drops it before ending the
        // thread), and nothing of ours runs again on this thread.
        for (;;) pause();
    }
    return __real___gxx_personality_v0(version, actions, exception_class, exception, context);
}

}  // extern "C"
