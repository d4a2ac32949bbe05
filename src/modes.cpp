// The table of the engine's modes (modes.h).
#include "modes.h"

#include "lumatra.h"

namespace lumatra {

namespace {

// Adapts derive_native, which takes an extra bool, to the signature of the table's `derive`
// pointer.
const char *derive_faithful(const engine_request &rq, grid_geometry *g, char *msg,
                            std::size_t len) {
    return derive_native(rq, true, g, msg, len);
}

// Indexed by LUMATRA_MODE_*.
const mode_stages kModes[] = {
    {"accurate", derive_accurate, tables_accurate, recon_grid_accurate, true},
    {"faithful", derive_faithful, tables_faithful, recon_grid, false},
};
// A renumbered mode stops the build here; the order of the rows themselves is not tested, so move
// a row only together with its number.
static_assert(LUMATRA_MODE_ACCURATE == 0 && LUMATRA_MODE_FAITHFUL == 1,
              "the table is indexed by the mode's number");

}  // namespace

const mode_stages *stages_of(int32_t mode) {
    // The bound follows the table's size: with two rows, 0 and 1 give a row, -1 and 2 give null.
    return mode >= 0 && mode < int32_t(sizeof kModes / sizeof kModes[0]) ? &kModes[mode] : nullptr;
}

const char *derive_geometry(const engine_request &rq, grid_geometry *g, char *msg,
                            std::size_t len) {
    const mode_stages *mode = stages_of(rq.mode);
    // An unknown mode returns before `g` is touched.
    if (!mode) return set_up_message(msg, len, "mode %d is unknown.\n", rq.mode);
    return mode->derive(rq, g, msg, len);
}

// The row is looked up afresh from rq.mode, so `rq` must hold the mode that `g` was derived with.
const char *build_tables(const engine_request &rq, const grid_geometry &g, recon_tables *t,
                         char *msg, std::size_t len) {
    const mode_stages *mode = stages_of(rq.mode);
    if (!mode) return set_up_message(msg, len, "mode %d is unknown.\n", rq.mode);
    return mode->tables(rq, g, t, msg, len);
}

}  // namespace lumatra
