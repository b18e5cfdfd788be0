// Releasing the interpreter lock around device work, and calling into Python,
// in a way that survives the interpreter's exit.
//
// An exiting interpreter ends every other thread that wants the interpreter
// lock back by unwinding its stack from inside that wait (glibc's forced
// unwind out of pthread_exit). That unwind must meet no noexcept frame (a
// scope that takes the lock back in its destructor is one: std::terminate)
// and should run no cleanups of ours, which would drop Python references
// without the lock. So it is caught at the innermost frame of ours and the
// thread sleeps there until the process is gone; it never returns.
#pragma once

#include <Python.h>

namespace velloquarin::cuda {

// Runs call(context), parking the thread if the interpreter ends it inside;
// every other exception propagates.
void run_parked_if_thread_ends(void (*call)(void*), void* context);

template <class Call>
void parked_if_thread_ends(Call& call) {
    run_parked_if_thread_ends([](void* context) { (*static_cast<Call*>(context))(); }, &call);
}

// Releases the interpreter lock for a scope and takes it back at its end,
// also when the scope is left by an exception.
class GilRelease {
public:
    GilRelease() noexcept : state_(PyEval_SaveThread()) {}
    ~GilRelease() {
        auto restore = [this] { PyEval_RestoreThread(state_); };
        parked_if_thread_ends(restore);
    }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    PyThreadState* state_;
};

}  // namespace velloquarin::cuda
