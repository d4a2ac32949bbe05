// lumatra_recon_IDL and lumatra_image_size_IDL called as CALL_EXTERNAL calls
// them, but from C, so that the sanitizer build (where GDL cannot run) sees
// every read and write: each host array is allocated to exactly the count
// passed with it, and a count that does not match must be refused without
// touching the arrays. The slices must be those of lumatra.h.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lumatra.h"

// Drives the two CALL_EXTERNAL entry points through one helper, which turns its fields into the
// vector of 22 pointers. The main function queries the side first, because that value sizes every
// later output array and must be handed back to the reconstruction. It then compares the
// reconstructed slices with those of a plan built through lumatra.h, and afterwards spoils one
// request at a time, expecting an argument error. Failed checks are printed and counted without
// stopping the run, and the count decides the exit status.
extern "C" int32_t lumatra_image_size_IDL(int32_t argc, char *argv[]);
extern "C" int32_t lumatra_recon_IDL(int32_t argc, char *argv[]);

namespace {

int failures = 0;

void check(bool ok, const std::string &what) {
    if (!ok) {
        std::printf("idl_entry_check: FAILED: %s\n", what.c_str());
        failures++;
    }
}

// The host's variables, one heap block each, of exactly their size.
template <typename T>
struct host {
    std::unique_ptr<T[]> p;
    int64_t n;
    // The block has no spare elements: "hann" without its NUL takes 4 bytes, so a search for the
    // terminator that went on to a fifth would leave the allocation and be reported by the
    // sanitizer.
    explicit host(int64_t count, T fill = T()) : p(new T[std::size_t(count)]), n(count) {
        for (int64_t i = 0; i < count; i++) p[i] = fill;
    }
    char *arg() { return reinterpret_cast<char *>(p.get()); }
};

struct call {
    int32_t n_det = 64, n_ang = 90, n_slices = 3, layout = 1, unit = 0, mode = 1, threads = 2;
    double center = 31.5, kernel = 0, sampl = 0;
    std::vector<double> angles{0.0};
    std::string filter = "hann";
    int64_t n_angles = -1, n_filter = -1, n_sino = -1, n_out = -1, n_msg = 256;  // -1: the true count
    int32_t side = 0;
    int32_t status = -7;
    std::string message;
    // The options array of the wrapper instead of the scalars; n_options
    // < 0: all of them, else only the first n_options values (an older
    // wrapper's array).
    bool packed = false;
    int64_t n_options = -1;

