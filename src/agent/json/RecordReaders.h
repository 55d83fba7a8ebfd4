// Which agent reply member fills which record field, and how a merged reply is judged "changed".
#pragma once

#include "agent/api/Records.h"
#include "foundation/json/Elements.h"

namespace Agent {

// "patch on demand" 0, "client update" 1, any other text 2.
int32_t UpdateMethodFromText(const std::string& text);

// Fills a new record from the product members; installed and stateKnown are never read.
void ReadProductFields(const json::Object& reply, ServerDataValues& record);
// Assigns every present, well-typed product member that differs; true when any field changed.
bool UpdateProductFields(const json::Object& reply, ServerDataValues& record);
// previousErrorCode takes errorCode first; then as UpdateProductFields for the progress members.
bool UpdateProgressFields(const json::Object& reply, InstallProgressValues& progress);
// Reads the sections eula, tome_path, game_dir, language, then finalized; stops at the first section that
// fails (what was read before it stays).
bool ReadInstallForm(const json::Object& form, InstallFormValues& record);
// Compares every field but stateKnown.
bool ServerDataDiffers(const ServerDataValues& a, const ServerDataValues& b);
// The new record replaces the stored one when they differ; either way the stored one is then known.
bool ReplaceServerDataIfChanged(const ServerDataValues& fresh, GameData& data);

}  // namespace Agent
