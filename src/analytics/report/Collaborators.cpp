// Defaults and registration of what analytics needs from the application.
#include "analytics/report/Collaborators.h"

#include <cstdio>
#include <mutex>

namespace qma::analytics {

namespace {

// Keeps the application's callbacks as they were registered and fills the gaps on the way out.
// Each read returns a copy with defaults added, so callers can use every callback without testing
// for empty and run it outside the lock.
std::mutex g_lock;
Collaborators g_collaborators;

std::recursive_mutex& OwnStateNameLock() {
    // Recursive, so code already inside a state-name section can enter another on the same thread,
    // as when an error is reported from within one.
    static std::recursive_mutex lock;
    return lock;
}

Collaborators WithDefaults(Collaborators c) {
    if (!c.readUserRegistryValue) {
        c.readUserRegistryValue = [](const std::string&, const std::string&) {
            return std::optional<UserRegistryValue>();
        };
    }
    if (!c.getOrCreateUserUUID) c.getOrCreateUserUUID = [] { return std::string(); };
    if (!c.isGameMapMode) c.isGameMapMode = [] { return false; };
    if (!c.getRegionForLocale) c.getRegionForLocale = [](const std::string&) { return std::string(); };
    if (!c.currentStateName) c.currentStateName = [] { return std::string("Unknown"); };
    if (!c.withStateNameLock) {
        c.withStateNameLock = [](const std::function<void()>& body) {
            std::lock_guard<std::recursive_mutex> lock(OwnStateNameLock());
            body();
        };
    }
    if (!c.errorDisplayText) {
        c.errorDisplayText = [](int code) {
            char text[32];
            // The code prints as eight hexadecimal digits: 31 gives "VLTQMTBTS0000001F" and -1
            // ends in "FFFFFFFF". The 17 characters and the NUL fit the buffer.
            std::snprintf(text, sizeof text, "VLTQMTBTS%08X", static_cast<unsigned>(code));
            return std::string(text);
        };
    }
    return c;
}

}  // namespace

void SetCollaborators(Collaborators collaborators) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_collaborators = std::move(collaborators);
}

Collaborators GetCollaborators() {
    std::lock_guard<std::mutex> lock(g_lock);
    // The stored copy keeps its empty members; the defaults go into the returned copy alone.
    return WithDefaults(g_collaborators);
}

std::string MakeSubmitUrl(const Collaborators& collaborators) {
    return "http://" + collaborators.collectionHost + ":" + std::to_string(collaborators.collectionPort) +
           "/submit/QMCH_APP";
}

}  // namespace qma::analytics
