// The built-in message tables and the string table serving the error-code registry and the worker.
#include "bootstrapper/worker/adapters/StringTableErrorTexts.h"

#include "bootstrapper/strings/MessageTable.h"
#include "bootstrapper/strings/Strings.h"
#include "foundation/log/Log.h"

namespace Bootstrapper {
namespace {

// Wraps a Strings::MessageTable as the registry's ErrorMessageTable. MakeTable asks IsValid while
// it still holds the concrete type, then hands the table out through the base pointer.
class BuiltInMessageTable : public ErrorMessageTable {
public:
    explicit BuiltInMessageTable(ResourceData data) : m_table(data) {}
    bool IsValid() const { return m_table.IsValid(); }

    std::optional<std::string> GetText(int32_t id) const override {
        const std::optional<std::string_view> text = m_table.GetText(id);
        if (!text) return std::nullopt;
        // Copied into a string of its own, so the caller's text does not depend on the table's
        // storage.
        return std::string(*text);
    }
    bool SelectLocale(const std::string& localeName) override { return m_table.SelectLocale(localeName); }

private:
    Strings::MessageTable m_table;
};

}  // namespace

std::unique_ptr<ErrorMessageTable> StringTableErrorTexts::MakeTable(const std::string& category) {
    const ResourceData data = m_data(category);
    // No data means that the category has no table, which is not logged; data that fails the
    // validity test below is.
    if (data.data == nullptr) return nullptr;
    auto table = std::make_unique<BuiltInMessageTable>(data);
    if (!table->IsValid()) {
        QMCH_LOG(qmch::log::GetMainSource(), qmch::log::LEVEL_ERROR)
            << "The message table " << category << " is damaged: its errors show their codes alone.";
        return nullptr;
    }
    return table;
}

std::string StringTableErrorTexts::GetLocaleName() const {
    return Strings::GetLocaleName();
}

std::string StringTableErrorTexts::FillTemplate(const ErrorParameters& parameters,
                                                const std::string& text) const {
    // FormatTemplate fills its second argument in place, so it works on a copy and the caller's
    // template stays unchanged.
    std::string filled = text;
    Strings::FormatTemplate(parameters, filled);
    return filled;
}

void StringTableLocale::SelectLocale(const std::string& localeName) {
    (void)Strings::CheckTable();
    // Runs whatever the table check answered: its result is dropped, and the locale is chosen even
    // then.
    Strings::LocaleFromName(localeName);
}

}  // namespace Bootstrapper
