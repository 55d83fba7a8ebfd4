// The library's settings record, made on first use with the executable's folder.
#include "tessary/TessaryConfig.h"

#include <cstring>

#include "foundation/process/Process.h"

namespace Veltrane::Tessary {

namespace {

struct ConfigHolder {
    std::recursive_mutex lock;
    TessaryConfig config{};
    ConfigHolder() {
        if (!Veltrane::Process::GetExecutableDirectory(static_cast<int32_t>(sizeof config.executableFolder),
                                                       config.executableFolder)) {
            config.executableFolder[0] = '\0';
        }
    }
};

ConfigHolder& Holder() {
    // Never destroyed: archives closed from static destructors of other modules still read it.
    static ConfigHolder* holder = new ConfigHolder();
    return *holder;
}

}  // namespace

TessaryConfig& GetTessaryConfig() {
    return Holder().config;
}

std::recursive_mutex& GetTessaryGlobalsLock() {
    return Holder().lock;
}

}  // namespace Veltrane::Tessary
