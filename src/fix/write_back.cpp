#include "fix/write_back.h"

#include "base/file_system.h"
#include "base/helper_files.h"
#include "base/helper_programs.h"
#include "base/system_text.h"
#include "base/unique_fd.h"
#include "base/video_names.h"
#include "base/child_process.h"
#include "base/framing.h"
#include "base/memory_limit.h"
#include "base/sandbox_status.h"
#include "fix/file_copy.h"
#include "fix/read_lease.h"
#include "protocol/field_dump.h"
#include "protocol/reader_protocol.h"
#include "protocol/writer_protocol.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#ifdef __linux__
#include <linux/fs.h>
#endif

extern char **environ;

namespace clipvane {

QString other_names_reason(std::uint64_t others)
{
    return others == 1 ? QStringLiteral("it has 1 other name (a hard link); writing would separate it from it")
                       : QStringLiteral("it has %1 other names (hard links); writing would separate it from them")
                             .arg(others);
}

namespace {

using clock = std::chrono::steady_clock;

// --- Child programs ----------------------------------------------------------

struct child_options {
    std::chrono::milliseconds timeout{};
    // The time limit counts from the child's last output, not its start:
    // a check that reads a large file on slow storage keeps going while
    // it makes progress.
    bool output_is_progress = false;
    const cancel_token *cancel = nullptr;
    // Asked while the child runs: a reason to stop it, or empty.
    std::function<QString()> stop_reason;
    // Killed once its output is longer (0: no cap of its own).
    std::size_t output_cap = 0;
    // The open folder it starts in, where the names it is given are.
    int folder = -1;
    // Descriptors of ours it gets, each as {ours, its number}.
    std::vector<std::pair<int, int>> hand_down;
    // Its whole environment; absent: ours.
    std::optional<std::vector<std::string>> environment;
};

struct child_result {
    std::optional<int> status; // absent when it was killed: over its time or stopped
    QString stopped;           // why it was stopped ("cancelled", ...)
    bool over_output_cap = false; // killed for saying more than options.output_cap
    std::string out;
    std::string err;
};

// Runs a program with `input` on its standard input and its output
// collected through pipes: nothing of the values passed or read lands in
// a file. Kills it when over its time, cancelled or stopped.
child_result run_child(const std::vector<std::string> &arguments, const std::string &input,
                       const child_options &options)
{
    child_setup setup;
    setup.argv = arguments;
    setup.in = setup.out = setup.err = child_stream::pipe;
    setup.working_folder = options.folder;
    setup.hand_down = options.hand_down;
    setup.environment = options.environment;
    child_process child;
    if (const std::optional<start_failure> failed = child.start(setup)) {
        if (failed->making_pipe)
            throw std::runtime_error("cannot make a pipe: " + system_reason(failed->error).toStdString());
        throw std::runtime_error(QStringLiteral("cannot start %1: %2")
                                     .arg(display_path(arguments[0]), system_reason(failed->error))
                                     .toStdString());
    }
    child_result result;
    child_watch watch;
    watch.timeout = options.timeout;
    watch.output_is_progress = options.output_is_progress;
    watch.cancel = options.cancel;
    watch.output_cap = options.output_cap;
    if (options.stop_reason)
        watch.stop = [&] {
            result.stopped = options.stop_reason();
            return !result.stopped.isEmpty();
        };
    child_run run = child.run_to_end(input, watch);
    if (run.wait_error != 0)
        throw std::runtime_error("cannot wait for a child: " + system_reason(run.wait_error).toStdString());
    if (run.killed == child_kill::cancelled)
        result.stopped = QStringLiteral("cancelled");
    result.over_output_cap = run.killed == child_kill::over_output_cap;
    result.status = run.status;
    result.out = std::move(run.out);
    result.err = std::move(run.err);
    return result;
}

bool exited_zero(const child_result &r)
{
    return r.status && WIFEXITED(*r.status) && WEXITSTATUS(*r.status) == 0;
}

// Why a child program failed, in words; `who` names it ("the writer").
QString child_failure(const QString &who, const child_result &r, const child_options &options)
{
    if (!r.stopped.isEmpty())
        return r.stopped;
    const qint64 seconds = std::chrono::duration_cast<std::chrono::seconds>(options.timeout).count();
    if (!r.status)
        return options.output_is_progress ? QStringLiteral("%1 made no progress for %2 s").arg(who).arg(seconds)
                                          : QStringLiteral("%1 did not finish within %2 s").arg(who).arg(seconds);
    if (WIFSIGNALED(*r.status))
        return QStringLiteral("%1 stopped (signal %2)").arg(who).arg(WTERMSIG(*r.status));
    if (const char *call = sandbox::stopped_call(*r.status))
        return QStringLiteral("%1 tried to %2 and was stopped").arg(who, QLatin1String(call));
    QString message = QString::fromUtf8(r.err.data(), qsizetype(r.err.size())).trimmed();
    if (message.isEmpty())
        message = QStringLiteral("exit status %1").arg(WEXITSTATUS(*r.status));
    return QStringLiteral("%1 failed: %2").arg(who, message);
}

// Why not to write the file `info`; `own_names` of its names are backup
// names a killed write of ours left, which the write removes.
QString refusal(const struct stat &info, const std::string &name, const file_identity &scanned,
                std::uint64_t own_names = 0)
{
    if (S_ISLNK(info.st_mode))
        return QStringLiteral("it is a symbolic link");
    if (!S_ISREG(info.st_mode))
        return QStringLiteral("it is not a regular file");
    if (info.st_nlink > 1 + own_names)
        return other_names_reason(info.st_nlink - 1 - own_names);
    // By its mode, not by access(): root may write anything, and a file
    // its owner marked read-only is one nobody meant to change.
    if ((info.st_mode & S_IWUSR) == 0)
        return QStringLiteral("it is read-only");
    if (!same_identity(file_stat_of(info), scanned))
        return QStringLiteral("it changed since it was scanned");
    if (!is_valid_utf8(name))
        return QStringLiteral("its name is not valid UTF-8");
    return {};
}

// Why the file or folder open on `fd` refuses what a write does to it
// (`folder`: a new file made in it and renamed over the old one; a file:
// renamed away and replaced), from the marks its file system keeps beside
// its mode: immutable, or append-only. Empty when neither, or where the
// file system keeps no such marks or does not tell (FUSE answers ENOTTY).
QString mark_refusal(int fd, bool folder)
{
    bool immutable = false, append_only = false;
#if defined(__linux__)
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0)
        return {};
    immutable = (flags & FS_IMMUTABLE_FL) != 0;
    append_only = (flags & FS_APPEND_FL) != 0;
#elif defined(__APPLE__)
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return {};
    immutable = (info.st_flags & (UF_IMMUTABLE | SF_IMMUTABLE)) != 0;
    append_only = (info.st_flags & (UF_APPEND | SF_APPEND)) != 0;
#else
    (void)fd;
#endif
    if (immutable)
        return folder ? QStringLiteral("its folder is marked immutable (chattr +i): nothing can be added to it or renamed in it")
                      : QStringLiteral("it is marked immutable (chattr +i): it cannot be replaced");
    if (append_only)
        return folder ? QStringLiteral("its folder is marked append-only (chattr +a): nothing in it can be renamed")
                      : QStringLiteral("it is marked append-only (chattr +a): it cannot be replaced");
    return {};
}

std::optional<std::string> utf8_of(const std::optional<QString> &value)
{
    if (!value)
        return std::nullopt;
    return value->toUtf8().toStdString();
}

// The check's refusal, or empty when it passed; `failure` when it gave
// no answer (a crash, a kill, a usage error, a malformed line).
QString check_outcome(const child_result &r, const QString &failure)
{
    if (!r.status || !WIFEXITED(*r.status))
        return failure;
    const std::optional<protocol::check_answer> answer = protocol::decode_check_answer(WEXITSTATUS(*r.status), r.err);
    if (!answer)
        return failure;
    return answer->passed ? QString() : QString::fromStdString(answer->reason);
}

// --- MKV ---------------------------------------------------------------------

// The full path of a mkvtoolnix program: looked for on PATH, then where
// package managers put it, so that a window started from a desktop menu
// or the Finder (with a short PATH, or none) finds the same tools as a
// terminal does. Empty when it is nowhere.
std::string find_tool(const std::string &name)
{
    std::vector<std::string> folders;
    if (const char *path = std::getenv("PATH")) {
        const std::string list = path;
        for (std::size_t at = 0; at <= list.size();) {
            const std::size_t colon = std::min(list.find(':', at), list.size());
            if (colon > at)
                folders.push_back(list.substr(at, colon - at));
            at = colon + 1;
        }
    }
    for (const char *usual : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin"})
        folders.emplace_back(usual);
    for (const std::string &folder : folders) {
        const std::string candidate = folder + '/' + name;
        if (folder[0] == '/' && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

// Our environment for a tool. mkvtoolnix stops with an exception when the
// user's locale is not installed, and words its messages in the user's
// language: it gets a locale that exists everywhere and English.
std::vector<std::string> tool_environment()
{
    std::vector<std::string> environment;
    for (char **e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("LC_", 0) != 0 && entry.rfind("LANG=", 0) != 0 && entry.rfind("LANGUAGE=", 0) != 0)
            environment.push_back(entry);
    }
#ifdef __APPLE__
    environment.push_back("LC_ALL=en_US.UTF-8");
#else
    environment.push_back("LC_ALL=C.UTF-8");
#endif
    return environment;
}

// The last non-empty line a tool wrote (mkvtoolnix says what went wrong on
// its standard output), to name its reason.
QString last_line(const child_result &r)
{
    for (const std::string *text : {&r.out, &r.err}) {
        const QList<QByteArray> lines = QByteArray::fromStdString(*text).trimmed().split('\n');
        if (!lines.isEmpty() && !lines.last().trimmed().isEmpty())
            return QString::fromUtf8(lines.last().trimmed());
    }
    return {};
}

// What the steps of an MKV's write share.
struct mkv_write {
    int folder;              // where the copy is
    const std::string &name; // the copy's name there
    const tag_values &values;
    const write_settings &settings;
    child_options options;   // for every program it runs
    std::string launcher;    // clipvane-launch
};

// Runs the mkvtoolnix program `tool` through the launcher, which lets it
// read (or, with `write`, also write) the copy and use `files`.
child_result run_tool(const mkv_write &w, const std::string &tool, const std::vector<std::string> &arguments,
                      bool write, std::initializer_list<const helper_file *> files)
{
    const std::string program = find_tool(tool);
    if (program.empty()) {
        child_result missing;
        missing.status = 127 << 8; // as a shell says it
        missing.err = "cannot find " + tool + " (is mkvtoolnix installed?)";
        return missing;
    }
    child_options o = w.options;
    o.environment = tool_environment();
    for (const helper_file *file : files)
        o.hand_down.emplace_back(file->fd(), file->fd());
    return run_child(launch_command(w.launcher, w.name, write, program, arguments), {}, o);
}

// Why the mkvtoolnix program `tool` failed, as the writer's failure
// (`what` it could not do); empty when it exited below 2 (0: done, 1: done
// with warnings).
QString tool_failure(const mkv_write &w, const std::string &tool, const child_result &r, const QString &what)
{
    if (!r.stopped.isEmpty())
        return r.stopped;
    if (!r.status) // over its time: the writer's, as when the writer ran it
        return child_failure(QStringLiteral("the writer"), r, w.options);
    const QString name = QString::fromStdString(tool);
    if (WIFSIGNALED(*r.status))
        return QStringLiteral("the writer failed: %1 stopped (signal %2)").arg(name).arg(WTERMSIG(*r.status));
    if (const char *call = sandbox::stopped_call(*r.status))
        return QStringLiteral("the writer failed: %1 tried to %2 and was stopped").arg(name, QLatin1String(call));
    if (WEXITSTATUS(*r.status) < 2)
        return {};
    return QStringLiteral("the writer failed: %1: %2").arg(what, last_line(r));
}

// Runs the writer for one of its MKV steps, with `hand_down` its
// descriptors; the reason it failed, or empty. `out` gets what it said.
QString run_mkv_writer(const mkv_write &w, writer_step step, std::vector<std::pair<int, int>> hand_down,
                       std::string *out = nullptr)
{
    child_options o = w.options;
    o.hand_down = std::move(hand_down);
    const child_result writer =
        run_child(writer_command(w.settings.writer_program, "mkv", w.name, step),
                  protocol::encode_writer_values({utf8_of(w.values.title), utf8_of(w.values.comment)}), o);
    if (exited_zero(writer)) {
        if (out)
            *out = writer.out;
        return {};
    }
    return child_failure(QStringLiteral("the writer"), writer, o);
}

// The steps, in order (see write_mkv_copy); empty, or the reason as
// write_tags gives it.
QString run_mkv_steps(const mkv_write &w)
{
    if (w.launcher.empty())
        return QStringLiteral("cannot find the program clipvane-launch");
    remove_stale_helper_folders();
    const helper_folder helpers;
    helper_file extracted(helpers, "tags.xml"), merged(helpers, "global-tags.xml"), options(helpers, "options.json");
    // A comment goes into the file's tags, which mkvpropedit replaces all
    // at once: mkvextract takes them out and the writer sets the comment
    // in them. A title goes into the segment's information and needs
    // neither, unless the tags keep a TITLE beside it, which players would
    // show in its place: the writer says so, and the tags lose it.
    writer_step step = writer_step::write;
    std::vector<std::pair<int, int>> tag_files;
    bool take_tags_out = bool(w.values.comment);
    if (!take_tags_out) {
        std::string said;
        if (QString reason = run_mkv_writer(w, step, {}, &said); !reason.isEmpty())
            return reason;
        take_tags_out = said == "title tag\n";
    }
    if (take_tags_out) {
        const child_result extract =
            run_tool(w, "mkvextract", {"--ui-language", "en_US", as_operand(w.name), "tags", extracted.path()},
                     false, {&extracted});
        if (QString failed = tool_failure(w, "mkvextract", extract, QStringLiteral("mkvextract cannot read its tags"));
            !failed.isEmpty())
            return failed;
        step = writer_step::mkv_tags;
        tag_files = {{extracted.fd(), 3}, {merged.fd(), 4}};
    }
    if (take_tags_out) {
        if (QString reason = run_mkv_writer(w, step, tag_files); !reason.isEmpty())
            return reason;
    }

    // The title and the tags, from an options file: one argument may not
    // exceed 128 KiB, a value may.
    QJsonArray arguments;
    arguments.append(QStringLiteral("--ui-language"));
    arguments.append(QStringLiteral("en_US"));
    arguments.append(QString::fromStdString(as_operand(w.name)));
    if (w.values.title) {
        arguments.append(QStringLiteral("--edit"));
        arguments.append(QStringLiteral("info"));
        arguments.append(QStringLiteral("--set"));
        arguments.append(QStringLiteral("title=") + *w.values.title);
    }
    if (merged.size() > 0) {
        arguments.append(QStringLiteral("--tags"));
        arguments.append(QStringLiteral("global:") + QString::fromStdString(merged.path()));
    }
    options.set(QJsonDocument(arguments).toJson(QJsonDocument::Compact).toStdString());
    const child_result edit = run_tool(w, "mkvpropedit", {"@" + options.path()}, true, {&options, &merged});
    const QString failed = tool_failure(w, "mkvpropedit", edit, QStringLiteral("mkvpropedit could not write it"));
    if (!failed.isEmpty()) {
        // mkvtoolnix words a full disk as "an unknown error".
        const std::optional<std::uint64_t> free_bytes = free_space(w.folder);
        if (edit.stopped.isEmpty() && edit.status && free_bytes && *free_bytes < (64u << 10))
            return QStringLiteral("the writer failed: cannot write the copy (%1)").arg(system_reason(ENOSPC));
        return failed;
    }
    return run_mkv_writer(w, writer_step::mkv_finish, {});
}

// The steps for the MKV `name` in `folder`, each program run with `o`.
QString write_mkv(int folder, const std::string &name, const tag_values &values, const write_settings &settings,
                  child_options o)
{
    o.folder = folder;
    const mkv_write w{folder, name, values, settings, std::move(o),
                      settings.launch_program.empty() ? find_launch_program() : settings.launch_program};
    return run_mkv_steps(w);
}

// One write of one file: the steps in order, each returning the reason
// it cannot go on, or empty. Owns the descriptors, the lease, the lock and
// the copy, and removes the copy unless it was put in place.
class tag_write {
public:
    tag_write(const held_folder &folder, const std::string &name, const tag_values &values,
              const write_settings &settings, const cancel_token *cancel)
        : folder_(folder), name_(name), path_(join_path(folder.path, name)), temporary_(temporary_path(name)),
          values_(values), settings_(settings), cancel_(cancel)
    {
    }
    // The copy goes by the folder's handle: found wherever the folder
    // has been moved since.
    ~tag_write()
    {
        if (copy_created_ && !swapped_ && names(dir(), temporary_, created_))
            ::unlinkat(dir(), temporary_.c_str(), 0);
    }
    tag_write(const tag_write &) = delete;
    tag_write &operator=(const tag_write &) = delete;

    QString check_values() const;
    QString check_file(const file_identity &scanned);
    QString check_writable();
    QString open_original();
    QString make_locked_copy();
    QString run_writer();
    QString prove_copy();
    QString seal_copy();
    QString swap_in();

    std::string backup() const { return backup_; }
    // The reason as the user reads it: cancelled when cancelled, and the
    // user's file named instead of our hidden copy.
    QString in_user_terms(const QString &reason) const;

private:
    int dir() const { return folder_.fd; }
    bool cancelled() const { return cancel_ && cancel_->cancelled(); }
    // Why not to go on: the folder is no longer where it was opened, and
    // a write there would not be the one asked for.
    QString folder_in_place() const;
    // Why to stop now: cancelled, or another program opened the file.
    QString stop_reason() const
    {
        return cancelled() ? QStringLiteral("cancelled") : lease_.broken();
    }
    child_options options(bool output_is_progress = false) const
    {
        child_options o;
        o.timeout = settings_.timeout;
        o.output_is_progress = output_is_progress;
        o.cancel = cancel_;
        o.stop_reason = [this] { return lease_.broken(); };
        o.folder = dir();
        return o;
    }
    // The original as it is now, against what this write started from.
    QString original_unchanged() const;
    QString read_fields(const std::string &name, const QString &which,
                        std::map<std::string, std::string> &fields) const;
    // Removes the backup names a killed write left on the file (see
    // check_file), now that this write holds its copy.
    QString drop_unfinished_backups();
    QString keep_backup();
    QString copy_backup();
    // Why not to put the copy in place: the backup kept is no longer
    // under its name.
    QString backup_lost() const;
    // Whether the backup can be a hard link here; else it is a copy.
    bool takes_hard_links() const;
    // Room for a backup that must be a copy, beside the new copy.
    QString check_backup_space() const;
    // Puts the written copy in the original's place; the reason it cannot.
    QString exchange_in();
    // After an exchange the system says it made: the names hold what they
    // should, or are put back.
    QString check_exchange();
    // Removes the backup this write kept; returns `reason`.
    QString drop_backup(const QString &reason);
    // A disk that fills up under the writer may show only as a value that
    // does not read back, or a copy the library cannot read: say so.
    QString or_full_disk(const QString &reason) const;

    const held_folder &folder_;
    // The file's name in the folder, its path as messages show it, and
    // its copy's name.
    const std::string name_, path_, temporary_;
    const tag_values &values_;
    const write_settings &settings_;
    const cancel_token *cancel_;
    std::string container_;
    struct stat info_ {};    // the original when this write began
    struct stat created_ {}; // the copy as created
    bool copy_created_ = false;
    bool swapped_ = false;
    std::uint64_t own_names_ = 0; // backup names of the file left by a killed write
    struct stat backup_info_ {}; // the backup kept, as kept
    unique_fd original_, copy_, lock_;
    read_lease lease_;
    std::string backup_;
};

QString tag_write::in_user_terms(const QString &reason) const
{
    if (cancelled())
        return QStringLiteral("cancelled");
    QString text = reason;
    text.replace(display_path(join_path(folder_.path, temporary_)), display_path(path_));
    text.replace(display_path(temporary_), display_path(name_));
    return text;
}

QString tag_write::check_values() const
{
    const std::pair<const char *, const std::optional<QString> *> written[] = {
        {"title", &values_.title}, {"comment", &values_.comment}};
    const bool matroska = is_matroska_name(name_);
    for (const auto &[name, value] : written) {
        if (!*value)
            continue;
        if ((*value)->toUtf8().size() > max_value_bytes)
            return QStringLiteral("the %1 is over 1 MiB").arg(QLatin1String(name));
        // A tool's arguments end at a NUL: the value would be cut there.
        if ((*value)->contains(QChar(0)))
            return QStringLiteral("a %1 cannot contain a NUL character").arg(QLatin1String(name));
        // An MKV's tags pass through XML 1.0, which has no other C0 controls.
        if (matroska) {
            for (const QChar c : **value) {
                if (c.unicode() < 0x20 && c != QLatin1Char('\t') && c != QLatin1Char('\n') && c != QLatin1Char('\r'))
                    return QStringLiteral("an MKV file's %1 cannot contain the control character U+%2")
                        .arg(QLatin1String(name),
                             QString::number(c.unicode(), 16).toUpper().rightJustified(4, QLatin1Char('0')));
            }
        }
    }
    return {};
}

QString tag_write::folder_in_place() const
{
    if (!still_at(dir(), folder_.path))
        return QStringLiteral("its folder was moved or renamed while it was being written");
    return {};
}

QString tag_write::check_file(const file_identity &scanned)
{
    if (QString moved = folder_in_place(); !moved.isEmpty())
        return moved;
    if (::fstatat(dir(), name_.c_str(), &info_, AT_SYMLINK_NOFOLLOW) != 0)
        return QStringLiteral("cannot read it (%1)").arg(system_reason(errno));
    // A live write of this file holds its copy until it ends: its backup
    // and its copy are its own, and nothing here may touch them.
    if (is_held(dir(), temporary_))
        return QStringLiteral("another write of it is in progress");
    // Backup names that are the file itself are left by a killed write;
    // they go once this write holds its copy (make_locked_copy).
    if (S_ISREG(info_.st_mode) && info_.st_nlink > 1)
        own_names_ = unfinished_backups(dir(), name_, info_);
    if (QString reason = refusal(info_, name_, scanned, own_names_); !reason.isEmpty())
        return reason;
    // What cannot be replaced says so now, not after the copy, the writer
    // and both checks.
    {
        const unique_fd file(::openat(dir(), name_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
        if (file) {
            if (QString marked = mark_refusal(file.get(), false); !marked.isEmpty())
                return marked;
        }
        if (QString marked = mark_refusal(dir(), true); !marked.isEmpty())
            return marked;
        // In a sticky folder (as /tmp) only the file's owner, the folder's
        // or root may rename it away.
        struct stat folder {};
        const uid_t me = ::geteuid();
        if (::fstat(dir(), &folder) == 0 && (folder.st_mode & S_ISVTX) != 0 && me != 0 && me != info_.st_uid
            && me != folder.st_uid)
            return QStringLiteral("its folder lets only a file's owner replace it (it is sticky), and it is another user's");
    }
    if (settings_.writer_program.empty() || settings_.reader_program.empty() || settings_.check_program.empty())
        return QStringLiteral("cannot find the programs clipvane-writer, clipvane-check and clipvane-reader");
    container_ = is_matroska_name(name_) ? "mkv" : "mp4";
    return {};
}

QString tag_write::check_writable()
{
    // With the values: a place that has no room for them refuses now.
    const child_result r =
        run_child(check_command(settings_.check_program, name_),
                  protocol::encode_writer_values({utf8_of(values_.title), utf8_of(values_.comment)}), options());
    if (exited_zero(r))
        return {};
    return check_outcome(r, child_failure(QStringLiteral("the media check"), r, options()));
}

QString tag_write::open_original()
{
    // A killed write's left-over goes; a live one's stays, and this write
    // waits for another day.
    if (!remove_unless_held(dir(), temporary_.c_str()))
        return QStringLiteral("another write of it is in progress");
    if (const std::optional<std::uint64_t> free_bytes = free_space(dir())) {
        std::uint64_t needed = std::uint64_t(info_.st_size) + (std::uint64_t(1) << 20);
        for (const std::optional<QString> *v : {&values_.title, &values_.comment})
            needed += *v ? std::uint64_t((*v)->toUtf8().size()) * 2 : 0;
        if (*free_bytes < needed)
            return QStringLiteral("not enough free space (%1 bytes needed, %2 free)").arg(needed).arg(*free_bytes);
    }
    original_.reset(::openat(dir(), name_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
    if (!original_)
        return QStringLiteral("cannot open it (%1)").arg(system_reason(errno));
    struct stat opened {};
    if (::fstat(original_.get(), &opened) != 0 || !same_file(file_stat_of(opened), file_stat_of(info_)))
        return QStringLiteral("it changed since it was scanned");
    // Held (shared) until this write ends: once swapped out under the
    // copy's name, the original is this write's, never a sweep's
    // left-over. A lock this file system cannot take leaves it to the
    // swap's own checks.
    ::flock(original_.get(), LOCK_SH | LOCK_NB);
    if (QString refused = lease_.take(original_.get()); !refused.isEmpty())
        return refused;
    return {};
}

QString tag_write::make_locked_copy()
{
    copy_.reset(::openat(dir(), temporary_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!copy_)
        return errno == EEXIST ? QStringLiteral("another write of it is in progress")
                               : QStringLiteral("cannot make a copy beside it (%1)").arg(system_reason(errno));
    // Held until this write ends: no other write removes the copy, and the
    // copy swapped in is the one written and checked here.
    lock_.reset(::fcntl(copy_.get(), F_DUPFD_CLOEXEC, 0));
    if (!lock_ || ::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(lock_.get(), &created_) != 0)
        return QStringLiteral("cannot lock its copy (%1)").arg(system_reason(errno));
    copy_created_ = true;
    if (QString reason = drop_unfinished_backups(); !reason.isEmpty())
        return reason;
    if (QString reason = check_backup_space(); !reason.isEmpty())
        return reason;
    // On the empty copy, before the long copy: a drive that cannot keep
    // the file's owner or attributes says so now.
    if (QString reason = copy_attributes(original_.get(), copy_.get(), info_); !reason.isEmpty())
        return reason;
    const int error = copy_contents(original_.get(), copy_.get(), std::int64_t(info_.st_size),
                                    [this] { return !stop_reason().isEmpty(); });
    if (error == ECANCELED)
        return stop_reason();
    if (error != 0)
        return QStringLiteral("cannot make a copy beside it (%1)").arg(system_reason(error));
    if (const int closed = copy_.reset(); closed != 0)
        return QStringLiteral("cannot make a copy beside it (%1)").arg(system_reason(closed));
    return {};
}

bool tag_write::takes_hard_links() const
{
    // Tried on the empty copy: a drive without hard links (exFAT, FAT,
    // some shares) says so at once.
    const std::string probe = backup_temporary_path(name_);
    if (!remove_unless_held(dir(), probe.c_str()))
        return true; // another write's: the backup step will say
    if (::linkat(dir(), temporary_.c_str(), dir(), probe.c_str(), 0) == 0) {
        ::unlinkat(dir(), probe.c_str(), 0);
        return true;
    }
    return !(not_kept_here(errno) || errno == EMLINK);
}

QString tag_write::check_backup_space() const
{
    // A backup that must be a copy needs room of its own, beside the new
    // copy: known before either is made.
    if (!settings_.keep_backup || takes_hard_links())
        return {};
    const std::optional<std::uint64_t> free_bytes = free_space(dir());
    if (!free_bytes)
        return {};
    std::uint64_t needed = 2 * (std::uint64_t(info_.st_size) + (std::uint64_t(1) << 20));
    for (const std::optional<QString> *v : {&values_.title, &values_.comment})
        needed += *v ? std::uint64_t((*v)->toUtf8().size()) * 2 : 0;
    if (*free_bytes < needed)
        return QStringLiteral("not enough free space for a copy and a backup (%1 bytes needed, %2 free)")
            .arg(needed)
            .arg(*free_bytes);
    return {};
}

QString tag_write::run_writer()
{
    // Moving the media of a file whose index comes first means rewriting
    // all of it: a large file on a slow drive gets time for that.
    child_options o = options();
    o.timeout = settings_.writer_timeout + std::chrono::milliseconds(std::int64_t(info_.st_size) / (4 << 10)); // 4 MB/s
    if (container_ == "mkv") {
        const QString reason = write_mkv(dir(), temporary_, values_, settings_, o);
        // A step stopped says why (cancelled, another program opened it).
        return reason.isEmpty() || !stop_reason().isEmpty() ? reason : or_full_disk(reason);
    }
    const child_result writer =
        run_child(writer_command(settings_.writer_program, container_, temporary_),
                  protocol::encode_writer_values({utf8_of(values_.title), utf8_of(values_.comment)}), o);
    if (exited_zero(writer))
        return {};
    return writer.stopped.isEmpty() ? or_full_disk(child_failure(QStringLiteral("the writer"), writer, o))
                                    : writer.stopped;
}

QString tag_write::or_full_disk(const QString &reason) const
{
    const std::optional<std::uint64_t> free_bytes = free_space(dir());
    if (free_bytes && *free_bytes < (64u << 10))
        return QStringLiteral("not enough free space (the disk filled up while it was written)");
    return reason;
}

QString tag_write::original_unchanged() const
{
    if (QString broken = lease_.broken(); !broken.isEmpty())
        return broken;
    if (QString moved = folder_in_place(); !moved.isEmpty())
        return moved;
    struct stat now {};
    if (::fstatat(dir(), name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(file_stat_of(now), file_stat_of(info_))
        || now.st_nlink != 1)
        return QStringLiteral("another program changed it while it was being written");
    return {};
}

QString tag_write::read_fields(const std::string &name, const QString &which,
                               std::map<std::string, std::string> &fields) const
{
    child_options o = options();
    o.output_cap = protocol::max_field_dump_size;
    o.timeout = settings_.reader_timeout;
    reader_arguments all;
    all.all_fields_of = name;
    const child_result r = run_child(reader_command(settings_.reader_program, all), {}, o);
    if (!r.stopped.isEmpty())
        return r.stopped;
    if (r.over_output_cap)
        return QStringLiteral("the media library returned more than %1 for %2")
            .arg(QString::fromStdString(memory_text(protocol::max_field_dump_size)), which);
    if (!r.status)
        return QStringLiteral("the media library did not finish reading %1 within %2 s")
            .arg(which)
            .arg(std::chrono::duration_cast<std::chrono::seconds>(o.timeout).count());
    if (WIFSIGNALED(*r.status))
        return QStringLiteral("the media library stopped on %1 (signal %2)").arg(which).arg(WTERMSIG(*r.status));
    if (WEXITSTATUS(*r.status) == protocol::out_of_memory_status)
        return QStringLiteral("the media library used more than the memory allowed for %1").arg(which);
    if (const char *call = sandbox::stopped_call(*r.status))
        return QStringLiteral("the media library tried to %1 on %2 and was stopped").arg(QLatin1String(call), which);
    std::optional<std::map<std::string, std::string>> parsed;
    if (WEXITSTATUS(*r.status) == 0)
        parsed = protocol::decode_field_dump(r.out);
    if (!parsed)
        return QStringLiteral("the media library cannot read %1").arg(which);
    fields = std::move(*parsed);
    return {};
}

QString tag_write::prove_copy()
{
    std::map<std::string, std::string> before, after;
    if (QString reason = read_fields(name_, QStringLiteral("it"), before); !reason.isEmpty())
        return reason;
    if (QString reason = read_fields(temporary_, QStringLiteral("the written copy"), after); !reason.isEmpty())
        return or_full_disk(reason);
    // A difference is the writer's only when nobody else changed the file.
    if (QString wrong = verify(before, after, values_); !wrong.isEmpty()) {
        const QString changed = original_unchanged();
        return changed.isEmpty() ? or_full_disk(wrong) : changed;
    }
    const child_options o = options(true);
    const child_result check = run_child(check_command(settings_.check_program, name_, temporary_, true), {}, o);
    if (exited_zero(check)) {
        // Accepted only when players built on FFmpeg show the new values
        // too: a place the write missed shows there.
        const std::optional<protocol::check_answer> answer = protocol::decode_check_answer(0, check.err);
        if (!answer || !answer->shown)
            return QStringLiteral("the media check did not say what FFmpeg reads in the written copy");
        return verify_shown(after, values_, *answer->shown);
    }
    const QString changed = original_unchanged();
    if (!changed.isEmpty() && check.stopped.isEmpty())
        return changed;
    return check_outcome(check, child_failure(QStringLiteral("the media check"), check, o));
}

QString tag_write::seal_copy()
{
    copy_.reset(::openat(dir(), temporary_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (!copy_)
        return QStringLiteral("cannot reopen the written copy (%1)").arg(system_reason(errno));
    struct stat reopened {};
    if (::fstat(copy_.get(), &reopened) != 0 || !same_inode(reopened, created_))
        return QStringLiteral("its copy was replaced while it was being written");
    // Writing may clear the set-id bits.
    if ((reopened.st_mode & 07777) != (info_.st_mode & 07777) && ::fchmod(copy_.get(), info_.st_mode & 07777) != 0
        && !not_kept_here(errno))
        return QStringLiteral("cannot keep its mode (%1)").arg(system_reason(errno));
    if (::fsync(copy_.get()) != 0)
        return QStringLiteral("cannot flush the written copy to disk (%1)").arg(system_reason(errno));
    return {};
}

// Renames `from` to `to` in `folder` unless `to` is taken: 0, EEXIST or
// the errno. Where the system cannot refuse to replace, a look first will
// do: the names are ours, in a folder where only our writes make them.
int move_to_free_name(int folder, const std::string &from, const std::string &to)
{
    if (rename_no_replace(folder, from, to) == 0)
        return 0;
    if (!is_refusal(errno))
        return errno;
    struct stat taken {};
    if (::fstatat(folder, to.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0)
        return EEXIST;
    return ::renameat(folder, from.c_str(), folder, to.c_str()) == 0 ? 0 : errno;
}

QString tag_write::drop_unfinished_backups()
{
    if (own_names_ == 0)
        return {};
    // The file as this write began, its names aside: only those go.
    struct stat now {};
    if (::fstat(original_.get(), &now) != 0 || !same_file(file_stat_of(now), file_stat_of(info_)))
        return QStringLiteral("it changed since it was scanned");
    clipvane::drop_unfinished_backups(dir(), name_, info_);
    // Dropping a name changes the file's change time, nothing else.
    if (::fstat(original_.get(), &now) != 0 || !names(dir(), name_, now))
        return QStringLiteral("another program changed it while it was being written");
    if (now.st_nlink > 1)
        return other_names_reason(now.st_nlink - 1);
    info_ = now;
    return {};
}

namespace {

// The number after the highest of the backup names of `name` in
// `folder`: the next backup's, never a gap between them, so that the
// numbers keep the order of the writes.
int next_backup_number(int folder, const std::string &name)
{
    const std::vector<backup_name> taken = backup_names(folder, name);
    return taken.empty() ? 1 : taken.back().number + 1;
}

constexpr int most_backups = 99999;

QString too_many_backups()
{
    return QStringLiteral("cannot keep a backup (it has backups up to number %1; remove some with Remove Backups)")
        .arg(most_backups);
}

} // namespace

QString tag_write::keep_backup()
{
    // A hard link: the backup is the original itself, byte for byte, and
    // costs no space beyond the new file.
    for (int n = next_backup_number(dir(), name_);; ++n) {
        if (n > most_backups)
            return too_many_backups();
        const std::string candidate = backup_path(name_, n);
        if (::linkat(dir(), name_.c_str(), dir(), candidate.c_str(), 0) == 0) {
            backup_ = candidate;
            backup_info_ = info_;
            return {};
        }
        if (errno == EEXIST)
            continue;
        if (!not_kept_here(errno) && errno != EMLINK)
            return QStringLiteral("cannot keep a backup (%1)").arg(system_reason(errno));
        break;
    }
    return copy_backup();
}

QString tag_write::backup_lost() const
{
    if (backup_.empty() || names(dir(), backup_, backup_info_))
        return {};
    return QStringLiteral("its backup %1 was removed or replaced before the written copy was put in place")
        .arg(display_path(join_path(folder_.path, backup_)));
}

QString tag_write::copy_backup()
{
    // A drive without hard links (exFAT, FAT, some shares): a copy, made
    // under a hidden, locked name and given the backup's name only once it
    // is whole, so that a kill never leaves a part of a backup to restore.
    if (const std::optional<std::uint64_t> free_bytes = free_space(dir())) {
        const std::uint64_t needed = std::uint64_t(info_.st_size) + (std::uint64_t(1) << 20);
        if (*free_bytes < needed)
            return QStringLiteral("not enough free space for a backup (%1 bytes needed, %2 free)")
                .arg(needed)
                .arg(*free_bytes);
    }
    const std::string partial = backup_temporary_path(name_);
    if (!remove_unless_held(dir(), partial.c_str()))
        return QStringLiteral("another write of it is in progress");
    unique_fd backup(::openat(dir(), partial.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!backup)
        return QStringLiteral("cannot keep a backup (%1)").arg(system_reason(errno));
    struct stat made {};
    QString reason;
    if (::flock(backup.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(backup.get(), &made) != 0)
        reason = QStringLiteral("cannot keep a backup (%1)").arg(system_reason(errno));
    if (reason.isEmpty())
        reason = copy_attributes(original_.get(), backup.get(), info_);
    if (reason.isEmpty()) {
        const int error = copy_contents(original_.get(), backup.get(), std::int64_t(info_.st_size),
                                        [this] { return !stop_reason().isEmpty(); });
        if (error == ECANCELED)
            reason = stop_reason();
        else if (error != 0 || ::fsync(backup.get()) != 0)
            reason = QStringLiteral("cannot keep a backup (%1)").arg(system_reason(error ? error : errno));
    }
    for (int n = next_backup_number(dir(), name_); reason.isEmpty(); ++n) {
        if (n > most_backups) {
            reason = too_many_backups();
            break;
        }
        const std::string candidate = backup_path(name_, n);
        const int error = move_to_free_name(dir(), partial, candidate);
        if (error == 0) {
            backup_ = candidate;
            backup_info_ = made;
            return {};
        }
        if (error != EEXIST)
            reason = QStringLiteral("cannot keep a backup (%1)").arg(system_reason(error));
    }
    if (names(dir(), partial, made))
        ::unlinkat(dir(), partial.c_str(), 0);
    return reason;
}

QString tag_write::swap_in()
{
    // The last look before the swap: nobody may have changed the original
    // while the copy was being written.
    if (QString changed = original_unchanged(); !changed.isEmpty())
        return changed;
    if (!names(dir(), temporary_, created_))
        return QStringLiteral("its copy was replaced while it was being written");
    if (cancelled())
        return QStringLiteral("cancelled");
    if (settings_.keep_backup) {
        if (QString reason = keep_backup(); !reason.isEmpty())
            return reason;
        // The link changed the original's change time: only the lease
        // can tell now.
        if (QString broken = lease_.broken(); !broken.isEmpty())
            return drop_backup(broken);
        // The last look at the backup: the original must stay kept.
        if (QString lost = backup_lost(); !lost.isEmpty())
            return drop_backup(lost);
    }
    const QString reason = exchange_in();
    if (!reason.isEmpty())
        return drop_backup(reason);
    lease_.release();
    ::fsync(dir());
    return {};
}

QString tag_write::drop_backup(const QString &reason)
{
    // Only the backup this write kept: another file may have its name now.
    if (!backup_.empty() && names(dir(), backup_, backup_info_))
        ::unlinkat(dir(), backup_.c_str(), 0);
    backup_.clear();
    return reason;
}

// True when the open folder `folder` is on a FUSE file system, whose
// drivers may answer a rename exchange with success and do a plain
// rename, or less.
bool on_fuse(int folder)
{
#ifdef __linux__
    constexpr long fuse_magic = 0x65735546;
    struct statfs info {};
    return ::fstatfs(folder, &info) == 0 && static_cast<long>(info.f_type) == fuse_magic;
#else
    (void)folder;
    return false;
#endif
}

QString tag_write::exchange_in()
{
#ifdef __linux__
    if (!on_fuse(dir())) {
        const int exchanged = settings_.exchange
            ? settings_.exchange(dir(), temporary_, name_)
            : ::renameat2(dir(), temporary_.c_str(), dir(), name_.c_str(), RENAME_EXCHANGE);
        if (exchanged == 0)
            return check_exchange();
        if (!is_refusal(errno))
            return QStringLiteral("cannot put the written copy in place (%1)").arg(system_reason(errno));
    }
#endif
    // Where files cannot be swapped (macOS, FUSE, some drives), a rename
    // after the last look.
    if (::renameat(dir(), temporary_.c_str(), dir(), name_.c_str()) != 0)
        return QStringLiteral("cannot put the written copy in place (%1)").arg(system_reason(errno));
    swapped_ = true;
    return {};
}

QString tag_write::check_exchange()
{
    // Swapped, not replaced: the file taken out must prove to be the
    // original, unchanged, with nobody waiting to write into it (its lease
    // unbroken); else it goes back, and nobody's change is lost. Each name
    // is checked by its inode: a file system may say it swapped and not.
    struct stat out {};
    const bool copy_in = names(dir(), name_, created_);
    const bool original_out = ::fstatat(dir(), temporary_.c_str(), &out, AT_SYMLINK_NOFOLLOW) == 0;
    if (copy_in && !original_out) {
        // The exchange was a plain rename: the original is gone (its
        // backup, when kept, has its bytes) and the proven copy is in place.
        swapped_ = true;
        return {};
    }
    if (!copy_in) {
        // Not swapped, or not whole: the user's file name must hold a
        // whole file again.
        const QString reason = QStringLiteral("cannot put the written copy in place (the file system did not swap "
                                              "the files)");
        struct stat named {};
        if (::fstatat(dir(), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0)
            return reason;
        if (original_out && same_inode(out, created_)) {
            // The original left its name and the copy did not take it:
            // the proven copy does now.
            if (rename_no_replace(dir(), temporary_, name_) == 0) {
                swapped_ = true;
                return {};
            }
        } else if (original_out && same_inode(out, info_)) {
            if (rename_no_replace(dir(), temporary_, name_) == 0)
                return reason;
        } else if (!backup_.empty() && names(dir(), backup_, backup_info_)
                   && move_to_free_name(dir(), backup_, name_) == 0) {
            backup_.clear(); // the backup this write kept is the file again
            return reason;
        }
        return reason + QStringLiteral(" (and cannot put a whole file back under its name)");
    }
    QString reason = lease_.broken();
    // Its change time is the backup link's; size and time must hold.
    const file_stat a = file_stat_of(out), b = file_stat_of(info_);
    if (reason.isEmpty() && !(same_inode(out, info_) && a.size == b.size && a.modified_ns == b.modified_ns))
        reason = QStringLiteral("another program replaced it while it was being written");
    // The original taken out is gone once its hidden name goes: only while
    // its backup holds it.
    if (reason.isEmpty())
        reason = backup_lost();
    if (!reason.isEmpty()) {
        const int back = settings_.exchange
            ? settings_.exchange(dir(), temporary_, name_)
            : ::renameat2(dir(), temporary_.c_str(), dir(), name_.c_str(), RENAME_EXCHANGE);
        if (back != 0)
            return reason + QStringLiteral(" (cannot put it back: %1)").arg(system_reason(errno));
        if (!names(dir(), name_, out) || !names(dir(), temporary_, created_))
            return reason + QStringLiteral(" (cannot put it back: the file system did not swap the files)");
        return reason;
    }
    swapped_ = true;
    // The original's hidden name: its backup, when kept, is another.
    if (names(dir(), temporary_, info_))
        ::unlinkat(dir(), temporary_.c_str(), 0);
    return {};
}

} // namespace

write_result write_tags(const held_folder &folder, const std::string &name, const tag_values &values,
                        const file_identity &scanned, const write_settings &settings,
                        const cancel_token *cancel)
{
    write_result result;
    tag_write write(folder, name, values, settings, cancel);
    const std::function<QString()> steps[] = {
        [&] { return write.check_values(); },
        [&] { return write.check_file(scanned); },
        [&] { return write.check_writable(); },
        [&] { return write.open_original(); },
        [&] { return write.make_locked_copy(); },
        [&] { return write.run_writer(); },
        [&] { return write.prove_copy(); },
        [&] { return write.seal_copy(); },
        [&] { return write.swap_in(); },
    };
    try {
        for (const std::function<QString()> &step : steps) {
            if (cancel && cancel->cancelled()) {
                result.reason = QStringLiteral("cancelled");
                return result;
            }
            if (const QString reason = step(); !reason.isEmpty()) {
                result.reason = write.in_user_terms(reason);
                return result;
            }
        }
    } catch (const std::exception &failure) {
        result.reason = write.in_user_terms(QString::fromUtf8(failure.what()));
        return result;
    }
    result.written = true;
    if (!write.backup().empty())
        result.backup_path = join_path(folder.path, write.backup());
    return result;
}

QString write_mkv_copy(int folder, const std::string &name, const tag_values &values, const write_settings &settings,
                       const cancel_token *cancel)
{
    child_options o;
    o.timeout = settings.writer_timeout;
    o.cancel = cancel;
    try {
        return write_mkv(folder, name, values, settings, o);
    } catch (const std::exception &failure) {
        return QString::fromUtf8(failure.what());
    }
}

write_result write_tags(const std::string &path, const tag_values &values, const file_identity &scanned,
                        const write_settings &settings, const cancel_token *cancel)
{
    const std::string folder = folder_of(path);
    const unique_fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir)
        return {false, QStringLiteral("cannot open its folder (%1)").arg(system_reason(errno)), {}};
    write_result result = write_tags(held_folder{dir.get(), folder}, name_of(path), values, scanned, settings, cancel);
    if (path.find('/') == std::string::npos && !result.backup_path.empty())
        result.backup_path = name_of(result.backup_path); // beside a bare name, bare
    return result;
}

} // namespace clipvane
