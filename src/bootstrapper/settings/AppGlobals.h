// The application's process-wide globals: the superstrapper flag and the installed personality.
#pragma once

#include <memory>

#include "bootstrapper/settings/Personality.h"

namespace Bootstrapper {

// Set when the settings came from a "game_map" entry: the program serves the product "--game" names.
bool IsSuperstrapper();
void SetSuperstrapper(bool superstrapper);

// Installs the factory (deleting one installed before) and forgets the personality made by the old one.
void InstallPersonalityFactory(std::unique_ptr<PersonalityFactory> factory);
// The personality of the run, made through the installed factory on first use; null when none is installed.
// It lives until ReleasePersonality.
Personality* GetPersonality();
// Deletes the factory and the personality, leaving both empty.
void ReleasePersonality();

}  // namespace Bootstrapper
