/*
 * Compares files by what stat says of them, without reading their contents, and finds names that
 * cannot be told apart once shown.
 */
#include "fix/file_identity.h"

#include "base/system_text.h"

#include <sys/stat.h>

namespace clipvane {

bool same_identity(const file_identity &a, const file_identity &b)
{
    return a.size == b.size && a.modified_ns == b.modified_ns && a.changed_ns == b.changed_ns;
}

bool same_inode(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::optional<file_identity> identify(const std::string &path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return std::nullopt;
    return file_stat_of(info);
}

bool shown_name_is_ambiguous(const std::map<std::string, file_identity> &identities, const QString &shown)
{
    if (!shown.contains(QChar::ReplacementCharacter))
        return false;
    // Two names that differ only in one invalid byte, 0xff in one and 0xfe in the other, both show
    // U+FFFD there and bring `alike` to 2.
    int alike = 0;
    for (const auto &entry : identities)
        alike += display_path(entry.first) == shown;
    return alike > 1;
}

QString ambiguous_name_reason()
{
    return QStringLiteral("its name looks the same as another file's that is not valid UTF-8");
}

} // namespace clipvane
