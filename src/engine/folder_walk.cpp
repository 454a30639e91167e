/*
 * Walks a folder, and on request the folders beneath it, and collects the video files it finds.
 * list_video_files notes the root's identity and then starts visit, which records a folder's own
 * files before it goes down into its subfolders through visit_subfolder. That one decides whether
 * a subfolder is entered, and calls visit again. What is passed over goes into the result with a
 * reason. A root that cannot be listed throws, while a subfolder that cannot be listed is recorded
 * and the walk goes on.
 */
#include "engine/folder_walk.h"

#include "base/folder_listing.h"
#include "base/system_text.h"
#include "base/unique_fd.h"
#include "base/video_names.h"

#include <QByteArray>

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <stdexcept>
#include <sys/stat.h>
#include <utility>

namespace clipvane {

namespace {

QString cannot_list_text(const std::string &folder_path, int error_number)
{
    return QStringLiteral("Cannot list folder %1: %2").arg(display_path(folder_path), system_reason(error_number));
}

// `type` is the kind the listing reports. It is only a hint, since some file systems give
// DT_UNKNOWN for their entries.
struct entry {
    std::string name;
    unsigned char type = DT_UNKNOWN;
};

// The entries of the open folder `folder` in the order the listing gives
// them; false with errno when it cannot be listed.
bool list_entries(int folder, std::vector<entry> &entries)
{
    return list_folder(folder, [&entries](const std::string &name, unsigned char type) {
        entries.push_back({name, type});
    });
}

// What kind of entry a video name in `folder` stands for, when it is not
// a regular file (after following links); empty for a regular file. One
// look at the entry itself (`known`, when the caller has it), and one
// more at its target for a link; `own` gets the entry's own facts (a
// link's own) and `link` whether it is one.
QString not_regular(int folder, const std::string &name, file_stat &own, bool &link,
                    const struct stat *known = nullptr)
{
    struct stat info {};
    if (known)
        info = *known;
    else if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return QStringLiteral("no longer there");
    // Taken before the next look, which overwrites `info` with the facts of a link's target.
    own = file_stat_of(info);
    link = S_ISLNK(info.st_mode);
    // Flags of 0 make fstatat follow the link, so the tests below judge the target.
    if (link && ::fstatat(folder, name.c_str(), &info, 0) != 0) {
        if (errno == ELOOP)
            return QStringLiteral("a link loop");
        if (errno == ENOENT)
            return QStringLiteral("a dangling link");
        return {}; // let the reader say why it cannot open it
    }
    if (S_ISREG(info.st_mode))
        return {};
    if (S_ISDIR(info.st_mode))
        return QStringLiteral("a folder");
    if (S_ISFIFO(info.st_mode))
        return QStringLiteral("a FIFO");
    if (S_ISSOCK(info.st_mode))
        return QStringLiteral("a socket");
    if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode))
        return QStringLiteral("a device");
    return QStringLiteral("not a regular file");
}

// `name` beneath the walked folder, and as messages show it.
std::string beneath(const std::string &relative_folder, const std::string &name)
{
    // "Day 1" and "take1.mov" give "Day 1/take1.mov"; in the root the name stays as it is.
    return relative_folder.empty() ? name : relative_folder + '/' + name;
}

// One walk: the root's device, the folders seen, what was found.
class walk {
public:
    walk(const std::string &root_path, const walk_options &options) : root_path_(root_path), options_(options) {}

