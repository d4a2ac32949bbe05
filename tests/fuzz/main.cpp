// lumatra-fuzz: runs generated cases against the library, each in its own
// process with CPU, wall-clock and memory limits, and classifies how each
// one ended.
//
//   lumatra-fuzz --seeds 1,2,3 --cases 300 [--seconds 60] [--jobs 2]
//   lumatra-fuzz --seed S --case I            replays one case, says what it does
//   lumatra-fuzz --seed S --case I --direct   the same in this process (for a debugger)
//
// A case process is this binary again in its run-one mode; it reports what
// it does on a descriptor of its own, so that standard error holds nothing
// but what the library (or a sanitizer) printed there.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fuzz.h"

#if defined(__SANITIZE_ADDRESS__)
#define FUZZ_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FUZZ_ASAN 1
#endif
#endif
#ifndef FUZZ_ASAN
// GCC announces the address sanitizer with a macro and Clang through __has_feature. Both end here
// as a constant that is 1 or 0, so later code can use it in ordinary expressions such as the
// defaults in Options.
#define FUZZ_ASAN 0
#endif

namespace fuzz {
namespace {

// Set by harness_exit() just before std::exit(). It is how on_exit_hook() tells a planned end from
// an exit() made elsewhere in the process.
bool g_harness_exiting = false;
int g_report_fd = -1;

// Runs at exit(): if the harness did not call it, the library did.
void on_exit_hook() {
    if (g_harness_exiting || g_report_fd < 0) return;
    // classify() compares whole report lines, so this text must stay in step with the
    // "library-exit" it looks for. The newline ends the line, and sizeof minus one leaves the
    // terminating NUL out of the report.
    static const char line[] = "flag library-exit\n";
    if (::write(g_report_fd, line, sizeof line - 1) < 0) {
    }
}

// The defaults matter beyond parsing: replay_command() compares the limits in force with a fresh
// Options and spells out the ones that differ. If neither cases nor seconds is given, run_main()
// settles on 200 cases per seed.
struct Options {
    std::vector<uint64_t> seeds;
    long long cases = -1;  // per seed; -1 with a time budget = unbounded
    long long first = 0;
    double seconds = 0;    // 0 = no budget
    int jobs = 0;
    // Serves as two limits: run() kills a case after this much wall-clock time, and spawn() rounds
    // it up to whole seconds for the CPU limit.
    double timeout = FUZZ_ASAN ? 30 : 15;
    long memory_mb = FUZZ_ASAN ? 3072 : 2048;
    double plan_seconds = 0.02;
    std::string family;  // prefix filter
    bool quiet = false;
    bool direct = false;
    bool replay = false;
    long long replay_case = -1;
};

// --help also comes through here, so it too prints to standard error and ends with status 64.
[[noreturn]] void usage(const char *why) {
    std::fprintf(stderr,
                 "lumatra-fuzz: %s\n"
                 "usage: lumatra-fuzz [--seed S | --seeds S1,S2,..] [--cases N] [--first I]\n"
                 "                    [--seconds T | --minutes M] [--jobs J] [--timeout SEC]\n"
                 "                    [--memory-mb MB] [--family PREFIX] [--quiet]\n"
                 "       lumatra-fuzz --seed S --case I [--direct]\n",
                 why);
    std::exit(64);
}

std::string self_path() {
    char b[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", b, sizeof b - 1);
    if (n <= 0) return "lumatra-fuzz";
    // readlink() does not terminate what it writes; the size passed to it leaves one byte free for
    // this NUL.
    b[n] = '\0';
    return b;
}

// ---- the case process ----

int run_case(uint64_t seed, uint64_t index, int report_fd, const std::string &scratch,
             long memory_mb) {
    Report rep(report_fd);
    const Family &f = families()[family_of(index)];
    rep.set("family", f.name);
    rep.set("seed", (long long)seed);
    rep.set("index", (long long)index);
    // A family without a function still ends with kExitOk. classify() looks at the same pointer
    // and records the case as skipped, not ok.
    if (!f.fn) {
        rep.describe();
        rep.note("this build has no %s family", f.name);
        return kExitOk;
    }
    // The last value is the memory limit in bytes, given in the sanitizer build only: 3072 MB
    // shifted by 20 bits is 3221225472. The plain build passes 0, as the address-space limit set
    // in spawn() applies there.
    Context c{Rng(seed, index), rep, scratch, FUZZ_ASAN ? int64_t(memory_mb) << 20 : 0};
    return f.fn(c);
}

// Limits are set by the parent between fork and exec; this is only FFTW.
[[noreturn]] void run_one_main(uint64_t seed, uint64_t index, int fd, const std::string &scratch,
                               double plan_seconds, long memory_mb) {
    // Set before the hook is registered, because the hook does nothing while the descriptor is
    // negative.
    g_report_fd = fd;
    std::atexit(on_exit_hook);
    // Measured planning of a 2048 grid takes seconds; bounded, it still
    // measures, and a case stays a matter of milliseconds.
    fftwf_set_timelimit(plan_seconds);
    // If control comes back from here, the case ran to its end and harness_exit() silences the
    // hook. If something inside calls exit(), the hook runs with the flag still false and writes
    // its line to the report.
    const int rc = run_case(seed, index, fd, scratch, memory_mb);
    harness_exit(rc);
}

// ---- the runner ----

struct Outcome {
    uint64_t seed = 0, index = 0;
    std::string family;
    std::string cls;   // ok, rejected, fault, skipped
    // One kind of rejection sets this too, the sanitizer's allocation limit. print_table() counts
    // a rejected outcome with a non-empty kind as exactly that, so another kind of rejection must
    // leave it empty or the count goes wrong.
    std::string kind;  // for faults
    bool setup_only = false;
    double seconds = 0;
    std::vector<std::string> report;
    std::string out, err;
};

// A case process that has been started and not yet reaped. Its slot stays taken for as long as it
// is in the list.
struct Running {
    pid_t pid = -1;
    uint64_t seed = 0, index = 0;
    std::chrono::steady_clock::time_point start;
    // Set once SIGKILL has been sent. It keeps run() from sending it again, and lets classify()
    // say "timeout" where the wait status would show just a signal.
    bool killed = false;
    int slot = 0;
};

// Gives an empty string if the file cannot be opened, so a case that left no output and one that
// never got as far as creating the file look the same to the caller.
std::string read_file(const std::string &path, std::size_t cap = 65536) {
    std::string s;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return s;
    char b[4096];
    std::size_t n;
    while ((n = std::fread(b, 1, sizeof b, f)) > 0 && s.size() < cap) s.append(b, n);
    std::fclose(f);
    // Reading goes by blocks of 4096 bytes and may pass the cap: with a cap of 5000, two full
    // blocks give 8192 bytes, which are cut back here.
    if (s.size() > cap) s.resize(cap);
    return s;
}

// Splits at newlines without keeping them. A final newline adds no empty entry, but empty lines
// inside are kept: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines(const std::string &s) {
    std::vector<std::string> v;
    std::size_t a = 0;
    while (a < s.size()) {
        std::size_t b = s.find('\n', a);
        if (b == std::string::npos) b = s.size();
        v.push_back(s.substr(a, b - a));
        a = b + 1;
    }
    return v;
}

bool has_text(const std::string &s) {
    // The cast is needed because isspace() is undefined for negative values, which bytes above 127
    // have where char is signed.
    return std::any_of(s.begin(), s.end(), [](char ch) { return !std::isspace((unsigned char)ch); });
}

// Errors are ignored, so a path that does not exist is fine; spawn() relies on that the first time
// a slot is used.
void remove_tree(const std::string &path) {
    DIR *d = ::opendir(path.c_str());
    if (d) {
        while (dirent *e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n == "." || n == "..") continue;
            const std::string p = path + "/" + n;
            struct stat st;
            // lstat() and not stat(): a symbolic link to a directory is then unlinked itself, and
            // the directory it points to is left alone.
            if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                remove_tree(p);
            else
                ::unlink(p.c_str());
        }
        ::closedir(d);
    }
    ::rmdir(path.c_str());
}

// Starts case processes, waits for them and judges them. Each job slot has its own directory below
// root_, holding the files out, err and rep and a scratch directory, and these are used again by
// the next case in that slot.
class Runner {
public:
    Runner(const Options &o, std::string root) : o_(o), root_(std::move(root)), exe_(self_path()) {}

