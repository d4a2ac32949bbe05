// lumatra-demo: projects two ellipse phantoms, reconstructs both slices in
// one call through the shared object's C interface, writes them as 8-bit PNG
// and 32-bit float TIFF, and reports the geometry, the timings and the error
// against the phantoms.
#include <png.h>
#include <tiffio.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "grid.h"
#include "lumatra.h"
#include "phantom.h"

namespace {

namespace ph = lumatra::phantom;
using clock_type = std::chrono::steady_clock;

constexpr int32_t kDetectors = 400;
constexpr int32_t kAngles = 720;
// Used only for the sinograms that get reconstructed; the exact line integrals near the end take
// one point per element instead.
constexpr int32_t kDetectorPoints = 4;  // averaging detector: points per element
constexpr int32_t kRasterPoints = 4;    // per pixel side

// One row of the report and its file names. The window touches the PNG alone, since the TIFF gets
// the densities unscaled, and write_png divides by hi - lo, so the two must differ.
struct slice_spec {
    const char *name;  // file stem
    const char *title;
    float lo, hi;      // display window of the PNG
    const char *why;
};

// Indexed in step with phantoms, sino, slice and accurate in main, so a change of order here must
// be made in phantoms too.
const slice_spec kSlices[2] = {
    {"shepp_logan", "modified Shepp-Logan", 0.0f, 0.5f,
     "soft tissue 0.1-0.3 spread over the grey levels, skull saturated"},
    {"asymmetric", "asymmetric phantom", 0.0f, 1.5f, "the full density range"},
};

// The steady clock never steps back, so a change of the system time during a run cannot spoil a
// timing.
double seconds_since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

void usage(FILE *f) {
    std::fprintf(f,
                 "usage: lumatra-demo [OUTPUT_DIR]\n"
                 "\n"
                 "Projects the modified Shepp-Logan phantom and an asymmetric phantom\n"
                 "(%d detector elements, %d angles over 180 degrees), reconstructs both\n"
                 "slices in one call and writes NAME.png (8 bit, windowed) and NAME.tif\n"
                 "(32-bit float densities) into OUTPUT_DIR (default out/, created if\n"
                 "missing). Prints the geometry, the timings and the RMSE against the\n"
                 "phantoms inside the reconstruction circle.\n",
                 kDetectors, kAngles);
}

// Maps [lo, hi] linearly onto grey 0 to 255 and writes n rows of n pixels, reached through row
// pointers. Returns false if the file cannot be opened, libpng reports an error or the closing
// flush fails.
bool write_png(const std::string &path, float **img, int32_t n, float lo, float hi) {
    // The row lives across the error jump, so the jump skips no destructor.
    std::vector<png_byte> row(static_cast<std::size_t>(n));
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // setjmp returns 0 on the first pass; a later libpng error jumps back here with a nonzero
    // value, so this one branch cleans up for every failure from here on. The null tests come
    // first because png_jmpbuf needs a valid png. None of png, info and f is assigned between
    // setjmp and such a jump, so their values still hold after it.
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, png_uint_32(n), png_uint_32(n), 8, PNG_COLOR_TYPE_GRAY,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int32_t j = 0; j < n; j++) {
        for (int32_t k = 0; k < n; k++) {
            // With the window [0, 0.5] a density of 0.2 gives 0.4 and so grey 102, while 1.0 gives
            // 2.0 and is clamped to 255. The clamp must precede the cast, as a png_byte would
            // wrap. A NaN comes out black, because fmax returns its other argument.
            const double v = (double(img[j][k]) - lo) / (double(hi) - lo);
            row[std::size_t(k)] = png_byte(std::lround(255.0 * std::fmin(std::fmax(v, 0.0), 1.0)));
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // The last bytes may still sit in the stdio buffer, so a full disk can show up only here.
    return std::fclose(f) == 0;
}

// Stores the rows as 32-bit floats without window or clamp, so the file keeps values the PNG
// saturates.
bool write_tiff(const std::string &path, float **img, int32_t n) {
    TIFF *t = TIFFOpen(path.c_str(), "w");
    if (!t) return false;
    // TIFFSetField is variadic and converts nothing, so each value is cast to the type its tag
    // expects.
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(n));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(n));
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(1));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(32));
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, uint16_t(SAMPLEFORMAT_IEEEFP));
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_MINISBLACK));
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG));
    TIFFSetField(t, TIFFTAG_ORIENTATION, uint16_t(ORIENTATION_TOPLEFT));
    // Has to follow the width, sample count and bit depth, because libtiff works out the default
    // rows per strip from the bytes in a scanline.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
    bool ok = true;
    // Rows go out from the top down, and the first failed one ends the loop, leaving ok false.
    for (int32_t j = 0; j < n && ok; j++) ok = TIFFWriteScanline(t, img[j], uint32_t(j), 0) == 1;
    TIFFClose(t);
    return ok;
}