    // Lists `folder` (`relative` beneath the root; empty for the root),
    // then its subfolders; false when cancelled.
    bool visit(int folder, const std::string &relative)
    {
        // Cancelling is noticed when a folder is entered, not between the entries of one.
        if (options_.cancel && options_.cancel->cancelled())
            return false;
        std::vector<entry> entries;
        if (!list_entries(folder, entries)) {
            // Saved at once, because later calls may change errno.
            const int error = errno;
            if (relative.empty())
                throw std::runtime_error(cannot_list_text(root_path_, error).toStdString());
            unlistable(relative, error);
            return true;
        }
        std::vector<std::string> subfolders;
        for (const entry &e : entries) {
            const bool video = is_video_name(e.name);
            // Without subfolders, other names are dropped before any system call is spent on them.
            if (!video && !options_.subfolders)
                continue;
            const std::string name = beneath(relative, e.name);
            struct stat info {};
            bool stated = false;
            if (options_.subfolders) {
                // Only what may be a folder needs a look: the listing says
                // most entries' kind.
                const bool maybe_folder = e.type == DT_DIR || e.type == DT_LNK || e.type == DT_UNKNOWN;
                // The link itself is looked at, so a real folder can be told from a link to one. A
                // folder named like a video, such as "a.mov", is entered as a folder here.
                if (maybe_folder && ::fstatat(folder, e.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
                    if (S_ISDIR(info.st_mode)) {
                        subfolders.push_back(e.name);
                        continue;
                    }
                    struct stat target {};
                    if (S_ISLNK(info.st_mode) && ::fstatat(folder, e.name.c_str(), &target, 0) == 0
                        && S_ISDIR(target.st_mode)) {
                        // Links to folders are listed as left out whatever their name. A link to a
                        // file goes on and is judged by its name like any other entry.
                        left_out(name, QStringLiteral("a link to a folder"));
                        continue;
                    }
                    // Only the facts of a regular file are handed on to not_regular, which saves
                    // it a second look; for a link it does both looks itself.
                    stated = S_ISREG(info.st_mode);
                }
                if (!video)
                    continue;
            }
            file_stat facts;
            bool link = false;
            const QString kind = not_regular(folder, e.name, facts, link, stated ? &info : nullptr);
            if (!kind.isEmpty()) {
                left_out(name, QStringLiteral("%1, not a video file").arg(kind));
                continue;
            }
            if (!options_.quiet && !is_valid_utf8(name))
                write_line(stderr, QStringLiteral("Name is not valid UTF-8: %1 (shown with U+FFFD for each invalid byte)")
                               .arg(escaped(display_path(join_path(root_path_, name)))));
            // files, facts and linked grow together, so the same index means the same file in all
            // three.
            result_.files.push_back(name);
            result_.facts.push_back(facts);
            result_.linked.push_back(link);
        }
        // Passes the running total for the whole walk, not the count for this folder.
        if (options_.found)
            options_.found(result_.files.size());
        // The open `folder` is still needed to open each subfolder, so one descriptor stays open
        // for every level of depth.
        for (const std::string &name : subfolders) {
            if (!visit_subfolder(folder, beneath(relative, name), name))
                return false;
        }
        return true;
    }

    // Has to run before visit: the test for other file systems compares with root_device_, and a
    // loop back to the root is found only when the root is in seen_.
    void mark_root(int folder)
    {
        struct stat info {};
        if (::fstat(folder, &info) == 0) {
            root_device_ = info.st_dev;
            seen_.insert({{info.st_dev, info.st_ino}, std::string()});
        }
    }

    // Moves the result out, so it is called once, after the walk.
    walk_result take() { return std::move(result_); }

private:
    bool visit_subfolder(int parent, const std::string &relative, const std::string &name)
    {
        if (is_system_folder_name(name)) {
            left_out(relative, QStringLiteral("a snapshot or system folder"));
            return true;
        }
        // Opened relative to the parent's descriptor. O_NOFOLLOW refuses a link that has taken the
        // folder's place since the listing.
        unique_fd folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder) {
            const int error = errno;
            struct stat info {};
            // Either error can come from a link, so a second look confirms it. A folder that has
            // vanished or become something else is passed over without a message.
            if ((error == ELOOP || error == ENOTDIR)
                && ::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
                left_out(relative, QStringLiteral("a link to a folder")); // made one since it was listed
            else if (error != ENOENT && error != ENOTDIR)
                unlistable(relative, error);
            return true;
        }
        // Asks the open descriptor rather than the name, so device and inode belong to the very
        // folder that will be listed.
        struct stat info {};
        if (::fstat(folder.get(), &info) != 0) {
            unlistable(relative, errno);
            return true;
        }
        if (info.st_dev != root_device_ && !options_.cross_mounts) {
            left_out(relative, QStringLiteral("on another file system"));
            return true;
        }
        // Device and inode identify a folder under any path. insert keeps an existing entry, so
        // `seen` holds the path under which the folder was first met, empty for the root. Entries
        // stay after a folder is done, so a second path to it is caught even when it is not a
        // parent.
        const auto [seen, first] = seen_.insert({{info.st_dev, info.st_ino}, relative});
        if (!first) {
            left_out(relative, QStringLiteral("the same folder as %1 (a loop)")
                                   .arg(escaped(display_path(seen->second.empty()
                                                                 ? root_path_
                                                                 : join_path(root_path_, seen->second)))));
            return true;
        }
        return visit(folder.get(), relative);
    }

    void left_out(const std::string &relative, const QString &why)
    {
        const std::string path = join_path(root_path_, relative);
        if (!options_.quiet)
            write_line(stderr, QStringLiteral("Left out %1: %2").arg(escaped(display_path(path)), why));
        // Recorded even when quiet, which silences only the printed line. The path is stored as
        // raw bytes; escaping is for the terminal alone.
        result_.left_out.push_back({path, why});
    }

    void unlistable(const std::string &relative, int error)
    {
        const std::string path = join_path(root_path_, relative);
        if (!options_.quiet)
            write_line(stderr, escaped(cannot_list_text(path, error)));
        // Kept apart from left_out: these folders should have been read but could not be.
        result_.unlisted.push_back({path, QStringLiteral("cannot list this folder (%1)").arg(system_reason(error))});
    }

    // References, so the path and the options must outlive the walk.
    const std::string &root_path_;
    const walk_options &options_;
    dev_t root_device_ = 0;
    std::map<std::pair<dev_t, ino_t>, std::string> seen_;
    walk_result result_;
};

} // namespace

bool is_system_folder_name(const std::string &name)
{
    // rfind with position 0 tests only the start, so ".Trash-1000" matches. The other names must
    // match exactly, including case.
    return name == ".snapshot" || name == ".zfs" || name == "@eaDir" || name.rfind(".Trash-", 0) == 0
        || name == "$RECYCLE.BIN" || name == "System Volume Information";
}

walk_result list_video_files(int folder, const std::string &folder_path, const walk_options &options)
{
    walk w(folder_path, options);
    w.mark_root(folder);
    const bool finished = w.visit(folder, std::string());
    walk_result result = w.take();
    // A cancelled walk still returns what it had found by then, marked as incomplete.
    result.cancelled = !finished;
    return result;
}

} // namespace clipvane