    // Returns the process id to the parent, or -1 if fork() failed. The scratch directory is
    // emptied first so that a case cannot depend on what the previous one in the slot left there,
    // which would make it fail to replay.
    pid_t spawn(uint64_t seed, uint64_t index, int slot) {
        const std::string dir = slot_dir(slot);
        remove_tree(dir + "/scratch");
        ::mkdir(dir.c_str(), 0700);
        ::mkdir((dir + "/scratch").c_str(), 0700);
        const std::string s_seed = std::to_string(seed), s_index = std::to_string(index),
                          s_plan = std::to_string(o_.plan_seconds), scratch = dir + "/scratch",
                          s_memory = std::to_string(o_.memory_mb);
        const pid_t pid = ::fork();
        if (pid != 0) return pid;
        // The child: outputs to files, limits, then this binary in run-one mode.
        auto redirect = [&](const std::string &p, int fd) {
            // O_TRUNC drops the output of the slot's previous case, which would otherwise show
            // through behind a shorter new one.
            const int f = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // _exit() and not exit(): the child holds a copy of the parent's stdio buffers and
            // must not flush them a second time.
            if (f < 0) ::_exit(kExitHarness);
            // open() may hand back the wanted number itself; closing it then would throw away the
            // descriptor just set up.
            if (f != fd) {
                if (::dup2(f, fd) < 0) ::_exit(kExitHarness);
                ::close(f);
            }
        };
        redirect(dir + "/out", 1);
        redirect(dir + "/err", 2);
        // The number 3 is a contract with run_main(), which passes it to run_one_main() as the
        // report descriptor.
        redirect(dir + "/rep", 3);
        const int fd_in = ::open("/dev/null", O_RDONLY);
        if (fd_in >= 0) ::dup2(fd_in, 0);
        // Closes the spare /dev/null descriptor and what else was inherited in this range, leaving
        // the case with 0 to 3.
        for (int fd = 4; fd < 256; fd++) ::close(fd);
        struct rlimit core = {0, 0};
        ::setrlimit(RLIMIT_CORE, &core);
        // Rounds up to whole seconds, as the limit takes no fractions: 0.5 becomes 1 and 15 stays
        // 15.
        const rlim_t cpu = rlim_t(o_.timeout + 0.999);
        // At the soft limit the kernel sends SIGXCPU, which classify() reads as a timeout. The
        // hard limit two seconds later ends a process that survives that signal.
        struct rlimit cpu_lim = {cpu, cpu + 2};
        ::setrlimit(RLIMIT_CPU, &cpu_lim);
        // The sanitizer reserves terabytes of shadow, so an address-space limit
        // cannot work there; its allocator limits (set in the environment)
        // take that role.
        if (!FUZZ_ASAN && o_.memory_mb > 0) {
            const rlim_t as = rlim_t(o_.memory_mb) * 1048576;
            struct rlimit as_lim = {as, as};
            ::setrlimit(RLIMIT_AS, &as_lim);
        }
        // The child gets its settings through these arguments, so an option that changes how a
        // case runs has to be passed on here as well as parsed in run_main(). If execv() fails,
        // the child ends with kExitHarness and an empty report, which classify() names "could not
        // start".
        const char *argv[] = {exe_.c_str(), "--run-one", s_seed.c_str(), s_index.c_str(), "--scratch",
                              scratch.c_str(), "--plan-seconds", s_plan.c_str(), "--memory-mb",
                              s_memory.c_str(), nullptr};
        ::execv(exe_.c_str(), const_cast<char *const *>(argv));
        ::_exit(kExitHarness);
    }

