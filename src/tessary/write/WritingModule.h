// Puts the archive writing code in place of the archive code's stand-ins.
#pragma once

namespace Veltrane::Tessary {

// Installs the file writers, the preparation for in-place writes and the restore of write-cache backups.
void InstallArchiveWriting();

}  // namespace Veltrane::Tessary
