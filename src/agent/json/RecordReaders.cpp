// Member tables of the product, progress and install-form replies.
#include "agent/json/RecordReaders.h"

#include "agent/json/ValueReaders.h"
#include "foundation/json/MemberReaders.h"

namespace Agent {
namespace {

// Shared last step of the merge helpers below: the field is written only when the member was read
// and its value differs. The flag is raised here but not lowered, so one flag can be passed
// through a long run of merges and ends true if at least one field changed.
template <typename T>
void Assign(bool present, const T& value, T& field, bool& changed) {
    if (present && !(field == value)) {
        field = value;
        changed = true;
    }
}

// The value goes to Assign by reference, so it is looked at only inside Assign, after the read in
// the first argument has filled it. Passing it by copy would break this, because the copy could be
// made before the read.
void MergeString(const json::Object& o, const char* name, std::string& field, bool& changed) {
    std::string value;
    Assign(json::TryGetString(o, name, value), value, field, changed);
}

void MergeBool(const json::Object& o, const char* name, bool& field, bool& changed) {
    bool value = false;
    Assign(json::TryGetBool(o, name, value), value, field, changed);
}

void MergeInt(const json::Object& o, const char* name, int32_t& field, bool& changed) {
    int value = 0;
    // The read needs its own statement: the cast below makes a temporary, and as arguments of one
    // call the cast could run before the read and pass on 0.
    const bool present = json::TryGetInt(o, name, value);
    Assign(present, static_cast<int32_t>(value), field, changed);
}

void MergeInt64(const json::Object& o, const char* name, int64_t& field, bool& changed) {
    int64_t value = 0;
    Assign(ReadInt64(o, name, value), value, field, changed);
}

void MergeDouble(const json::Object& o, const char* name, double& field, bool& changed) {
    double value = 0;
    Assign(json::TryGetDouble(o, name, value), value, field, changed);
}

// A list member that is an array replaces the field by what the list reader gives, even a cleared list.
template <typename T, typename Reader>
void MergeList(const json::Object& o, const char* name, std::vector<T>& field, bool& changed, Reader read) {
    std::vector<T> value;
    auto it = o.Find(name);
    // A missing member, or one that is not an array, leaves the field and the flag alone.
    const bool present = it != o.end() && it->element.Is<json::Array>();
    if (present) read(o, name, value);
    Assign(present, value, field, changed);
}

void MergeStringList(const json::Object& o, const char* name, std::vector<std::string>& f, bool& changed) {
    MergeList(o, name, f, changed, ReadStringArray);
}

void MergeDoubleList(const json::Object& o, const char* name, std::vector<double>& f, bool& changed) {
    MergeList(o, name, f, changed, ReadDoubleArray);
}

void MergeInt64List(const json::Object& o, const char* name, std::vector<int64_t>& f, bool& changed) {
    MergeList(o, name, f, changed, ReadInt64Array);
}

void MergeStringMap(const json::Object& o, const char* name, std::map<std::string, std::string>& field,
                    bool& changed) {
    std::map<std::string, std::string> value;
    // The map is replaced as a whole, not merged key by key: a key that the new object lacks
    // disappears from the field. Without an object under this name the old map stays.
    const bool present = FindObject(o, name) != nullptr;
    if (present) ReadStringMap(o, name, value);
    Assign(present, value, field, changed);
}

// Merges a reply that may be partial: members it lacks keep their value in the record. The
// installed field is not set from the reply here, although ServerDataDiffers compares it.
bool MergeProduct(const json::Object& o, ServerDataValues& r) {
    bool changed = false;
    MergeString(o, "install_dir", r.installDir, changed);
    MergeString(o, "local_version", r.localVersion, changed);
    MergeString(o, "current_version", r.currentVersion, changed);
    MergeString(o, "selected_locale", r.selectedLocale, changed);
    MergeBool(o, "supports_multibox", r.supportsMultibox, changed);
    MergeStringList(o, "display_locales", r.displayLocales, changed);
    MergeStringList(o, "installed_locales", r.installedLocales, changed);
    MergeBool(o, "playable", r.playable, changed);
    MergeBool(o, "needs_rebase", r.needsRebase, changed);
    MergeInt64(o, "last_played", r.lastPlayed, changed);
    MergeBool(o, "background_download_available", r.backgroundDownloadAvailable, changed);
    MergeBool(o, "background_download_complete", r.backgroundDownloadComplete, changed);
    MergeDouble(o, "update_progress", r.updateProgress, changed);
    MergeBool(o, "download_complete", r.downloadComplete, changed);
    MergeBool(o, "patch_application_complete", r.patchApplicationComplete, changed);
    std::string method;
    // The text is converted only when it was read. Converting the empty default would give 2 and
    // overwrite the stored method on each reply without this member.
    if (json::TryGetString(o, "update_method", method)) {
        Assign(true, UpdateMethodFromText(method), r.updateMethod, changed);
    }
    return changed;
}

// One form section: absent gives the defaults, a non-object fails, an object is cleared and read.
template <typename Section, typename Read>
bool ReadSection(const json::Object& form, const char* name, Section& section, Read read) {
    auto it = form.Find(name);
    // This check comes before the reset, so a member of the wrong type fails with the section
    // still holding its earlier values.
    if (it != form.end() && !it->element.Is<json::Object>()) return false;
    // The reset keeps answers and error codes of an earlier form from showing through where the
    // new form leaves members out.
    section = Section();
    if (it == form.end()) return true;
    return read(it->element.CastTo<json::Object>(), section);
}

}  // namespace

// The match is exact and case-sensitive; other text, the empty string included, gives 2.
int32_t UpdateMethodFromText(const std::string& text) {
    if (text == "patch on demand") return 0;
    if (text == "client update") return 1;
    return 2;
}

// Same merge as UpdateProductFields, for callers that do not need to know whether something
// changed.
void ReadProductFields(const json::Object& reply, ServerDataValues& record) {
    MergeProduct(reply, record);
}

bool UpdateProductFields(const json::Object& reply, ServerDataValues& record) {
    return MergeProduct(reply, record);
}

bool UpdateProgressFields(const json::Object& o, InstallProgressValues& p) {
    // Must run before the error member is merged, and does not count as a change. With errorCode
    // 0, a reply with error 5 gives previous 0, current 5 and true; the same reply again gives
    // previous 5, current 5 and false.
    p.previousErrorCode = p.errorCode;
    bool changed = false;
    MergeInt(o, "state", p.state, changed);
    MergeInt(o, "error", p.errorCode, changed);
    MergeStringMap(o, "error_details", p.errorDetails, changed);
    MergeDouble(o, "progress", p.progress, changed);
    MergeDouble(o, "playable_progress", p.playableProgress, changed);
    MergeInt(o, "time_playable", p.timePlayable, changed);
    MergeInt(o, "time_complete", p.timeComplete, changed);
    MergeInt(o, "download_rate", p.downloadRate, changed);
    MergeInt64(o, "download_remaining", p.downloadRemaining, changed);
    MergeString(o, "error_message", p.errorMessage, changed);
    MergeDoubleList(o, "thresholds", p.thresholds, changed);
    MergeBool(o, "paused", p.paused, changed);
    MergeBool(o, "update_applied", p.updateApplied, changed);
    MergeBool(o, "critical_update", p.criticalUpdate, changed);
    MergeInt64(o, "size", p.size, changed);
    MergeInt64List(o, "download_total", p.downloadTotal, changed);
    MergeInt64List(o, "download_current", p.downloadCurrent, changed);
    MergeInt64List(o, "update_total", p.updateTotal, changed);
    MergeInt64List(o, "update_current", p.updateCurrent, changed);
    return changed;
}

// Sections are read in order and the first failure stops the chain. The sections before it have
// then already been replaced, while the later ones and finalized keep their old values, so on
// false the record can be a mix of two forms.
bool ReadInstallForm(const json::Object& form, InstallFormValues& r) {
    // The merge helpers need a flag to write to; its value plays no part in the result.
    bool unused = false;
    const bool ok =
        ReadSection(form, "eula", r.eulaQuestion,
                    [&](const json::Object& s, EulaQuestion& q) {
                        MergeString(s, "url", q.url, unused);
                        MergeBool(s, "eula", q.eula, unused);
                        MergeInt(s, "error", q.errorCode, unused);
                        return true;
                    }) &&
        ReadSection(form, "tome_path", r.tomeQuestion,
                    [&](const json::Object& s, TomeQuestion& q) {
                        MergeInt(s, "error", q.errorCode, unused);
                        MergeString(s, "tome_path", q.tomePath, unused);
                        MergeString(s, "tome_dir", q.tomeDir, unused);
                        MergeString(s, "tome_torrent", q.tomeTorrent, unused);
                        return true;
                    }) &&
        ReadSection(form, "game_dir", r.gameDirQuestion,
                    [&](const json::Object& s, GameDirQuestion& q) {
                        // Required once the section is present: without a readable size the whole
                        // form fails. The members below are optional and keep the defaults set by
                        // ReadSection.
                        if (!ReadInt64(s, "required_space", q.requiredSpace)) return false;
                        MergeString(s, "default", q.defaultPath, unused);
                        MergeString(s, "dirname", q.dirName, unused);
                        MergeString(s, "game_dir", q.gameDir, unused);
                        MergeBool(s, "replace_install", q.replaceInstall, unused);
                        MergeInt(s, "warning", q.warningCode, unused);
                        MergeInt(s, "error", q.errorCode, unused);
                        return true;
                    }) &&
        ReadSection(form, "language", r.languageQuestion, [&](const json::Object& s, LanguageQuestion& q) {
            // The list of choices is required when the section is present; the results of the next
            // two reads are ignored, so those lists may be missing.
            if (!ReadStringArray(s, "list", q.choices)) return false;
            ReadStringArray(s, "default", q.defaults);
            ReadStringArray(s, "language", q.languages);
            MergeInt(s, "error", q.errorCode, unused);
            return true;
        });
    if (!ok) return false;
    // Set first, so that a form without this member counts as not finalized even if the previous
    // one was.
    r.finalized = false;
    json::TryGetBool(form, "finalized", r.finalized);
    return true;
}

// Compares exactly: a tiny step in updateProgress or the same locales in another order count as a
// difference. The stateKnown mark is not compared.
bool ServerDataDiffers(const ServerDataValues& a, const ServerDataValues& b) {
    return a.installed != b.installed || a.playable != b.playable ||
           a.downloadComplete != b.downloadComplete ||
           a.patchApplicationComplete != b.patchApplicationComplete || a.needsRebase != b.needsRebase ||
           a.updateMethod != b.updateMethod || a.updateProgress != b.updateProgress ||
           a.supportsMultibox != b.supportsMultibox || a.lastPlayed != b.lastPlayed ||
           a.backgroundDownloadAvailable != b.backgroundDownloadAvailable ||
           a.backgroundDownloadComplete != b.backgroundDownloadComplete ||
           a.selectedLocale != b.selectedLocale || a.localVersion != b.localVersion ||
           a.currentVersion != b.currentVersion || a.installDir != b.installDir ||
           a.displayLocales != b.displayLocales || a.installedLocales != b.installedLocales;
}

// Needs data.serverData to be non-null, since it is dereferenced at once. The pointer is replaced
// even when the result is false, so false means equal values, not the same record.
bool ReplaceServerDataIfChanged(const ServerDataValues& fresh, GameData& data) {
    const bool differs = ServerDataDiffers(fresh, *data.serverData);
    // A new record rather than an update in place: listeners may still hold the old one.
    const ServerDataValues& kept = *data.serverData;
    // The new record is built while the old one is still held by data, because kept refers into
    // it.
    Scoped<ServerData> stored = MakeScoped<ServerData>(differs ? fresh : kept);
    // Set on both paths: a first reply that equals the stored values still marks the state as
    // known, though the function returns false.
    stored->stateKnown = true;
    data.serverData = stored;
    return differs;
}

}  // namespace Agent
