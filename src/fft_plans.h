// The FFT layer of a state (fft.cpp): its plans, the planner's lock and
// the wisdom files.
#ifndef LUMATRA_FFT_PLANS_H
#define LUMATRA_FFT_PLANS_H

#include <cstdint>

#include <fftw3.h>

#include "lumatra.h"

namespace lumatra {

// FFT plans of one state, made on its own arrays and executed on new ones
// (fftwf_execute_dft), so that any number of workers share them. The set
// frees its plans when it goes, so that no error path has to.
struct fft_plans {
    int32_t pdim = 0, M = 0, pad_len = 0;
    fftwf_plan pad_forward = nullptr;  // accurate mode: length pad_len, exponent +1
    fftwf_plan pad_inverse = nullptr;  // and back (fine rows of pad_len), exponent -1
    fftwf_plan projection = nullptr;  // length fine * pdim, in place, exponent +1
    fftwf_plan grid_rows = nullptr;   // length M, in place, exponent -1, one row
    fft_plans() = default;
    fft_plans(const fft_plans &) = delete;
    fft_plans &operator=(const fft_plans &) = delete;
    ~fft_plans();
};
constexpr int32_t kColumnBlock = 8;   // grid columns transformed together, through a buffer
                                      // of kColumnBlock rows (M divisible by it)
constexpr int32_t kGridColumnBlock = 16;  // the same for the reconstruction's grid: two cache
                                          // lines of each row per visit; the last block of a
                                          // side that is no multiple of 16 is 8 wide
constexpr int32_t kColumnPad = 8;     // the buffer's rows lie M + kColumnPad cells apart: a
                                      // power-of-two stride would put them all in one cache set
// Each replaces the plans it makes; on failure they are null.
int32_t make_projection_plan(fft_plans *p, int32_t pdim, unsigned flags, lumatra_error *err);
int32_t make_grid_plans(fft_plans *p, int32_t M, unsigned flags, lumatra_error *err);
// The accurate mode's filtering transforms: length pad_len forward, and back
// on fine rows of pad_len (for fine = 2 the filtered row's elements and the
// values between them).
int32_t make_filter_plans(fft_plans *p, int32_t pad_len, int32_t fine, unsigned flags,
                          lumatra_error *err);

// FFTW planning is not thread-safe: every planner call goes through this.
void lock_planner();
void unlock_planner();
// Wisdom files, read and written under the planner's lock.
int32_t wisdom_import(const char *path, lumatra_error *err);
int32_t wisdom_export(const char *path, lumatra_error *err);
void wisdom_forget();

}  // namespace lumatra

#endif