    // Has to run before the slot is freed, since the next spawn() in that slot truncates the files
    // read here.
    Outcome collect(const Running &r, int status) {
        Outcome o;
        o.seed = r.seed;
        o.index = r.index;
        o.family = families()[family_of(r.index)].name;
        o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - r.start).count();
        const std::string dir = slot_dir(r.slot);
        o.out = read_file(dir + "/out");
        o.err = read_file(dir + "/err");
        o.report = lines(read_file(dir + "/rep"));
        classify(o, status, r.killed);
        return o;
    }

    // How a case ended. Only two endings are acceptable: success with finite
    // slices, and a refusal with a message.
    void classify(Outcome &o, int status, bool killed) const {
        // Compares whole lines, so a flag with anything after its name does not count.
        auto flagged = [&](const char *f) {
            const std::string want = std::string("flag ") + f;
            return std::find(o.report.begin(), o.report.end(), want) != o.report.end();
        };
        o.setup_only = flagged("setup-only");
        const bool api = o.family.rfind("api.", 0) == 0;
        const bool sanitizer = o.err.find("ERROR: AddressSanitizer") != std::string::npos ||
                               o.err.find("ERROR: LeakSanitizer") != std::string::npos ||
                               o.err.find("runtime error:") != std::string::npos ||
                               o.err.find("UndefinedBehaviorSanitizer") != std::string::npos;
        auto fault = [&](const std::string &k) {
            o.cls = "fault";
            o.kind = k;
        };
        // The value -1 stands for an end by signal and equals no real exit status, so the tests on
        // code below do not match by chance.
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // The tests from here on go from the more specific cause to the more general, and the
        // first that applies decides. This one must precede the signal test below, or a killed
        // case would be listed as a signal.
        if (killed || (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU)) return fault("timeout");
        // The sanitizer ends the process where a failing operator new would
        // throw std::bad_alloc, so an allocation above its limit is the
        // sanitizer build's form of a refusal for want of memory; the plain
        // build runs the same case and sees whether the library handles it.
        const bool sanitizer_oom =
            o.err.find("ERROR: AddressSanitizer: allocator is out of memory") != std::string::npos ||
            o.err.find("ERROR: AddressSanitizer: requested allocation size") != std::string::npos ||
            o.err.find("allocation-size-too-big") != std::string::npos;
        // Both texts are needed. A plain malloc() above the limit answers null, and a crash that
        // follows from it is still a fault. The test stands before the general sanitizer one,
        // which would also match these messages.
        if (sanitizer_oom && o.err.find("operator new") != std::string::npos) {
            o.cls = "rejected";
            o.kind = "sanitizer allocation limit";
            return;
        }
        // 66 and 67 are the exit codes that set_child_environment() gives the two sanitizers; they
        // must be changed together.
        if (sanitizer || code == 66 || code == 67) return fault("sanitizer");
        if (WIFSIGNALED(status)) return fault(std::string("signal ") + strsignal(WTERMSIG(status)));
        if (code == kExitHarness && o.report.empty()) return fault("could not start");
        // A call of exit() from below the harness is tolerated in one form: outside the "api."
        // families and with the status for a refusal. That form goes on to the switch, where it
        // still needs a message on standard error.
        if (flagged("library-exit") && (api || code != kExitLibraryRejected))
            return fault("library called exit(" + std::to_string(code) + ")");
        switch (code) {
        case kExitOk:
            if (flagged("expect-stderr") && !has_text(o.err)) return fault("null without a message");
            if (flagged("quiet") && (has_text(o.out) || has_text(o.err))) return fault("printed");
            // run_case() returns kExitOk for a family without a function too, so the pointer
            // decides between the two classes.
            o.cls = families()[family_of(o.index)].fn ? "ok" : "skipped";
            return;
        case kExitLibraryRejected:
            if (!has_text(o.err)) return fault("status 2 without a message");
            if (flagged("must-accept")) return fault("refused valid input");
            o.cls = "rejected";
            return;
        case kExitApiRejected:
            if (!api) return fault("exit status 10");
            if (flagged("quiet") && (has_text(o.out) || has_text(o.err))) return fault("printed");
            o.cls = "rejected";
            return;
        case kExitApiNoMessage: return fault("error without a message");
        case kExitNonFinite: return fault("non-finite slices");
        case kExitProperty: return fault("property");
        case kExitHarness: return fault("harness");
        case kExitAccepted: return fault("accepted bad input");
        case kExitCorrupt: return fault("caller memory changed");
        case kExitLibraryExit: return fault("library called exit");
        default: return fault("exit status " + std::to_string(code));
        }
    }

