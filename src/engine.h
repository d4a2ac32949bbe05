// The engine's internal interface in one include, for the tests and the
// benchmarks; the engine's own files include only the headers they use.
//
// The engine, one file per stage or concern (and its header):
//   setup.cpp           the faithful set-up: geometry and tables (setup.h)
//   setup_accurate.cpp  the accurate set-up, beside its spreading (setup.h)
//   prolate.cpp         Legendre series, the prolate kernel and its design (prolate.h)
//   spread.cpp          faithful projection spectra and their spreading (pair.h)
//   spread_accurate.cpp accurate filtering, windowing and spreading (pair.h)
//   transform.cpp       the grid's 2-D transform (pair.h)
//   extract.cpp         deapodised centre of the grid -> the two slices (pair.h)
//   modes.cpp           the table of the modes' operations, chosen once (modes.h)
//   engine.cpp          the state's life: set-up, workspaces, a pair (pair.h, workspace.h)
//   volume.cpp          a volume: every pair of a stack over the workers (volume.h)
//   project.cpp         forward projection and its adjoint (project.h)
//   tv.cpp              total-variation regularisation (tv.h)
//   stream.cpp          live reconstruction: projections added one at a time (plan_source.h)
//   corrections.cpp     detector counts to sinograms in one pass (lumatra.h)
//   fft.cpp             the FFT plans, the planner's lock, wisdom (fft_plans.h)
//   memory.cpp          the memory the process can have (memory.h)
//   cores.cpp           the cores the process may run on (cores.h)
//   isa.cpp             the one instruction-set setting of the vector paths (isa.h)
//   filters.cpp, kernels.cpp  the filter and kernel catalogues (catalogues.h)
//   arrays.cpp          the legacy allocators of grid.h
//   fork.cpp            the library across fork() (boundary.h)
// The faces: api.cpp (lumatra.h; option_table.cpp its options and
// option_checks.cpp their checks, handle_registry.h the live plans and
// streams, boundary.h the C boundary of every call), legacy.cpp (grid.h; legacy_face.h, the
// only place that ends the process) and idl_volume.cpp (IDL over lumatra.h).
// Nothing below a face ends the process: every failure comes back as a
// status and a message in a lumatra_error (status.h).
#ifndef LUMATRA_ENGINE_H
#define LUMATRA_ENGINE_H

#include "cores.h"
#include "fft_plans.h"
#include "grid_index.h"
#include "isa.h"
#include "legacy_face.h"
#include "memory.h"
#include "modes.h"
#include "pair.h"
#include "prolate.h"
#include "setup.h"
#include "status.h"
#include "volume.h"
#include "workspace.h"

#endif
