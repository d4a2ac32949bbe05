// The handles of one kind that are alive (plans in api.cpp, streams in
// stream.cpp), so that a destroyed or never-made handle passed to a call is
// recognised and refused rather than followed.
//
// A call claims its handle: under the registry's lock the handle is checked
// and one of its own mutexes taken, so that a destroy in another thread
// either comes first (the handle is no longer live) or, after taking the
// handle out of the registry, waits on that mutex for the call to end.
#ifndef LUMATRA_HANDLE_REGISTRY_H
#define LUMATRA_HANDLE_REGISTRY_H

#include <cstdint>
#include <mutex>
#include <set>

#include "lumatra.h"
#include "status.h"

namespace lumatra {

template <typename Handle>
class handle_registry {
  public:
    // `kind` names the handle in messages ("plan", "stream").
    explicit handle_registry(const char *kind) : kind_(kind) {}
    handle_registry(const handle_registry &) = delete;
    handle_registry &operator=(const handle_registry &) = delete;

    void add(const Handle *h) {
        std::lock_guard<std::mutex> lock(mutex_);
        live_.insert(h);
    }

    // Whether h was live; it is not afterwards, so only one destroy frees it.
    bool remove(const Handle *h) {
        std::lock_guard<std::mutex> lock(mutex_);
        return live_.erase(h) != 0;
    }

    bool live(const Handle *h) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return h && live_.count(h) != 0;
    }

    int32_t refuse(const void *h, lumatra_error *err) const {
        return fail(err, LUMATRA_ERR_PLAN, "%s %p is null, destroyed or was never made", kind_, h);
    }

    // h live and its mutex `which` held in *lock, waiting for the calls
    // that hold it (short sections).
    int32_t claim_waiting(Handle *h, std::mutex Handle::*which, std::unique_lock<std::mutex> *lock,
                          lumatra_error *err) const {
        std::lock_guard<std::mutex> reg(mutex_);
        if (!h || live_.count(h) == 0) return refuse(h, err);
        *lock = std::unique_lock<std::mutex>(h->*which);
        return LUMATRA_OK;
    }

    // h live and its mutex `which` free, now held in *lock; a handle in use
    // by another thread is refused with "<kind> <address> is <busy>" rather
    // than waited for (a long call, or a caller sharing a handle by mistake).
    int32_t claim_alone(Handle *h, std::mutex Handle::*which, std::unique_lock<std::mutex> *lock,
                        const char *busy, lumatra_error *err) const {
        std::lock_guard<std::mutex> reg(mutex_);
        if (!h || live_.count(h) == 0) return refuse(h, err);
        *lock = std::unique_lock<std::mutex>(h->*which, std::try_to_lock);
        if (!lock->owns_lock())
            return fail(err, LUMATRA_ERR_PLAN, "%s %p is %s", kind_, static_cast<void *>(h), busy);
        return LUMATRA_OK;
    }

  private:
    const char *kind_;
    mutable std::mutex mutex_;
    std::set<const Handle *> live_;
};

}  // namespace lumatra

#endif  // LUMATRA_HANDLE_REGISTRY_H