    std::string replay_command(uint64_t seed, uint64_t index) const {
        std::string s = exe_ + " --seed " + std::to_string(seed) + " --case " + std::to_string(index);
        // Holds the defaults of this same build, so the command names just the limits that were
        // changed and stays short otherwise.
        const Options d;
        if (o_.timeout != d.timeout) s += " --timeout " + fmt(o_.timeout);
        if (o_.memory_mb != d.memory_mb) s += " --memory-mb " + std::to_string(o_.memory_mb);
        return s;
    }

    // Runs the cases given by next() on o_.jobs processes at a time.
    template <typename Next>
    std::vector<Outcome> run(Next next, bool progress) {
        std::vector<Outcome> done;
        std::vector<Running> running;
        std::vector<int> free_slots;
        const int jobs = std::max(1, o_.jobs);
        // Filled from the highest number down because slots are taken from the back: slot 0 is
        // used first.
        for (int i = jobs - 1; i >= 0; i--) free_slots.push_back(i);
        const auto t0 = std::chrono::steady_clock::now();
        auto last_progress = t0;
        bool exhausted = false;
        std::size_t faults = 0;
        while (true) {
            const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            // Stops new cases but lets the running ones finish. budget_hit_ stays false if next()
            // ran out first, so it means that the budget really cut the run short.
            if (o_.seconds > 0 && elapsed >= o_.seconds && !exhausted) exhausted = budget_hit_ = true;
            while (!exhausted && !free_slots.empty()) {
                uint64_t seed, index;
                if (!next(&seed, &index)) {
                    exhausted = true;
                    break;
                }
                const Family &f = families()[family_of(index)];
                // The case has already been drawn from next(), so it uses up one of the --cases
                // numbers without being run or listed. With --cases 300 and a filter, 300 is
                // therefore the upper bound per seed.
                if (!o_.family.empty() && std::string(f.name).rfind(o_.family, 0) != 0) continue;
                // Recorded without starting a process, so that the table can still show the family
                // as not in this build.
                if (!f.fn) {
                    Outcome o;
                    o.seed = seed;
                    o.index = index;
                    o.family = f.name;
                    o.cls = "skipped";
                    done.push_back(o);
                    continue;
                }
                Running r;
                r.slot = free_slots.back();
                free_slots.pop_back();
                r.seed = seed;
                r.index = index;
                r.start = std::chrono::steady_clock::now();
                r.pid = spawn(seed, index, r.slot);
                if (r.pid < 0) {
                    std::perror("lumatra-fuzz: fork");
                    std::exit(70);
                }
                running.push_back(r);
            }
            if (running.empty() && exhausted) break;
            int status = 0;
            // WNOHANG returns 0 at once if no child has ended. A blocking wait would keep the loop
            // from reaching the timeout check, and a single hung case would stall the run.
            const pid_t pid = ::waitpid(-1, &status, WNOHANG);
            if (pid > 0) {
                auto it = std::find_if(running.begin(), running.end(), [pid](const Running &r) { return r.pid == pid; });
                if (it == running.end()) continue;
                Outcome o = collect(*it, status);
                if (o.cls == "fault") {
                    faults++;
                    if (progress)
                        std::printf("FAULT (%s) %s seed %llu case %llu: %s\n", o.kind.c_str(), o.family.c_str(),
                                    (unsigned long long)o.seed, (unsigned long long)o.index,
                                    replay_command(o.seed, o.index).c_str());
                }
                // The slot is read through the iterator, so this comes before erase(); it also
                // comes after collect(), which still needed the slot's files.
                free_slots.push_back(it->slot);
                running.erase(it);
                done.push_back(std::move(o));
                // Goes straight back to refill the slot and look for further ended processes,
                // without the sleep below.
                continue;
            }
            const auto now = std::chrono::steady_clock::now();
            // Catches a case that waits or sleeps, which uses no CPU time and so never meets the
            // CPU limit. A killed process stays in the list until waitpid() returns it, so its
            // slot is not given away while it may still be writing.
            for (Running &r : running)
                if (!r.killed && std::chrono::duration<double>(now - r.start).count() > o_.timeout) {
                    ::kill(r.pid, SIGKILL);
                    r.killed = true;
                }
            if (progress && std::chrono::duration<double>(now - last_progress).count() > 15) {
                last_progress = now;
                std::printf("... %zu cases in %.0f s, %zu faults\n", done.size(),
                            std::chrono::duration<double>(now - t0).count(), faults);
                std::fflush(stdout);
            }
            // Keeps the polling from occupying a core that the cases could use.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done;
    }

    std::string slot_dir(int slot) const { return root_ + "/slot" + std::to_string(slot); }
    bool budget_hit() const { return budget_hit_; }

private:
    bool budget_hit_ = false;
    // A reference, so run_main() can still change options after construction: for a replay it sets
    // jobs and clears the family filter, and run() sees both. The Options object has to outlive
    // the runner.
    const Options &o_;
    std::string root_;
    std::string exe_;
};

void print_case(const Outcome &o, bool full) {
    for (const std::string &l : o.report)
        if (l.rfind("case ", 0) == 0 || l.rfind("note ", 0) == 0) std::printf("    %s\n", l.c_str());
    auto excerpt = [&](const char *name, const std::string &s) {
        if (!has_text(s)) return;
        const std::vector<std::string> ls = lines(s);
        // An excerpt of 30 lines shows 12 and then says that 18 more follow.
        const std::size_t keep = full ? ls.size() : std::min<std::size_t>(ls.size(), 12);
        std::printf("    %s:\n", name);
        for (std::size_t i = 0; i < keep; i++) std::printf("      %s\n", ls[i].c_str());
        if (keep < ls.size()) std::printf("      ... (%zu more lines)\n", ls.size() - keep);
    };
    if (full) excerpt("stdout", o.out);
    excerpt("stderr", o.err);
}

void print_table(const std::vector<Outcome> &all, double seconds, const Runner &runner) {
    struct Row {
        long n = 0, ok = 0, setup_only = 0, rejected = 0, fault = 0, skipped = 0, oom = 0;
    };
    std::map<std::string, Row> by_family;
    std::map<std::string, long> by_kind;
    Row total;
    for (const Outcome &o : all) {
        // Counts each outcome in its family's row and in the total. The pointer into the map is
        // good because std::map does not move its elements when others are added.
        for (Row *r : {&by_family[o.family], &total}) {
            r->n++;
            if (o.cls == "ok") r->ok++, r->setup_only += o.setup_only;
            if (o.cls == "rejected") r->rejected++, r->oom += !o.kind.empty();
            if (o.cls == "fault") r->fault++;
            if (o.cls == "skipped") r->skipped++;
        }
        if (o.cls == "fault") by_kind[o.kind]++;
    }
    std::printf("\n%-18s %7s %7s %12s %9s %7s\n", "family", "cases", "ok", "(set-up only)", "rejected", "FAULT");
    for (const auto &[name, r] : by_family) {
        // Such a family never ran, and a row of zeros would look like a result. Elsewhere skipped
        // cases are subtracted from the number of cases.
        if (r.n == r.skipped) {
            std::printf("%-18s %7s   (not in this build: %ld slots skipped)\n", name.c_str(), "-", r.skipped);
            continue;
        }
        std::printf("%-18s %7ld %7ld %12ld %9ld %7ld\n", name.c_str(), r.n - r.skipped, r.ok, r.setup_only,
                    r.rejected, r.fault);
    }
    std::printf("%-18s %7ld %7ld %12ld %9ld %7ld\n", "total", total.n - total.skipped, total.ok,
                total.setup_only, total.rejected, total.fault);
    std::printf("%ld cases in %.1f s%s\n", total.n - total.skipped, seconds,
                FUZZ_ASAN ? " (sanitizer build)" : "");
    if (total.oom)
        std::printf("%ld of the rejected cases ended at the sanitizer's allocation limit, where "
                    "operator new cannot throw\n",
                    total.oom);
    if (by_kind.empty()) return;
    std::printf("\nfaults by kind:");
    for (const auto &[k, n] : by_kind) std::printf("  %s: %ld", k.c_str(), n);
    std::printf("\n\n");
    long shown = 0;
    for (const Outcome &o : all) {
        if (o.cls != "fault") continue;
        std::printf("FAULT (%s) %s seed %llu case %llu (%.2f s)\n  replay: %s\n", o.kind.c_str(),
                    o.family.c_str(), (unsigned long long)o.seed, (unsigned long long)o.index, o.seconds,
                    runner.replay_command(o.seed, o.index).c_str());
        // The counter goes on past 40 while the details stop there: 43 faults give 43 replay
        // commands, 40 of them with details.
        if (++shown <= 40) print_case(o, false);
    }
    if (shown > 40) std::printf("(details of the first 40 faults shown; every replay command is above)\n");
}

// Empty items are left out, so "1,,3," gives 1 and 3. An empty result is allowed, as run_main()
// then falls back to seed 1.
std::vector<uint64_t> parse_seeds(const char *s) {
    std::vector<uint64_t> v;
    std::string t = s;
    std::size_t a = 0;
    while (a <= t.size()) {
        std::size_t b = t.find(',', a);
        if (b == std::string::npos) b = t.size();
        if (b > a) v.push_back(std::strtoull(t.substr(a, b - a).c_str(), nullptr, 10));
        a = b + 1;
    }
    return v;
}

// The sanitizer runtime reads its options at start-up, so they go into the
// environment the case processes inherit; the caller's own come last and win.
void set_child_environment(const Options &o) {
    ::unsetenv("LUMATRA_WISDOM");
    if (FUZZ_ASAN) {
        // Single allocations beyond the limit answer null like the platform's
        // malloc under an address-space limit; the RSS limit catches the rest.
        std::string asan = "allocator_may_return_null=1:max_allocation_size_mb=" + std::to_string(o.memory_mb) +
                           ":hard_rss_limit_mb=" + std::to_string(o.memory_mb * 2) +
                           ":detect_leaks=1:exitcode=66:disable_coredump=1:handle_abort=1";
        if (const char *e = std::getenv("ASAN_OPTIONS")) asan += std::string(":") + e;
        ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
        std::string ubsan = "print_stacktrace=1:halt_on_error=1:exitcode=67";
        if (const char *e = std::getenv("UBSAN_OPTIONS")) ubsan += std::string(":") + e;
        ::setenv("UBSAN_OPTIONS", ubsan.c_str(), 1);
    }
    ::setenv("LUMATRA_FUZZ_MEMORY_MB", std::to_string(o.memory_mb).c_str(), 1);
}

}  // namespace

