// How the library ends on input it cannot work with: pending standard output
// first (so diagnostics keep their order), then the message on standard
// error, then exit status 2.
#ifndef LUMATRA_FATAL_H
#define LUMATRA_FATAL_H

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace lumatra {

[[noreturn]] __attribute__((format(printf, 1, 2))) inline void fatal(const char *fmt, ...) {
    std::fflush(stdout);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::exit(2);
}

}  // namespace lumatra

#endif