    int32_t run(bool query, const std::vector<float> &sino, host<float> &out) {
        host<double> ang(int64_t(angles.size()));
        std::memcpy(ang.p.get(), angles.data(), angles.size() * sizeof(double));
        host<char> fname(int64_t(filter.size()));  // the caller decides on the NUL
        std::memcpy(fname.p.get(), filter.data(), filter.size());
        host<float> s(int64_t(sino.size()));
        std::memcpy(s.p.get(), sino.data(), sino.size() * sizeof(float));
        host<char> msg(n_msg < 1 ? 1 : n_msg, 'x');
        int64_t na = n_angles < 0 ? ang.n : n_angles, nf = n_filter < 0 ? fname.n : n_filter;
        int64_t ns = n_sino < 0 ? s.n : n_sino, no = n_out < 0 ? out.n : n_out, nm = n_msg;
        char *argv[] = {
            reinterpret_cast<char *>(&n_det), reinterpret_cast<char *>(&n_ang),
            reinterpret_cast<char *>(&n_slices), reinterpret_cast<char *>(&layout), ang.arg(),
            reinterpret_cast<char *>(&na), reinterpret_cast<char *>(&unit),
            reinterpret_cast<char *>(&center), reinterpret_cast<char *>(&mode), fname.arg(),
            reinterpret_cast<char *>(&nf), reinterpret_cast<char *>(&kernel),
            reinterpret_cast<char *>(&sampl), reinterpret_cast<char *>(&threads), s.arg(),
            reinterpret_cast<char *>(&ns), out.arg(), reinterpret_cast<char *>(&no),
            reinterpret_cast<char *>(&side), reinterpret_cast<char *>(&status), msg.arg(),
            reinterpret_cast<char *>(&nm)};
        const double all[] = {11, double(n_det), double(n_ang), double(n_slices), double(layout),
                              double(unit), center, double(mode), kernel, sampl, double(threads)};
        const int64_t n_opt = n_options < 0 ? 11 : n_options;
        host<double> opts(n_opt);
        std::memcpy(opts.p.get(), all, std::size_t(n_opt) * sizeof(double));
        opts.p[0] = double(n_opt);
        char *packed_argv[] = {opts.arg(), reinterpret_cast<char *>(&opts.n), argv[4], argv[5],
                               argv[9], argv[10], argv[14], argv[15], argv[16], argv[17],
                               argv[18], argv[19], argv[20], argv[21]};
        const int32_t rc = (query ? lumatra_image_size_IDL : lumatra_recon_IDL)(
            packed ? 14 : 22, packed ? packed_argv : argv);
        message.assign(msg.p.get(), std::size_t(msg.n));
        message = message.substr(0, message.find('\0'));
        return rc;
    }
};

std::vector<float> sinograms(int32_t n_det, int32_t n_ang, int32_t n_slices) {
    std::vector<float> s(std::size_t(n_det) * n_ang * n_slices);
    // The value follows the running index through the whole volume, so slices differ and a swapped
    // or shifted one shows.
    for (std::size_t i = 0; i < s.size(); i++) s[i] = float(std::sin(0.001 * double(i)) + 1.0);
    return s;
}


// Every check in one argument layout: the 22 scalars of older wrappers or
// the options array of today's.
void check_layout(bool packed) {
    const std::string in = packed ? " (options array)" : " (scalars)";
    // The side, then the slices, against lumatra.h on the same input.
    call c;
    c.packed = packed;
    c.filter += '\0';
    const std::vector<float> sino = sinograms(c.n_det, c.n_ang, c.n_slices);
    host<float> none(1);
    check(c.run(true, sino, none) == LUMATRA_OK && c.status == LUMATRA_OK && c.message.empty(),
          "size query" + in + ": " + c.message);
    const int32_t side = c.side;
    host<float> out(int64_t(side) * side * c.n_slices, NAN);
    check(c.run(false, sino, out) == LUMATRA_OK && c.status == LUMATRA_OK,
          "reconstruction: " + c.message);

    lumatra_params p;
    lumatra_params_default(&p);
    p.mode = LUMATRA_MODE_FAITHFUL;
    p.n_det = c.n_det;
    p.n_ang = c.n_ang;
    p.center = c.center;
    std::strcpy(p.filter, "hann");
    lumatra_plan *plan = nullptr;
    lumatra_error err{};
    check(lumatra_plan_create(&p, &plan, &err) == LUMATRA_OK, err.message);
    check(lumatra_plan_image_side(plan) == side, "side differs from lumatra.h's");
    std::vector<float> want(std::size_t(out.n));
    check(lumatra_reconstruct(plan, sino.data(), c.n_slices, want.data(), nullptr, nullptr,
                              &err) == LUMATRA_OK, err.message);
    lumatra_plan_destroy(plan);
    check(std::memcmp(want.data(), out.p.get(), want.size() * sizeof(float)) == 0,
          "slices differ from lumatra.h's" + in);

    // Each count or array made wrong in turn: refused with its message, the
    // output untouched.
    struct bad {
        const char *what, *message;
        void (*spoil)(call &);
    };
    const bad cases[] = {
        {"sinogram count", "the sinograms hold", [](call &k) { k.n_sino = 64 * 90 * 3 + 1; }},
        {"output count", "the output holds", [](call &k) { k.n_out = 1; }},
        {"side", "made for side", [](call &k) { k.side -= 2; }},
        {"angle count", "1 angles given for 90", [](call &k) { k.layout = 0; }},
        {"filter without NUL", "no terminating NUL", [](call &k) { k.filter = "hann"; }},
        {"filter count zero", "no terminating NUL", [](call &k) { k.n_filter = 0; }},
        {"filter too long", "is unknown", [](call &k) { k.filter = std::string(40, 'h') + '\0'; }},
        {"short message", "the", [](call &k) { k.n_sino = 5; k.n_msg = 4; }},
        {"no message room", "", [](call &k) { k.n_sino = 5; k.n_msg = 0; }},
        {"unknown bandwidth", "KERNEL 4.1", [](call &k) { k.kernel = 4.1; }},
        {"no slices", "n_slices must be at least 1", [](call &k) { k.n_slices = 0; }},
    };
    if (packed) {
        // An older wrapper's shorter array: the options it lacks (kernel,
        // sampl, threads) take their defaults, the same slices.
        call older = c;
        older.n_options = 8;
        host<float> o(out.n, NAN);
        check(older.run(false, sino, o) == LUMATRA_OK &&
                  std::memcmp(want.data(), o.p.get(), want.size() * sizeof(float)) == 0,
              "an older wrapper's options array: " + older.message);
        call shorter = c;
        shorter.n_options = 3;
        check(shorter.run(false, sino, o) == LUMATRA_ERR_ARGUMENT &&
                  // (up to as many values as the table has options for IDL)
                  shorter.message.find("holds 3 values; this library reads 4 to ") !=
                      std::string::npos,
              "an options array without the counts: " + shorter.message);
    }
    for (const bad &b : cases) {
        call k;
        k.packed = packed;
        k.filter += '\0';
        k.side = side;
        b.spoil(k);
        host<float> o(int64_t(side) * side * 3, NAN);
        const int32_t rc = k.run(false, sino, o);
        bool untouched = true;
        for (int64_t i = 0; i < o.n; i++) untouched = untouched && std::isnan(o.p[i]);
        check(rc == LUMATRA_ERR_ARGUMENT && k.status == rc, std::string(b.what) + ": status");
        check(k.message.find(b.message) != std::string::npos &&
                  (k.n_msg < 1 || int64_t(k.message.size()) < k.n_msg),
              std::string(b.what) + ": message \"" + k.message + "\"");
        check(untouched, std::string(b.what) + ": the output was written");
        std::printf("idl_entry_check: %s refused%s: %s\n", b.what, in.c_str(),
                    k.message.c_str());
    }
}

}  // namespace

int main() {
    check_layout(false);
    check_layout(true);

    // Another argument count: nothing is written, not even the status.
    int32_t status = -7;
    char *argv[21] = {};
    for (char *&a : argv) a = reinterpret_cast<char *>(&status);
    check(lumatra_recon_IDL(21, argv) == LUMATRA_ERR_ARGUMENT && status == -7, "21 arguments");

    if (failures) return 1;
    std::printf("idl_entry_check: passed\n");
    return 0;
}
