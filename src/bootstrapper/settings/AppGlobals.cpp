// The globals behind the superstrapper flag and the personality, guarded for use from any thread.
#include "bootstrapper/settings/AppGlobals.h"

#include <atomic>
#include <mutex>
#include <utility>

namespace Bootstrapper {

namespace {

std::atomic<bool> g_superstrapper{false};

// `lock` guards both pointers.
struct PersonalityGlobals {
    std::mutex lock;
    std::unique_ptr<PersonalityFactory> factory;
    std::unique_ptr<Personality> personality;
};

PersonalityGlobals& Globals() {
    // Never deleted, so the lock and pointers stay usable while other statics are destroyed at
    // exit.
    static PersonalityGlobals* const globals = new PersonalityGlobals();
    return *globals;
}

}  // namespace

bool IsSuperstrapper() {
    return g_superstrapper.load(std::memory_order_acquire);
}

void SetSuperstrapper(bool superstrapper) {
    // Pairs with the acquire load: a thread that sees the new value also sees what was written
    // before it was set.
    g_superstrapper.store(superstrapper, std::memory_order_release);
}

void InstallPersonalityFactory(std::unique_ptr<PersonalityFactory> factory) {
    // Declared outside the locked block so that both old objects are destroyed after the lock is
    // released. A destructor calling GetPersonality would otherwise block on a mutex its own
    // thread holds.
    std::unique_ptr<PersonalityFactory> oldFactory;
    std::unique_ptr<Personality> oldPersonality;
    {
        PersonalityGlobals& globals = Globals();
        std::lock_guard<std::mutex> lock(globals.lock);
        oldFactory = std::exchange(globals.factory, std::move(factory));
        oldPersonality = std::move(globals.personality);
    }
}

Personality* GetPersonality() {
    PersonalityGlobals& globals = Globals();
    std::lock_guard<std::mutex> lock(globals.lock);
    // Created on first use under the lock, so threads cannot make two. Create must not call back
    // into these functions, and a null result is tried again next time.
    if (globals.personality == nullptr && globals.factory != nullptr) {
        globals.personality.reset(globals.factory->Create());
    }
    // Ownership stays here: the pointer dangles once a factory is installed or the personality is
    // released.
    return globals.personality.get();
}

// Afterwards GetPersonality answers null until a factory is installed again.
void ReleasePersonality() {
    std::unique_ptr<PersonalityFactory> oldFactory;
    std::unique_ptr<Personality> oldPersonality;
    {
        PersonalityGlobals& globals = Globals();
        std::lock_guard<std::mutex> lock(globals.lock);
        oldFactory = std::move(globals.factory);
        oldPersonality = std::move(globals.personality);
    }
}

}  // namespace Bootstrapper
