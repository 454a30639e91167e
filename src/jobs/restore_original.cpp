#include "jobs/restore_original.h"

#include "fix/side_files.h"

namespace clipvane {

restore_outcome restore_original(const std::string &path, const std::optional<file_identity> &scanned)
{
    restore_outcome outcome;
    const std::optional<file_identity> now = identify(path);
    if (!scanned || !now || !same_identity(*now, *scanned)) {
        outcome.reason = QStringLiteral("it changed since it was scanned");
        return outcome;
    }
    const restore_result restored = restore_newest_backup(path, true);
    outcome.backup = restored.backup;
    outcome.reason = restored.reason;
    return outcome;
}

} // namespace clipvane
