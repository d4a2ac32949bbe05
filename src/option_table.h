// The options of a reconstruction, one row each: the lumatra_params field,
// its type, what lumatra_params_default writes, the value each mode takes
// when the field is left so, the range the engine accepts, and the names the
// other faces give it (the Python keyword, the tool's flag, the IDL keyword;
// "" where a face has none), with one line of doc. Every face reads these
// rows (lumatra_option_at): the defaults, the faces' keyword lists and flags,
// their range checks and the translation of the engine's messages into the
// caller's own names come from here. A new option is a row here, a field at
// the end of lumatra_params, and the stage code that reads it
// (docs/developing.md lists what is still by hand).
#ifndef LUMATRA_OPTION_TABLE_H
#define LUMATRA_OPTION_TABLE_H

#include <cmath>
#include <cstdint>

#include "lumatra.h"

// "None" in a row: no value (a field without a default, an open range end).
#define LUMATRA_NO_VALUE NAN

// X(field, TYPE, record default, accurate, faithful, low, high,
//   python keyword, tool flag, IDL keyword, doc), in the record's order.
// One word of a face for two fields (Python's shift for X0 and Y0) means
// that face folds them into one argument.
#define LUMATRA_OPTION_ROWS(X)                                                                   \
    X(mode, INT32, 0, 0, 1, 0, 1, "mode", "--mode", "",                                          \
      "0 accurate (the default), 1 faithful: the legacy arithmetic bit for bit")                 \
    X(n_ang, INT32, 0, LUMATRA_NO_VALUE, LUMATRA_NO_VALUE, 1, INT32_MAX, "n_angles", "", "",     \
      "projection angles: rows of each sinogram")                                                \
    X(n_det, INT32, 0, LUMATRA_NO_VALUE, LUMATRA_NO_VALUE, 1, INT32_MAX, "n_det", "", "",        \
      "detector elements: values of each sinogram row")                                          \
    X(angle_layout, INT32, 1, 1, 1, 0, 2, "", "", "",                                            \
      "0 listed angles, 1 equal steps over 180 degrees, 2 over 360")                             \
    X(angle_unit, INT32, 0, 0, 0, 0, 1, "degrees", "", "RADIANS",                                \
      "the listed angles' unit: 0 degrees, 1 radians")                                           \
    X(angles, ADDRESS, 0, LUMATRA_NO_VALUE, LUMATRA_NO_VALUE, LUMATRA_NO_VALUE,                  \
      LUMATRA_NO_VALUE, "theta", "", "angles",                                                   \
      "the n_ang listed angles, read while the plan is made")                                    \
    X(center, DOUBLE, LUMATRA_NO_VALUE, LUMATRA_NO_VALUE, LUMATRA_NO_VALUE, -3.4028234663852886e38, \
      3.4028234663852886e38, "center", "--center", "CENTER",                                     \
      "rotation axis in detector elements from element 0; NaN: floor(n_det/2)")                  \
    X(sampl, DOUBLE, 0, 1.5, 1.25, 0, 3.4028234663852886e38, "sampl", "", "SAMPL",               \
      "oversampling of the Fourier grid; 0: the mode's")                                         \
    X(R, DOUBLE, 1, 1, 1, 0, 3.4028234663852886e38, "region", "", "",                            \
      "the native grid's region diameter in detector lengths")                                   \
    X(max_pixel_size, DOUBLE, 1, 1, 1, 0, 3.4028234663852886e38, "max_pixel_size", "", "",       \
      "the native grid's largest pixel, in detector elements")                                   \
    X(X0, DOUBLE, 0, 0, 0, -3.4028234663852886e38, 3.4028234663852886e38, "shift", "", "",       \
      "the native grid's centre shift, first component (half padded lengths)")                   \
    X(Y0, DOUBLE, 0, 0, 0, -3.4028234663852886e38, 3.4028234663852886e38, "shift", "", "",       \
      "the native grid's centre shift, second component")                                        \
    X(image_grid, INT32, -1, 1, 0, -1, 1, "grid", "", "",                                        \
      "-1 the mode's grid, 0 native (odd side M0), 1 conventional (N x N elements)")             \
    X(image_size, INT32, 0, 0, 0, 0, INT32_MAX, "size", "--size", "",                            \
      "side N of the conventional grid; 0: n_det")                                               \
    X(kernel_c, DOUBLE, 0, 0, 6, 0, 7.01, "kernel", "", "KERNEL",                                \
      "PSWF bandwidth 4, 4.2, 5, 6 or 7 (within 0.01); 0: the mode's (accurate: its own design)") \
    X(ltbl, INT32, 512, 512, 512, 0, 16777216, "ltbl", "", "",                                   \
      "intervals of the kernel lookup table")                                                    \
    X(filter, TEXT, 0, LUMATRA_NO_VALUE, LUMATRA_NO_VALUE, LUMATRA_NO_VALUE, LUMATRA_NO_VALUE,   \
      "filter", "--filter", "FILTER",                                                            \
      "a name of the filter catalogue; \"\": the mode's (lumatra_filter_default)")               \
    X(threads, INT32, 0, 0, 0, 0, 4096, "threads", "--threads", "THREADS",                       \
      "worker threads; 0: every usable core")                                                    \
    X(planning, INT32, 0, 0, 0, 0, 2, "planning", "--planning", "",                              \
      "FFT planning: 0 measure, 1 estimate, 2 patient")                                          \
    X(wisdom_path, ADDRESS, 0, LUMATRA_NO_VALUE, LUMATRA_NO_VALUE, LUMATRA_NO_VALUE,             \
      LUMATRA_NO_VALUE, "wisdom", "", "",                                                        \
      "FFTW wisdom file read before and written after planning")                                 \
    X(check_finite, INT32, 1, 1, 1, LUMATRA_NO_VALUE, LUMATRA_NO_VALUE, "check_finite", "", "",  \
      "nonzero: the whole input scanned for NaN and infinity before anything is written")        \
    X(memory_limit, INT64, 0, 0, 0, -1, 9.2233720368547758e18, "memory_check", "", "",           \
      "0: refuse what the process cannot have; bytes: also above this; -1: no check")

#endif  // LUMATRA_OPTION_TABLE_H
