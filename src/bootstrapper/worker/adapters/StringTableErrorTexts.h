// The built-in message tables and the string table as the error-code registry's text source, and the
// string table's locale choice as the worker's StringTablePort.
#pragma once

#include <functional>
#include <string_view>
#include <utility>

#include "bootstrapper/errors/ErrorCodeRegistry.h"
#include "bootstrapper/resources/ResourceTable.h"
#include "bootstrapper/strings/MessageTable.h"
#include "bootstrapper/worker/ports/ServicePorts.h"

namespace Bootstrapper {

class StringTableErrorTexts : public ErrorTextSource {
public:
    using TableData = std::function<ResourceData(std::string_view category)>;
    // The built-in tables; tests hand in their own data.
    explicit StringTableErrorTexts(TableData data = Strings::GetMessageTableData) : m_data(std::move(data)) {}

    // The category's built-in table; null for a category without one or a table that is not valid (that
    // one is logged as damaged).
    std::unique_ptr<ErrorMessageTable> MakeTable(const std::string& category) override;
    std::string GetLocaleName() const override;
    std::string FillTemplate(const ErrorParameters& parameters, const std::string& text) const override;

private:
    TableData m_data;
};

// Selecting logs a damaged string table.
class StringTableLocale : public StringTablePort {
public:
    void SelectLocale(const std::string& localeName) override;
};

}  // namespace Bootstrapper
