// The cores the process may run on (cores.cpp).
#ifndef LUMATRA_CORES_H
#define LUMATRA_CORES_H

#include <cstdint>

namespace lumatra {

// The worker thread count for a request of `threads`: 0 = every usable core,
// the count the process may run on (cores.cpp); every face resolves through here.
int32_t resolve_threads(int32_t threads);
int32_t usable_cores();
// Its parts, for the tests: the tightest CPU quota (in CPUs, 0 for none) of
// the control groups named in a /proc/self/cgroup file under a cgroup mount,
// and the cores of an affinity count within such a quota.
double cgroup_cpu_quota(const char *proc_cgroup, const char *cgroup_root);
int32_t cores_within(int32_t affinity, double quota);

}  // namespace lumatra

#endif
