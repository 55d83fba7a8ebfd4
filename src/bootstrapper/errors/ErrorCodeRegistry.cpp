// The error-code registry, display codes, error messages and error links.
#include "bootstrapper/errors/ErrorCodeRegistry.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

#include "bootstrapper/errors/ErrorCodes.h"
#include "foundation/url/Browser.h"

namespace Bootstrapper {
namespace {

// The categories in the order they are built.
constexpr const char* kCategories[] = {ERROR_CATEGORY_AGENT, ERROR_CATEGORY_SETUP};

// State shared by all registry calls, guarded by lock. Tables and source are replaced together
// under it, and tables exist only when Build had a source, so whoever finds a table also has a
// source to fill its text.
struct Registry {
    std::mutex lock;
    std::shared_ptr<ErrorTextSource> source;
    std::map<std::string, std::unique_ptr<ErrorMessageTable>> tables;
    std::string redirectHost;
};

Registry& GetRegistry() {
    // Never destroyed: messages may still be asked for while other statics go away at exit.
    static Registry* registry = new Registry;
    return *registry;
}

// The filled text of a category's message; none without a table or a text.
std::optional<std::string> Lookup(const char* category, int32_t code, const ErrorParameters& parameters,
                                  bool* hasTable) {
    Registry& registry = GetRegistry();
    // Held while the table is read and the template filled, so Clear or Build cannot delete the
    // table in between. The mutex is not recursive: a text source must not call back into the
    // registry from GetText or FillTemplate.
    std::lock_guard<std::mutex> guard(registry.lock);
    const auto found = registry.tables.find(category);
    *hasTable = found != registry.tables.end();
    if (!*hasTable) return std::nullopt;
    std::optional<std::string> text = found->second->GetText(code);
    if (!text) return std::nullopt;
    return registry.source->FillTemplate(parameters, *text);
}

}  // namespace

void ErrorCodeRegistry::Build(std::shared_ptr<ErrorTextSource> source) {
    // The new tables are made before the lock is taken, so readers keep using the previous set
    // until the swap below. A null source leaves the map empty, which has the effect of Clear.
    std::map<std::string, std::unique_ptr<ErrorMessageTable>> tables;
    if (source) {
        const std::string locale = source->GetLocaleName();
        for (const char* category : kCategories) {
            std::unique_ptr<ErrorMessageTable> table = source->MakeTable(category);
            // A category without a table is left out of the map, so HasTable answers false and
            // Lookup reports no table.
            if (!table) continue;
            table->SelectLocale(locale);  // a table without that locale keeps its enUS texts
            tables.emplace(category, std::move(table));
        }
    }
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    registry.tables = std::move(tables);
    registry.source = std::move(source);
}

void ErrorCodeRegistry::Clear() {
    Registry& registry = GetRegistry();
    // The contents are swapped into these locals, whose destructors run after the inner block has
    // released the lock. The redirect host is kept.
    std::map<std::string, std::unique_ptr<ErrorMessageTable>> tables;
    std::shared_ptr<ErrorTextSource> source;
    {
        std::lock_guard<std::mutex> guard(registry.lock);
        tables.swap(registry.tables);
        source.swap(registry.source);
    }
}

bool ErrorCodeRegistry::HasTable(const std::string& category) {
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    return registry.tables.count(category) != 0;
}

void ErrorCodeRegistry::SetRedirectHost(const std::string& host) {
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    registry.redirectHost = host;
}

std::string FormatErrorCode(const char* category, int32_t code) {
    // Room for 3 + 3 + 3 + 8 characters and the terminator. A category under three characters is
    // padded on the left with spaces, null gives three spaces, and a longer one would push the
    // last digits out. Code -1 prints as FFFFFFFF.
    char buffer[18];
    std::snprintf(buffer, sizeof buffer, "VLT%3s%3s%08X", "QMT", category ? category : "",
                  static_cast<unsigned int>(code));
    return buffer;
}

std::string FormatBootstrapperErrorCode(int32_t code) {
    return FormatErrorCode(ERROR_CATEGORY_SETUP, code);
}

std::string FormatAgentErrorCode(int32_t code) {
    return FormatErrorCode(ERROR_CATEGORY_AGENT, code);
}

std::string GetSetupErrorMessage(int32_t code, const ErrorParameters& parameters) {
    bool hasTable = false;
    return Lookup(ERROR_CATEGORY_SETUP, code, parameters, &hasTable).value_or(std::string());
}

std::string GetAgentErrorMessage(int32_t agentCode, const ErrorParameters& parameters) {
    bool hasTable = false;
    std::optional<std::string> text = Lookup(ERROR_CATEGORY_AGENT, agentCode, parameters, &hasTable);
    if (text) return *text;
    // Tells a missing table, which gives an empty message, from a missing text. With a table but
    // no text for agent code 5, the setup text 1001 is filled with error_code "5". The first
    // Lookup has already released the lock, so the second can take it.
    if (!hasTable) return std::string();
    return GetSetupErrorMessage(ERROR_AGENT_CODE_WITHOUT_TEXT, {{"error_code", std::to_string(agentCode)}});
}

std::string GetExceptionMessage(const BootstrapperException& exception) {
    const int32_t agentCode = exception.GetAgentCode();
    // An agent exception with code 0 takes the setup branch and is looked up under setup code
    // 1000.
    return agentCode != 0 ? GetAgentErrorMessage(agentCode, exception.GetParameters())
                          : GetSetupErrorMessage(exception.GetCode(), exception.GetParameters());
}

std::string GetErrorLink(const std::string& locale, const std::string& displayCode) {
    std::string host;
    {
        Registry& registry = GetRegistry();
        std::lock_guard<std::mutex> guard(registry.lock);
        // Copied under the lock, so the address is built without holding it.
        host = registry.redirectHost;
    }
    if (host.empty()) return std::string();
    return Veltrane::URL::ErrorPageUrl(host, locale, displayCode);
}

// The log form of the exceptions (declared with them) prints the display codes made here.
std::string FormatExceptionCode(const BootstrapperException& exception) {
    const int32_t agentCode = exception.GetAgentCode();
    return agentCode != 0 ? FormatAgentErrorCode(agentCode)
                          : FormatBootstrapperErrorCode(exception.GetCode());
}

std::string DescribeException(const BootstrapperException& exception) {
    // The type name follows the agent code, not the C++ type: an AgentException with code 0 prints
    // as BootstrapperException with display code VLTQMTBTS000003E8.
    std::string text = exception.GetAgentCode() != 0 ? "AgentException(code=" : "BootstrapperException(code=";
    text += FormatExceptionCode(exception);
    text += ", details={";
    bool first = true;
    // The map iterates in name order, so equal parameters give equal log text. Names and values
    // are written as they are, without escaping.
    for (const auto& [name, value] : exception.GetParameters()) {
        if (!first) text += ',';
        first = false;
        text += name;
        text += '=';
        text += value;
    }
    text += '}';
    return text;
}

std::ostream& operator<<(std::ostream& stream, const BootstrapperException& exception) {
    return stream << DescribeException(exception);
}

}  // namespace Bootstrapper
