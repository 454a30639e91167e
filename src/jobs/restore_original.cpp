/*
 * Refuses unless the file's identity now equals the scanned one; a folder that cannot be opened, a
 * missing file and an absent scan identity all end in that same refusal.
 */
#include "jobs/restore_original.h"

#include "base/system_text.h"
#include "base/unique_fd.h"
#include "fix/side_files.h"

#include <fcntl.h>
#include <utility>

namespace clipvane {

outcome<std::string> restore_original(const std::string &path, const std::optional<file_identity> &scanned)
{
    // The folder opened once: the look and the restore are of one folder.
    const unique_fd folder(::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::string name = name_of(path);
    const std::optional<file_stat> now = folder ? file_stat_at(folder.get(), name) : std::nullopt;
    if (!scanned || !now || !same_identity(*now, *scanned))
        return failure{failure_kind::refused, QStringLiteral("it changed since it was scanned")};
    // An empty reason is the sign of success; otherwise the reason becomes the refusal's text
    // unchanged.
    restore_result restored = restore_newest_backup(folder.get(), name, true);
    if (!restored.reason.isEmpty())
        return failure{failure_kind::refused, std::move(restored.reason)};
    // The step gives the backup as a name beneath the folder, so the folder's path is put before
    // it.
    return join_path(folder_of(path), restored.backup);
}

} // namespace clipvane
