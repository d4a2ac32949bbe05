// Failures as the engine reports them: a status code and a message in a
// lumatra_error, never an ended process.
#ifndef LUMATRA_STATUS_H
#define LUMATRA_STATUS_H

#include <cstdint>

#include "lumatra.h"

namespace lumatra {

// Fills err (when given) and returns code.
int32_t fail(lumatra_error *err, int32_t code, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Inside a catch block: the exception in flight as a status and a message
// (out of memory, a resource the system refused, anything else).
int32_t fail_from_exception(lumatra_error *err) noexcept;

}  // namespace lumatra

#endif
