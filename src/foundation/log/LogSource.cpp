// Log sources and the settings lookup of their levels.
#include "foundation/log/LogSource.h"

#include <cstring>

namespace qmch::log {

namespace {

// The library's settings store: it keeps no values, hands out no handles and answers LEVEL_DEBUG.
const Level* RegisterLevelSetting(const std::string& /*key*/, Level /*defaultLevel*/) {
    return nullptr;
}
Level LookupLevelSetting(const std::string& /*key*/) {
    return LEVEL_DEBUG;
}

}  // namespace

LogSource::LogSource(const char* name, Level defaultLevel, int initialContext)
    : name_(name != nullptr ? name : ""),
      nameLength_(std::strlen(name_)),
      initialContext_(initialContext),
      settingsKey_(std::string("Log.Source.") + name_) {
    levelHandle_ = RegisterLevelSetting(settingsKey_, defaultLevel);
}

Level LogSource::GetLevel() const {
    return levelHandle_ != nullptr ? *levelHandle_ : LookupLevelSetting(settingsKey_);
}

LogSource& GetMainSource() {
    // Constructed on first use, so statements from other static initialisers find it ready.
    static LogSource* const main = new LogSource("Main", LEVEL_NONE, 0);
    return *main;
}

}  // namespace qmch::log
