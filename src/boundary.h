// The C boundary of the engine (api.cpp, stream.cpp): what every lumatra_*
// call that computes passes through.
//
// Nothing thrown inside the engine gets out of a lumatra_* function; it
// becomes a status and a message. And a call made in a forked child runs on
// a thread of its own: the OpenMP runtime's team of the thread that forked
// does not exist in the child (only the forking thread is copied), so a
// parallel region entered from that thread would wait for it for ever,
// while a new thread builds a team of its own.
#ifndef LUMATRA_BOUNDARY_H
#define LUMATRA_BOUNDARY_H

#include <cstdint>
#include <exception>
#include <thread>

#include "lumatra.h"
#include "status.h"

namespace lumatra {

// Whether this process is a fork of one in which the library was loaded
// (set by the library's pthread_atfork handler, fork.cpp).
bool in_forked_child();

// body() on the calling thread, or in a forked child on a new thread that
// the calling thread waits for; what it throws is thrown here.
template <typename Body>
int32_t run_fork_safe(Body &&body) {
    if (!in_forked_child()) return body();
    int32_t rc = LUMATRA_OK;
    std::exception_ptr thrown;
    std::thread worker([&] {
        try {
            rc = body();
        } catch (...) {
            thrown = std::current_exception();
        }
    });
    worker.join();
    if (thrown) std::rethrow_exception(thrown);
    return rc;
}

template <typename Body>
int32_t safe_call(lumatra_error *err, Body &&body) noexcept {
    try {
        return run_fork_safe(body);
    } catch (...) {
        return fail_from_exception(err);
    }
}

}  // namespace lumatra

#endif
