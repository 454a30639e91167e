#include "jobs/restore_original.h"

#include "fix/side_files.h"

#include <utility>

namespace clipvane {

outcome<std::string> restore_original(const std::string &path, const std::optional<file_identity> &scanned)
{
    const std::optional<file_identity> now = identify(path);
    if (!scanned || !now || !same_identity(*now, *scanned))
        return failure{failure_kind::refused, QStringLiteral("it changed since it was scanned")};
    restore_result restored = restore_newest_backup(path, true);
    if (!restored.reason.isEmpty())
        return failure{failure_kind::refused, std::move(restored.reason)};
    return std::move(restored.backup);
}

} // namespace clipvane
