#pragma once

// "Restore Original…": a written file's newest backup back under its name.

#include "base/outcome.h"
#include "fix/file_identity.h"

#include <QString>

#include <optional>
#include <string>

namespace clipvane {

// Puts the newest backup of `path` back under its name, replacing the
// file there, through the write's own restore step (restore_newest_backup):
// the backup's name goes and its bytes are the file again. Returns the
// backup put back, or why nothing was done (kind refused): when the file
// is no longer as it was scanned (`scanned`; absent: not scanned), so
// that another program's change is never lost, "it changed since it was
// scanned"; else the restore step's reason.
outcome<std::string> restore_original(const std::string &path, const std::optional<file_identity> &scanned);

} // namespace clipvane
