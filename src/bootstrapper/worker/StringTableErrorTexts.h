// The built-in message tables and the string table as the error-code registry's text source, and the
// string table's locale choice as the worker's StringTablePort.
#pragma once

#include "bootstrapper/errors/ErrorCodeRegistry.h"
#include "bootstrapper/worker/ServicePorts.h"

namespace Bootstrapper {

class StringTableErrorTexts : public ErrorTextSource {
public:
    // The category's built-in table; null for a category without one or a table that is not valid.
    std::unique_ptr<ErrorMessageTable> MakeTable(const std::string& category) override;
    std::string GetLocaleName() const override;
    std::string FillTemplate(const ErrorParameters& parameters, const std::string& text) const override;
};

class StringTableLocale : public StringTablePort {
public:
    void SelectLocale(const std::string& localeName) override;
};

}  // namespace Bootstrapper