// RMSE and mean error of a slice against its raster over the reconstruction
// circle (pixels no farther than M0/2 from the centre pixel).
void error_in_circle(float **t, float **ref, int32_t M0, double *rmse, double *mean) {
    // Also the pixel the rotation axis falls on. For M0 = 4, c is 2: pixel (0, 2) has squared
    // distance 4 and counts, the corner (0, 0) has 8 and is skipped.
    const int32_t c = M0 / 2;
    double se = 0.0, s = 0.0;
    long n = 0;
    for (int32_t j = 0; j < M0; j++)
        for (int32_t k = 0; k < M0; k++) {
            if ((j - c) * (j - c) + (k - c) * (k - c) > c * c) continue;
            // Slice minus phantom, so a positive mean error says the slice reads too dense.
            // Summing in double keeps the many small terms from being lost.
            const double d = double(t[j][k]) - ref[j][k];
            se += d * d;
            s += d;
            n++;
        }
    *rmse = std::sqrt(se / double(n));
    *mean = s / double(n);
}

}  // namespace

// The sinograms are made once and feed both the recon_init engine and the lumatra.h plan, so they
// live until the end. A failure in set-up or reconstruction returns 1 at once, whereas a file that
// cannot be written only sets status, and the remaining slices are still handled.
int main(int argc, char **argv) {
    std::string outdir = "out";
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            usage(stdout);
            return 0;
        }
        // Refuses unknown options and a second argument; one directory name is all that is
        // accepted.
        if (argv[i][0] == '-' || i > 1) {
            usage(stderr);
            return 1;
        }
        outdir = argv[i];
    }
    std::error_code ec;
    // This overload reports through ec instead of throwing, and a directory that already exists is
    // no error.
    std::filesystem::create_directories(outdir, ec);
    if (ec) {
        std::fprintf(stderr, "lumatra-demo: cannot create %s: %s\n", outdir.c_str(),
                     ec.message().c_str());
        return 1;
    }

    sg_struct sg;
    grid_struct gp;
    // Both structs are cleared before any field is set, so whatever is not assigned below reaches
    // recon_init as zero.
    std::memset(&sg, 0, sizeof sg);
    std::memset(&gp, 0, sizeof gp);
    sg.n_ang = kAngles;
    sg.n_det = kDetectors;
    sg.geom = 1;
    sg.center = 0.5f * kDetectors;
    get_pswf(6.0f, &gp.pswf);
    char filter_name[16] = "shlo";
    gp.filter = get_filter(filter_name);
    // Kept apart from gp.sampl because recon_init gets gp by pointer: the report prints gp.sampl
    // as it stands afterwards beside this value, and the accurate plan starts from this value
    // again.
    const float sampl_requested = 1.25f;
    gp.sampl = sampl_requested;
    gp.R = 1.0f;
    gp.MaxPixSiz = 1.0f;
    gp.ltbl = 2048;
    // The + 1 copies the terminating zero as well. The name comes from the buffer given to
    // get_filter, so the two agree.
    std::memcpy(gp.fname, filter_name, std::strlen(filter_name) + 1);

    // The phantoms fill 90% of the detector's width.
    const double radius = 0.45 * kDetectors;
    // The radius is 180 elements, against 200 from the axis to the detector's edge.
    const ph::phantom_t phantoms[2] = {ph::shepp_logan(radius), ph::asymmetric(radius)};

    auto t0 = clock_type::now();
    float **sino[2];
    for (int i = 0; i < 2; i++) {
        sino[i] = malloc_matrix_f(kAngles, kDetectors);
        if (!sino[i]) return 1;
        ph::sinogram(phantoms[i], ph::equal_angles(kAngles, 180.0), kDetectors, sg.center,
                     kDetectorPoints, sino[i]);
    }
    const double t_sino = seconds_since(t0);

    int32_t M0 = 0;
    t0 = clock_type::now();
    // Sets M0, so it must run before the slices are allocated and before the grid is derived from
    // M0, gp.X0 and gp.Y0.
    recon_init(&gp, &sg, &M0);
    const double t_init = seconds_since(t0);

    float **slice[2] = {malloc_matrix_f(M0, M0), malloc_matrix_f(M0, M0)};
    if (!slice[0] || !slice[1]) return 1;
    t0 = clock_type::now();
    do_recon(sino[0], sino[1], &slice[0], &slice[1]);
    const double t_first = seconds_since(t0);
    // The FFT plans are measured on the first call; a second call shows the
    // cost of a reconstruction on its own.
    t0 = clock_type::now();
    // Writes over the first call's slices; the errors and files below come from this result.
    do_recon(sino[0], sino[1], &slice[0], &slice[1]);
    const double t_again = seconds_since(t0);
    recon_free();

    // Rounded because sampl is a float and the product can land just beside the whole number: 1.25
    // and a side of 400 would give 500.
    const int32_t M = int32_t(std::lround(double(gp.sampl) * M0));
    // The phantoms are rasterised on the engine's own pixels, so error_in_circle can subtract
    // pixel by pixel. The accurate mode's slices are measured on this same grid further down.
    const ph::slice_grid grid = ph::engine_grid(kDetectors, gp.R, M0, gp.X0, gp.Y0);
    std::printf("\nGeometry\n");
    std::printf("  detector elements n_det  %d (padded to %d)\n", kDetectors,
                ph::padded_length(kDetectors));
    std::printf("  angles n_ang             %d over 180 degrees (geom 1)\n", kAngles);
    std::printf("  rotation axis            element %.2f -> pixel (%d, %d)\n", double(sg.center),
                M0 / 2, M0 / 2);
    std::printf("  Fourier grid M           %d x %d\n", M, M);
    std::printf("  image side M0            %d\n", M0);
    std::printf("  oversampling             %.6f (requested %.2f)\n", double(gp.sampl),
                double(sampl_requested));
    std::printf("  pixel size               %.6f detector elements (R*n_det/M0)\n", grid.pixel);
    std::printf("  kernel C, table          %.1f, %d intervals; filter %s\n",
                double(gp.pswf->C), gp.ltbl, filter_name);
    std::printf("  phantom radius           %.1f detector elements, detector averaged over "
                "%d points per element\n",
                radius, kDetectorPoints);
    std::printf("\nTimes\n");
    std::printf("  sinograms (phantoms)     %.3f s\n", t_sino);
    std::printf("  set-up (recon_init)      %.3f s\n", t_init);
    std::printf("  reconstruction, 1st call %.3f s (includes FFT planning)\n", t_first);
    std::printf("  reconstruction, 2nd call %.3f s\n", t_again);

    std::printf("\nSlices (error against the phantom rasterised %dx%d per pixel, inside the "
                "reconstruction circle)\n",
                kRasterPoints, kRasterPoints);
    int status = 0;
    for (int i = 0; i < 2; i++) {
        float **ref = malloc_matrix_f(M0, M0);
        if (!ref) return 1;
        ph::rasterise(phantoms[i], grid, kRasterPoints, ref);
        double rmse = 0.0, mean = 0.0;
        error_in_circle(slice[i], ref, M0, &rmse, &mean);
        rel_sgram(ref);
        const slice_spec &s = kSlices[i];
        const std::string png = outdir + "/" + s.name + ".png";
        const std::string tif = outdir + "/" + s.name + ".tif";
        // Two separate results, so the TIFF is still tried when the PNG fails. The message below
        // names the PNG if that failed, otherwise the TIFF.
        const bool ok_png = write_png(png, slice[i], M0, s.lo, s.hi);
        const bool ok_tif = write_tiff(tif, slice[i], M0);
        std::printf("  %-22s RMSE %.4f, mean error %+.4f\n", s.title, rmse, mean);
        std::printf("    %s  (window [%.2f, %.2f]: %s)\n", png.c_str(), double(s.lo),
                    double(s.hi), s.why);
        std::printf("    %s  (32-bit float densities)\n", tif.c_str());
        if (!ok_png || !ok_tif) {
            std::fprintf(stderr, "lumatra-demo: cannot write %s\n",
                         (ok_png ? tif : png).c_str());
            status = 1;
        }
    }

    // The same sinograms through lumatra.h's accurate mode, on the same grid
    // (the native one), so the two are compared pixel for pixel.
    lumatra_params p;
    lumatra_params_default(&p);
    p.n_ang = kAngles;
    p.n_det = kDetectors;
    p.center = sg.center;
    p.image_grid = LUMATRA_GRID_NATIVE;
    p.sampl = sampl_requested;  // the same image side and pixel as the slices above
    lumatra_plan *plan = nullptr;
    // Left unset, as its message is read only after a call has failed.
    lumatra_error err;
    t0 = clock_type::now();
    if (lumatra_plan_create(&p, &plan, &err) != LUMATRA_OK) {
        std::fprintf(stderr, "lumatra-demo: %s\n", err.message);
        return 1;
    }
    const double t_plan = seconds_since(t0);
    const int32_t side = lumatra_plan_image_side(plan);
    // The raster grid above was built for M0, so with another side the comparison would pair up
    // different places in the phantom.
    if (side != M0) {
        std::fprintf(stderr, "lumatra-demo: the accurate mode's native grid has side %d, not %d\n",
                     side, M0);
        return 1;
    }
    float **accurate[2] = {malloc_matrix_f(side, side), malloc_matrix_f(side, side)};
    if (!accurate[0] || !accurate[1]) return 1;
    // The first call allocates and first touches the workers' arrays; the
    // second shows a reconstruction on its own.
    int32_t rc = lumatra_reconstruct_pair(plan, sino[0], sino[1], accurate[0], accurate[1], &err);
    t0 = clock_type::now();
    // Runs, and is timed, only if the first call succeeded; the time is printed only once rc has
    // been checked.
    if (rc == LUMATRA_OK)
        rc = lumatra_reconstruct_pair(plan, sino[0], sino[1], accurate[0], accurate[1], &err);
    const double t_accurate = seconds_since(t0);
    // Comes before the check of rc, so the plan is released on both outcomes.
    lumatra_plan_destroy(plan);
    if (rc != LUMATRA_OK) {
        std::fprintf(stderr, "lumatra-demo: %s\n", err.message);
        return 1;
    }
    std::printf("\nThe same through lumatra.h, accurate mode (padded linear filtering, zero "
                "frequency kept;\nthe same %d x %d grid; plan %.3f s, a pair %.3f s on every "
                "core after the first)\n",
                side, side, t_plan, t_accurate);
    for (int i = 0; i < 2; i++) {
        float **ref = malloc_matrix_f(side, side);
        if (!ref) return 1;
        ph::rasterise(phantoms[i], grid, kRasterPoints, ref);
        double rmse = 0.0, mean = 0.0;
        error_in_circle(accurate[i], ref, side, &rmse, &mean);
        rel_sgram(ref);
        const slice_spec &s = kSlices[i];
        const std::string png = outdir + "/" + s.name + "_accurate.png";
        const std::string tif = outdir + "/" + s.name + "_accurate.tif";
        // Here a failed PNG skips the TIFF, because && stops at the first false.
        const bool ok = write_png(png, accurate[i], side, s.lo, s.hi) &&
                        write_tiff(tif, accurate[i], side);
        std::printf("  %-22s RMSE %.4f, mean error %+.4f\n", s.title, rmse, mean);
        std::printf("    %s, %s\n", png.c_str(), tif.c_str());
        if (!ok) {
            std::fprintf(stderr, "lumatra-demo: cannot write %s\n", png.c_str());
            status = 1;
        }
        rel_sgram(accurate[i]);
    }
    // The phantoms' sinograms as lumatra.h's projector gives them from the
    // rasters (conventional grid, pixel one element), against the exact
    // line integrals, which stay the reference: what a raster loses at the
    // edges is what separates the two.
    lumatra_params_default(&p);
    // The defaults were loaded afresh just above, so the native grid and sampl of the previous
    // plan do not carry over.
    p.n_ang = kAngles;
    p.n_det = kDetectors;
    p.center = sg.center;
    p.planning = LUMATRA_PLAN_ESTIMATE;
    if (lumatra_plan_create(&p, &plan, &err) != LUMATRA_OK) {
        std::fprintf(stderr, "lumatra-demo: %s\n", err.message);
        return 1;
    }
    std::printf("\nThe phantoms' rasters projected through lumatra.h (lumatra_project), "
                "against their exact line integrals\n");
    std::vector<double> conventional;  // the phantom module's angles, a quarter turn on
    // An angle of 0 becomes 90 and 45 becomes 135. Only the exact sinogram compared with
    // lumatra_project uses these; the reconstructions took the unturned angles.
    for (double a : ph::equal_angles(kAngles, 180.0)) conventional.push_back(a + 90.0);
    // Skipped altogether if writing a file failed earlier.
    for (int i = 0; i < 2 && status == 0; i++) {
        const std::vector<float> raster =
            ph::raster_conventional(phantoms[i], kDetectors, kRasterPoints);
        std::vector<float> exact(std::size_t(kAngles) * kDetectors), projected(exact.size());
        std::vector<float *> srows;
        // ph::sinogram wants row pointers while lumatra_project fills one flat array, so these
        // point into exact: row 2 starts at value 800. Resizing exact after this would leave them
        // dangling.
        for (int32_t n = 0; n < kAngles; n++) srows.push_back(&exact[std::size_t(n) * kDetectors]);
        ph::sinogram(phantoms[i], conventional, kDetectors, sg.center, 1, srows.data());
        t0 = clock_type::now();
        if (lumatra_project(plan, raster.data(), 1, projected.data(), &err) != LUMATRA_OK) {
            std::fprintf(stderr, "lumatra-demo: %s\n", err.message);
            status = 1;
            // Leaves by break, not return, so the plan and the matrices below are still released.
            break;
        }
        const double t_project = seconds_since(t0);
        double se = 0.0, peak = 0.0;
        for (std::size_t k = 0; k < exact.size(); k++) {
            // Both arrays are laid out angle by angle, which lets a single index walk them
            // together.
            se += double(projected[k] - exact[k]) * double(projected[k] - exact[k]);
            peak = std::fmax(peak, std::fabs(double(exact[k])));
        }
        // Dividing by the peak makes the two phantoms comparable: an RMS difference of 0.5 against
        // a largest integral of 100 prints as 0.50%.
        std::printf("  %-22s RMS difference %.2f%% of the largest line integral (%.3f s)\n",
                    kSlices[i].title, 100.0 * std::sqrt(se / double(exact.size())) / peak,
                    t_project);
    }
    lumatra_plan_destroy(plan);
    for (int i = 0; i < 2; i++) {
        rel_sgram(sino[i]);
        rel_sgram(slice[i]);
    }
    return status;
}
