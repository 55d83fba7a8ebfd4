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
    : m_name(name != nullptr ? name : ""),
      m_nameLength(std::strlen(m_name)),
      m_initialContext(initialContext),
      m_settingsKey(std::string("Log.Source.") + m_name) {
    m_levelHandle = RegisterLevelSetting(m_settingsKey, defaultLevel);
}

Level LogSource::GetLevel() const {
    return m_levelHandle != nullptr ? *m_levelHandle : LookupLevelSetting(m_settingsKey);
}

LogSource& GetMainSource() {
    // Constructed on first use, so statements from other static initialisers find it ready.
    static LogSource* const main = new LogSource("Main", LEVEL_NONE, 0);
    return *main;
}

}  // namespace qmch::log
