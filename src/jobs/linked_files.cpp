/*
 * Picks out the files whose link count is not explained by their own name and their numbered
 * backups, and pairs each with a refusal reason.
 */
#include "jobs/linked_files.h"

#include "fix/side_files.h"
#include "fix/write_back.h"

#include <sys/stat.h>

namespace clipvane {

std::map<QString, QString> files_with_other_names(const std::string &folder,
                                                  const std::map<std::string, file_identity> &identities)
{
    std::map<QString, QString> reasons;
    for (const auto &[name, identity] : identities) {
        if (identity.links <= 1)
            continue;
        const std::string path = folder + (folder.back() == '/' ? "" : "/") + name;
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0)
            continue;
        // With 3 links and one backup among them, 3 - 1 - 1 leaves 1 and the file is reported;
        // with 2 links and one backup, 0 remain.
        std::uint64_t others = info.st_nlink - 1;
        for (int n = 1; n <= 9 && others > 0; ++n)
            if (names(backup_path(path, n), info))
                --others;
        if (others > 0)
            reasons.emplace(QString::fromUtf8(name), other_names_reason(others));
    }
    return reasons;
}

} // namespace clipvane
