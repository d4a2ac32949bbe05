// The working arrays of one worker (engine.cpp), and what they and the
// tables cost.
#ifndef LUMATRA_WORKSPACE_H
#define LUMATRA_WORKSPACE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "grid.h"
#include "lumatra.h"
#include "setup.h"

namespace lumatra {

// An array of cells from allocate_large (in 2 MiB pages once it is that
// large) that only grows; its contents are not kept when it does.
struct large_cells {
    complex *data = nullptr;
    std::size_t cells = 0;
    // At least n cells; throws std::bad_alloc when the system refuses.
    void reserve(std::size_t n);
    ~large_cells();
    large_cells() = default;
    large_cells(large_cells &&o) noexcept : data(o.data), cells(o.cells) {
        o.data = nullptr;
        o.cells = 0;
    }
    large_cells(const large_cells &) = delete;
    large_cells &operator=(const large_cells &) = delete;
};

// Working arrays of one worker: its grid and the filtered spectra of one
// pair of sinograms. Kept between reconstructions of the same sizes.
struct workspace {
    int32_t M = 0, n_ang = 0, pdim = 0;
    std::size_t spectra_bytes = 0;
    complex *grid = nullptr;              // M x M, FFTW-aligned (in 2 MiB pages if large)
    std::vector<complex *> H;             // row pointers into grid
    complex *spectra = nullptr;           // [n_ang][pdim/2][2]: Cdata1, Cdata2 per index
    std::vector<complex *> proj;          // one projection buffer [pdim] per thread
    std::vector<complex *> columns;       // one block of grid columns [kGridColumnBlock][M + kColumnPad]
                                          // per thread
    // The accurate mode's spreading, per thread: the copy of a task's rows
    // and the sums of one block of angles. Kept from pair to pair: freed
    // after each, the threads' heaps gave them back to the system and took
    // them again (32 slices of 2048 x 1500 on 15 threads: 21 000 page
    // faults a call, against under 1 000 now); in 2 MiB pages, as the grid.
    std::vector<large_cells> task_rows, block_sums;
    // The pair in hand's rotation axes, in elements from the plan's (the
    // accurate mode moves the samples' places by them; 0 for most calls).
    double axis_shift[2] = {0.0, 0.0};
    ~workspace();
    workspace() = default;
    workspace(const workspace &) = delete;
    workspace &operator=(const workspace &) = delete;
};
// Arrays of 2 MiB and more on 2 MiB boundaries, asking the system for huge
// pages; smaller ones from FFTW. Freed with the same size.
void *allocate_large(std::size_t bytes);
void free_large(void *p, std::size_t bytes);
// Makes `ws` fit the geometry for `threads` threads, reusing what it has.
int32_t prepare_workspace(workspace *ws, const grid_geometry &g, int32_t threads,
                          lumatra_error *err);
void release_workspace(workspace *ws);
// Bytes a workspace of this geometry needs.
int64_t workspace_bytes(const grid_geometry &g, int32_t threads);
// Bytes the tables of this geometry hold, and the most the set-up holds
// while it builds them.
int64_t table_bytes(const grid_geometry &g, int32_t ltbl);
// Whether `ws` already fits the geometry for `threads` threads, so that
// preparing it allocates nothing.
bool workspace_ready(const workspace *ws, const grid_geometry &g, int32_t threads);

}  // namespace lumatra

#endif
