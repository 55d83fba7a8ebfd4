// A message-table source for tests: a few texts per locale, and a plain placeholder filler.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "bootstrapper/errors/ErrorCodeRegistry.h"

namespace testing_support {

// Texts are keyed first by locale and then by id. A lookup reads only the selected locale and
// never falls back to another one, so any fallback a test sees comes from the registry.
class FakeErrorTable : public Bootstrapper::ErrorMessageTable {
public:
    using Texts = std::map<int32_t, std::string>;
    // The map is taken by value and moved in, so the table owns its texts.
    explicit FakeErrorTable(std::map<std::string, Texts> locales) : m_locales(std::move(locales)) {}

    // Returns nothing when the locale or the id is unknown. With deDE selected, id 12 has a text,
    // but id 13 gives nullopt although enUS has one.
    std::optional<std::string> GetText(int32_t id) const override {
        const auto block = m_locales.find(m_selected);
        if (block == m_locales.end()) return std::nullopt;
        const auto text = block->second.find(id);
        if (text == block->second.end()) return std::nullopt;
        return text->second;
    }
    // An unknown locale returns false and leaves the selection as it was. That is how a table
    // asked for jaJP goes on answering in enUS.
    bool SelectLocale(const std::string& localeName) override {
        if (m_locales.count(localeName) == 0) return false;
        m_selected = localeName;
        return true;
    }

private:
    std::map<std::string, Texts> m_locales;
    // Lets a table answer in enUS before any locale has been selected.
    std::string m_selected = "enUS";
};

// The enUS texts of the codes the tests show, and a German text for one of them.
class FakeErrorTexts : public Bootstrapper::ErrorTextSource {
public:
    // These settings are read when the registry asks for them, so a test must change them before
    // it calls Build.
    std::string locale = "enUS";
    bool withAgentTable = true;
    bool withSetupTable = true;

    // Makes a new table on each call and gives it to the caller. An unknown category, or one whose
    // flag is off, yields null, which stands for a missing table.
    std::unique_ptr<Bootstrapper::ErrorMessageTable> MakeTable(const std::string& category) override {
        if (category == "BTS" && withSetupTable) {
            return std::make_unique<FakeErrorTable>(std::map<std::string, FakeErrorTable::Texts>{
                {"enUS",
                 {{11,
                   "Another copy of Quillmarch Setup is already running on this computer. Please close it "
                   "and "
                   "try again."},
                  {12, "Your hard drive is full! Please clear some space and try again."},
                  {13,
                   "We're trying to patch a file that is currently in use (\"{filename}\"). Please try "
                   "closing "
                   "the program and try again. If you see this error again, you may need to reinstall "
                   "Quillmarch."},
                  {15,
                   "Something went wrong while trying to create a directory (\"{directory}\"). Please ensure "
                   "you have permission to create the directory and try again."},
                  {1001, "Whoops! Looks like something broke. Error Code: {error_code}"},
                  {2000, "Whoops! Looks like something broke. {message}"}}},
                {"deDE", {{12, "Ihre Festplatte ist voll!"}}}});
        }
        // This table has only an enUS block, so selecting deDE fails here while it works for the
        // setup table.
        if (category == "AGT" && withAgentTable) {
            return std::make_unique<FakeErrorTable>(std::map<std::string, FakeErrorTable::Texts>{
                {"enUS",
                 {{805,
                   "You can't use a folder with special characters in its name or there's some other problem "
                   "with the folder you picked."},
                  {2602,
                   "We're trying to patch \"{filename}\" but it's running so we can't.  Please close it and "
                   "try again."}}}});
        }
        return nullptr;
    }
    std::string GetLocaleName() const override { return locale; }
    // Replaces each {name} with the value of that parameter, working on a copy of the text.
    // Placeholders without a matching parameter stay in the result as they are.
    std::string FillTemplate(const Bootstrapper::ErrorParameters& parameters,
                             const std::string& text) const override {
        std::string out = text;
        for (const auto& [name, value] : parameters) {
            const std::string placeholder = "{" + name + "}";
            // The search goes on behind the inserted value, not at its start. Otherwise a value
            // that contains its own placeholder, such as a={a}, would be replaced again without
            // end.
            for (size_t at = out.find(placeholder); at != std::string::npos;
                 at = out.find(placeholder, at + value.size())) {
                out.replace(at, placeholder.size(), value);
            }
        }
        return out;
    }
};

}  // namespace testing_support
