// The error-code registry: one message table per error category, display codes, messages and error links.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "bootstrapper/errors/BootstrapperException.h"

namespace Bootstrapper {

// One category's message texts (the string-table resources provide them), in the locale selected for it.
class ErrorMessageTable {
public:
    virtual ~ErrorMessageTable() = default;
    // The text of a message id in the selected locale, with its placeholders; none when the id is missing.
    virtual std::optional<std::string> GetText(int32_t id) const = 0;
    // Selects the block of a four-letter locale name; false, leaving the selection, when there is none.
    virtual bool SelectLocale(const std::string& localeName) = 0;
};

// What the registry needs from the string table: the message tables, its current locale and the filling
// of named placeholders.
class ErrorTextSource {
public:
    virtual ~ErrorTextSource() = default;
    // A category's table with its "enUS" texts selected; null when the program has none for it.
    virtual std::unique_ptr<ErrorMessageTable> MakeTable(const std::string& category) = 0;
    // The four-letter name of the locale the string table uses.
    virtual std::string GetLocaleName() const = 0;
    // The text with its placeholders filled from the parameters.
    virtual std::string FillTemplate(const ErrorParameters& parameters, const std::string& text) const = 0;
};

// The process-wide map from category to message table: built by the worker's constructor, cleared by its
// destructor, read from any thread in between.
class ErrorCodeRegistry {
public:
    // Makes the table of each category ("AGT", then "BTS") and switches it to the string table's locale
    // when it has that locale. Replaces what an earlier build left.
    static void Build(std::shared_ptr<ErrorTextSource> source);
    // Deletes every table; the message calls answer empty texts afterwards.
    static void Clear();
    // Whether a category has a table.
    static bool HasTable(const std::string& category);
    // The host of the redirect service whose pages explain errors (a setting); empty gives no links.
    static void SetRedirectHost(const std::string& host);
};

// "VLT" "QMT", the category in three characters and the code as eight hexadecimal digits (a negative code
// as its two's complement), at most 17 characters: "VLTQMTBTS0000000C".
std::string FormatErrorCode(const char* category, int32_t code);
std::string FormatBootstrapperErrorCode(int32_t code);
std::string FormatAgentErrorCode(int32_t code);

// The "BTS" text of a setup code with the parameters filled in; empty without a "BTS" table or a text.
std::string GetSetupErrorMessage(int32_t code, const ErrorParameters& parameters);
// The "AGT" text of an agent code with the parameters filled in; for a code without a text, the setup
// text of 1001 with "error_code" = the code in decimal; empty without an "AGT" table.
std::string GetAgentErrorMessage(int32_t agentCode, const ErrorParameters& parameters);
// The message the error screen shows for the exception.
std::string GetExceptionMessage(const BootstrapperException& exception);

// The redirect service's page on an error: "https://<host>/App/<locale>/setup/error/<display code>";
// empty while no host is set.
std::string GetErrorLink(const std::string& locale, const std::string& displayCode);

}  // namespace Bootstrapper
