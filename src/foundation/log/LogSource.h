// A named source of log statements, normally a static object of the module that writes.
#pragma once

#include <string>

#include "foundation/log/Entry.h"

namespace qmch::log {

class LogSource {
public:
    // `name` is not copied: it must outlive the source (a literal, as at every call site).
    LogSource(const char* name, Level defaultLevel, int initialContext = 0);

    const char* GetName() const { return m_name; }
    size_t GetNameLength() const { return m_nameLength; }
    int GetInitialContext() const { return m_initialContext; }

    // The threshold a statement's level must reach to be written. The settings lookup behind it answers
    // LEVEL_DEBUG for every source, so every statement of a real level is written.
    Level GetLevel() const;

private:
    const char* m_name;
    size_t m_nameLength;
    const Level* m_levelHandle;  // the settings lookup's handle; it hands out none
    int m_initialContext;
    std::string m_settingsKey;  // "Log.Source." and the name
};

// The default source, "Main".
LogSource& GetMainSource();

}  // namespace qmch::log
