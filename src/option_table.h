// The options of a reconstruction, one row each: the lumatra_params field,
// its type, what lumatra_params_default writes, the value each mode takes
// when the field is left so, the range the engine accepts, the check that
// refuses what the engine cannot take and the accepted values in the words
// of its refusal, and the names the other faces give it (the Python
// keyword, the tool's flag, the IDL keyword; "" where a face has none), with
// one line of doc. Every face reads these rows (lumatra_option_at): the
// defaults, the faces' keyword lists, flags and docs, their range checks,
// the engine's own checks (option_checks.cpp) and the translation of the
// engine's messages into the caller's own names come from here. A new
// option is a row here, a field at the end of lumatra_params, and the stage
// code that reads it from the request's checked record (docs/developing.md
// lists what is still by hand).
#ifndef LUMATRA_OPTION_TABLE_H
#define LUMATRA_OPTION_TABLE_H

#include <cmath>
#include <cstdint>

#include "lumatra.h"

// "None" in a row: no value (a field without a default, an open range end).
#define LUMATRA_NO_VALUE NAN

// X(field, TYPE, record default, accurate, faithful, low, high, check,
//   values, python keyword, tool flag, IDL keyword, doc), in the record's
// order, which is also the order of the checks: a check may read the fields
// of the rows above its own, as they were resolved and checked.
// `check` names a function of option_checks.cpp: in_range (the value within
// low..high), positive (above 0 and finite as a float, after the mode's
// value), none, or one of its own for what a range cannot say (a catalogue,
// a combination of fields). `values` is what a refusal says the field must
// be ("" to say the range).
// One word of a face for two fields (Python's shift for X0 and Y0) means
// that face folds them into one argument.
#define LUMATRA_OPTION_ROWS(X)                                                                     \
    X(mode, INT32, 0, 0, 1, 0, 1, in_range, "0 (accurate) or 1 (faithful)", "mode", "--mode", "",  \
      "0 accurate (the default), 1 faithful: the legacy arithmetic bit for bit")                   \
    X(n_ang, INT32, 0, LUMATRA_NO_VALUE, LUMATRA_NO_VALUE, 1, INT32_MAX, in_range, "", "n_angles", \
      "", "", "projection angles: rows of each sinogram")                                          \
    X(n_det, INT32, 0, LUMATRA_NO_VALUE, LUMATRA_NO_VALUE, 1, INT32_MAX, in_range, "", "n_det",    \
      "", "", "detector elements: values of each sinogram row")                                    \
    X(angle_layout, INT32, 1, 1, 1, 0, 2, in_range,                                                \
      "0 (listed), 1 (180 degrees) or 2 (360 degrees)", "", "", "",                                \
      "0 listed angles, 1 equal steps over 180 degrees, 2 over 360")                               \
    X(angle_unit, INT32, 0, 0, 0, 0, 1, in_range, "0 (degrees) or 1 (radians)", "degrees", "",     \
      "RADIANS", "the listed angles' unit: 0 degrees, 1 radians")                                  \
    X(angles, ADDRESS, 0, LUMATRA_NO_VALUE, LUMATRA_NO_VALUE, LUMATRA_NO_VALUE, LUMATRA_NO_VALUE,  \
      check_angles, "", "theta", "", "angles",                                                     \
      "the n_ang listed angles, read while the plan is made")                                      \
    X(center, DOUBLE, LUMATRA_NO_VALUE, LUMATRA_NO_VALUE, LUMATRA_NO_VALUE,                        \
      -3.4028234663852886e38, 3.4028234663852886e38, check_center, "", "center", "--center",       \
      "CENTER", "rotation axis in detector elements from element 0; NaN: floor(n_det/2)")          \
    X(sampl, DOUBLE, 0, 1.5, 1.25, 0, 3.4028234663852886e38, positive, "", "sampl", "", "SAMPL",   \
      "oversampling of the Fourier grid; 0: the mode's")                                           \
    X(R, DOUBLE, 1, 1, 1, 0, 3.4028234663852886e38, positive, "", "region", "", "",                \
      "the native grid's region diameter in detector lengths")                                     \
    X(max_pixel_size, DOUBLE, 1, 1, 1, 0, 3.4028234663852886e38, positive, "", "max_pixel_size",   \
      "", "", "the native grid's largest pixel, in detector elements")                             \
    X(X0, DOUBLE, 0, 0, 0, -3.4028234663852886e38, 3.4028234663852886e38, in_range, "", "shift",   \
      "", "", "the native grid's centre shift, first component (half padded lengths)")             \
    X(Y0, DOUBLE, 0, 0, 0, -3.4028234663852886e38, 3.4028234663852886e38, in_range, "", "shift",   \
      "", "", "the native grid's centre shift, second component")                                  \
    X(image_grid, INT32, -1, 1, 0, -1, 1, check_image_grid, "-1, 0 (native) or 1 (conventional)",  \
      "grid", "", "",                                                                              \
      "-1 the mode's grid, 0 native (odd side M0), 1 conventional (N x N elements)")               \
    X(image_size, INT32, 0, 0, 0, 0, INT32_MAX, in_range, "0 (n_det) or positive", "size",         \
      "--size", "", "side N of the conventional grid; 0: n_det")                                   \
    X(kernel_c, DOUBLE, 0, 0, 6, 0, 7.01, check_kernel, "", "kernel", "", "KERNEL",                \
      "PSWF bandwidth 4, 4.2, 5, 6 or 7 (within 0.01); 0: the mode's (accurate: its own design)")  \
    X(ltbl, INT32, 512, 512, 512, 0, 16777216, in_range, "", "ltbl", "", "",                       \
      "intervals of the kernel lookup table (a float product indexes it: at most 2^24)")           \
    X(filter, TEXT, 0, LUMATRA_NO_VALUE, LUMATRA_NO_VALUE, LUMATRA_NO_VALUE, LUMATRA_NO_VALUE,     \
      check_filter, "", "filter", "--filter", "FILTER",                                            \
      "a name of the filter catalogue; \"\": the mode's (lumatra_filter_default)")                 \
    X(threads, INT32, 0, 0, 0, 0, 4096, in_range, "", "threads", "--threads", "THREADS",           \
      "worker threads; 0: every usable core")                                                      \
    X(planning, INT32, 0, 0, 0, 0, 2, in_range, "0 (measure), 1 (estimate) or 2 (patient)",        \
      "planning", "--planning", "", "FFT planning: 0 measure, 1 estimate, 2 patient")              \
    X(wisdom_path, ADDRESS, 0, LUMATRA_NO_VALUE, LUMATRA_NO_VALUE, LUMATRA_NO_VALUE,               \
      LUMATRA_NO_VALUE, none, "", "wisdom", "", "",                                                \
      "FFTW wisdom file read before and written after planning")                                   \
    X(check_finite, INT32, 1, 1, 1, LUMATRA_NO_VALUE, LUMATRA_NO_VALUE, none, "", "check_finite",  \
      "", "", "nonzero: the whole input scanned for NaN and infinity before anything is written")  \
    X(memory_limit, INT64, 0, 0, 0, -1, 9.2233720368547758e18, in_range,                           \
      "-1 (no check), 0 (what the process can have) or a number of bytes", "memory_check", "", "", \
      "0: refuse what the process cannot have; bytes: also above this; -1: no check")

#endif  // LUMATRA_OPTION_TABLE_H