[[noreturn]] void harness_exit(int code) {
    // Must be set before std::exit(), which runs on_exit_hook(); otherwise the harness's own exit
    // would be reported as the library's.
    g_harness_exiting = true;
    std::exit(code);
}

// Serves both sides: the case process, which leaves through run_one_main(), and the runner. The
// runner's status is 0 without faults, 1 with at least one, 64 for bad usage and 70 if the system
// refuses a process or directory.
int run_main(int argc, char **argv) {
    Options o;
    bool run_one = false;
    uint64_t one_seed = 0, one_index = 0;
    std::string scratch = ".";
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        // Moves the loop's own index forward, so the value is not parsed again as an option.
        auto value = [&]() -> const char * {
            if (i + 1 >= argc) usage(("missing value after " + a).c_str());
            return argv[++i];
        };
        if (a == "--run-one") {
            run_one = true;
            one_seed = std::strtoull(value(), nullptr, 10);
            one_index = std::strtoull(value(), nullptr, 10);
        } else if (a == "--scratch") scratch = value();
        else if (a == "--plan-seconds") o.plan_seconds = std::atof(value());
        else if (a == "--seed") o.seeds = {std::strtoull(value(), nullptr, 10)};
        else if (a == "--seeds") o.seeds = parse_seeds(value());
        else if (a == "--case") o.replay = true, o.replay_case = std::atoll(value());
        else if (a == "--cases") o.cases = std::atoll(value());
        else if (a == "--first") o.first = std::atoll(value());
        else if (a == "--seconds") o.seconds = std::atof(value());
        else if (a == "--minutes") o.seconds = 60 * std::atof(value());
        else if (a == "--jobs" || a == "-j") o.jobs = std::atoi(value());
        else if (a == "--timeout") o.timeout = std::atof(value());
        else if (a == "--memory-mb") o.memory_mb = std::atol(value());
        else if (a == "--family") o.family = value();
        else if (a == "--quiet") o.quiet = true;
        else if (a == "--direct") o.direct = true;
        else if (a == "--help" || a == "-h") usage("help");
        else usage(("unknown argument " + a).c_str());
    }
    // Does not return. A case process must leave here, before the code below that would create a
    // directory and start processes of its own.
    if (run_one) run_one_main(one_seed, one_index, 3, scratch, o.plan_seconds, o.memory_mb);

    if (o.seeds.empty()) o.seeds = {1};
    // hardware_concurrency() may answer 0 for unknown, hence the lower bound: 0 gives 1 job, 2
    // gives 2, and 16 gives 4.
    if (o.jobs <= 0) o.jobs = int(std::min(4u, std::max(1u, std::thread::hardware_concurrency())));
    if (o.replay && o.direct) {
        // In this process, without limits; the report goes to standard output.
        std::fflush(stdout);
        const int fd = ::dup(1);
        run_one_main(o.seeds[0], uint64_t(o.replay_case), fd, scratch, o.plan_seconds, o.memory_mb);
    }
    // Has to come before the first spawn(), because the case processes inherit the environment as
    // it stands at their fork.
    set_child_environment(o);

    const char *tmp = std::getenv("TMPDIR");
    std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/lumatra-fuzz.XXXXXX";
    // mkdtemp() replaces the X's in the string itself, so root names the real directory from here
    // on and can be given to the runner.
    if (!::mkdtemp(&root[0])) {
        std::perror("lumatra-fuzz: mkdtemp");
        return 70;
    }
    Runner runner(o, root);
    const auto t0 = std::chrono::steady_clock::now();
    int rc = 0;
    if (o.replay) {
        o.jobs = 1;
        bool given = false;
        // Hands out the one case and then reports the end, which is what makes run() stop.
        auto one = [&](uint64_t *s, uint64_t *i) {
            if (given) return false;
            given = true;
            *s = o.seeds[0];
            *i = uint64_t(o.replay_case);
            return true;
        };
        // The filter is put aside for the replay. If it did not match the case's family, run()
        // would drop the case and the r.at(0) below would throw on an empty list.
        const std::string fam = o.family;
        o.family.clear();
        std::vector<Outcome> r = runner.run(one, false);
        o.family = fam;
        const Outcome &out = r.at(0);
        std::printf("seed %llu case %llu: %s%s%s (%.2f s)\n", (unsigned long long)out.seed,
                    (unsigned long long)out.index, out.cls.c_str(), out.kind.empty() ? "" : ": ",
                    out.kind.c_str(), out.seconds);
        print_case(out, true);
        rc = out.cls == "fault" ? 1 : 0;
    } else {
        if (o.cases < 0 && o.seconds <= 0) o.cases = 200;
        std::size_t seed_i = 0;
        long long k = 0;
        // Seeds in turn, each from --first on.
        auto next = [&](uint64_t *s, uint64_t *i) {
            if (o.cases >= 0) {
                // With a fixed count the seeds are worked off one after the other: seeds 5 and 9
                // with --cases 2 --first 10 give 5/10, 5/11, 9/10, 9/11.
                if (seed_i >= o.seeds.size()) return false;
                *s = o.seeds[seed_i];
                *i = uint64_t(o.first + k);
                if (++k >= o.cases) k = 0, seed_i++;
                return true;
            }
            *s = o.seeds[seed_i % o.seeds.size()];
            *i = uint64_t(o.first + k / (long long)o.seeds.size());
            // Without a count the seeds alternate, so that each gets a share whenever the time
            // runs out. k counts the cases handed out and its division by the number of seeds
            // gives the round: seeds 5 and 9 from 10 on give 5/10, 9/10, 5/11, 9/11.
            seed_i++, k++;
            return true;
        };
        if (!o.quiet) {
            std::printf("lumatra-fuzz: seeds");
            for (uint64_t s : o.seeds) std::printf(" %llu", (unsigned long long)s);
            std::printf(", %s cases each from %lld, %d jobs, timeout %.0f s, memory %ld MB%s%s\n",
                        o.cases >= 0 ? std::to_string(o.cases).c_str() : "unbounded", o.first, o.jobs,
                        o.timeout, o.memory_mb, o.seconds > 0 ? (", budget " + fmt(o.seconds) + " s").c_str() : "",
                        FUZZ_ASAN ? ", sanitizer build" : "");
            std::fflush(stdout);
        }
        std::vector<Outcome> all = runner.run(next, !o.quiet);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        print_table(all, secs, runner);
        const bool faults = std::any_of(all.begin(), all.end(), [](const Outcome &x) { return x.cls == "fault"; });
        // Said just for a fixed count, which the budget left incomplete; for an unbounded run the
        // budget is the normal end.
        if (o.cases >= 0 && runner.budget_hit())
            std::printf("the time budget ended the run before all %lld cases per seed\n", o.cases);
        rc = faults ? 1 : 0;
    }
    // The outcomes hold copies of the output, so the slot directories are no longer needed once
    // the results are printed.
    remove_tree(root);
    std::fflush(stdout);
    return rc;
}

}  // namespace fuzz

int main(int argc, char **argv) { return fuzz::run_main(argc, argv); }
