// clipvane-writer: writes a title and a comment into one video file, in a
// process of its own, so that a library that crashes or hangs on a damaged
// file costs that one file. It is only ever given a temporary copy; the
// program that started it checks the copy and puts it in place.
//
//   clipvane-writer --container mp4|mkv [--parent PID] FILE
//       reads its values on standard input (fix/writer_protocol.h): two
//       frames (title, then comment), each a
//       32-bit little-endian length, a byte 1 (write it) or 0 (leave it),
//       then the UTF-8 value. Exit status 0 when written and flushed to
//       disk; 1 with one line on standard error saying why; 2 for a wrong
//       command line. With --parent, it dies with that process.
//
// MP4 and MOV go through TagLib (the item list's ©nam and ©cmt), or where
// the file keeps its tags in QuickTime keys through quicktime_keys.h; MKV goes
// through mkvpropedit (the segment title, and a COMMENT tag merged into
// the file's own global tags, read with mkvextract). The values never
// land in a temporary folder (see helper_files.h).
//
// Once it has its values it enters the sandbox (sandbox/sandbox.h): it may
// read and write the copy and run mkvpropedit and mkvextract, which stay
// in the sandbox with it, and nothing else of the user's.

#include "base/child_process.h"
#include "base/framing.h"
#include "base/parent_watch.h"
#include "base/unique_fd.h"
#include "fix/writer_protocol.h"
#include "sandbox/sandbox.h"
#include "writer/fd_stream.h"
#include "writer/helper_files.h"
#include "writer/quicktime_keys.h"
#include "writer/seek_index.h"
#ifdef CLIPVANE_TEST_WRITER
#include "writer/test_faults.h"
#endif

#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/tstringlist.h>

#include <QDomDocument>
#include <QJsonArray>
#include <QJsonDocument>
#include <QString>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <optional>
#include <stdexcept>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using values = clipvane::protocol::writer_values;

[[noreturn]] void fail(const std::string &reason)
{
    throw std::runtime_error(reason);
}

// The one reason for every way writing the copy can fail: the system's.
[[noreturn]] void fail_to_write(int error)
{
    fail(std::string("cannot write the copy (") + std::strerror(error) + ")");
}

// The tool that runs now, for the parent watcher to take down with us.
std::atomic<pid_t> running_tool{0};

void kill_running_tool()
{
    if (const pid_t tool = running_tool)
        ::kill(tool, SIGKILL);
}

// The title and the comment, from the whole of standard input.
values read_values()
{
    std::string input;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            fail_to_write(errno);
        if (got == 0)
            break;
        input.append(buffer, std::size_t(got));
        if (input.size() > clipvane::protocol::max_writer_input)
            break;
    }
    const std::optional<clipvane::protocol::writer_values> decoded = clipvane::protocol::decode_writer_values(input);
    if (!decoded)
        fail("the values were not given in the writer's form");
    return {decoded->title, decoded->comment};
}

// --- MP4 and MOV ---------------------------------------------------------

std::uint64_t big_endian(const unsigned char *p, int bytes)
{
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value = (value << 8) | p[i];
    return value;
}

// QuickTime files (ffmpeg's MOV among them) keep a title in moov/udta/©nam
// and a comment in moov/udta/©cmt, outside the item list TagLib writes;
// the MediaInfo library would still report that old value. The atom is
// renamed "free" in place, which keeps every size and offset as it was.
void retire_quicktime_atoms(int fd, const values &v)
{
    const auto header_at = [&](std::uint64_t offset, std::uint64_t end, std::uint64_t &size,
                               std::string &type, std::uint64_t &body) {
        unsigned char h[16];
        if (offset + 8 > end || ::pread(fd, h, 16, off_t(offset)) < 8)
            return false;
        size = big_endian(h, 4);
        type.assign(reinterpret_cast<const char *>(h + 4), 4);
        body = offset + 8;
        if (size == 1) {
            size = big_endian(h + 8, 8);
            body = offset + 16;
        } else if (size == 0) {
            size = end - offset;
        }
        return size >= body - offset && offset + size <= end;
    };
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        fail_to_write(errno);
    const off_t file_end = info.st_size;
    // Walks to moov, then to its udta, then over udta's children.
    std::vector<std::string> route = {"moov", "udta"};
    std::uint64_t begin = 0, end = std::uint64_t(file_end);
    for (const std::string &wanted : route) {
        bool found = false;
        for (std::uint64_t at = begin; at < end;) {
            std::uint64_t size = 0, body = 0;
            std::string type;
            if (!header_at(at, end, size, type, body) || size == 0)
                return;
            if (type == wanted) {
                begin = body;
                end = at + size;
                found = true;
                break;
            }
            at += size;
        }
        if (!found)
            return;
    }
    for (std::uint64_t at = begin; at < end;) {
        std::uint64_t size = 0, body = 0;
        std::string type;
        if (!header_at(at, end, size, type, body) || size == 0)
            return;
        if ((v.title && type == "\251nam") || (v.comment && type == "\251cmt")) {
            const ssize_t n = ::pwrite(fd, "free", 4, off_t(at + 4));
            if (n != 4)
                fail_to_write(n < 0 ? errno : EIO);
        }
        at += size;
    }
}

// Opens the copy for writing in place.
int open_copy(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        fail_to_write(errno);
    return fd;
}

// Flushes the copy open on `fd` to disk.
void flush(int fd)
{
    if (::fsync(fd) != 0)
        fail_to_write(errno);
}

void write_mp4(const std::string &path, const values &v)
{
    const clipvane::unique_fd copy(open_copy(path));
    const int fd = copy.get();
    if (clipvane::quicktime::has_keys(fd)) {
        clipvane::quicktime::write_keyed_tags(fd, {v.title, v.comment});
        flush(fd);
        return;
    }
    retire_quicktime_atoms(fd, v);
    clipvane::fd_stream stream(fd, path);
    bool saved = false;
    {
        TagLib::MP4::File file(&stream);
        if (stream.error() != 0)
            fail_to_write(stream.error());
        if (!file.isValid() || !file.tag())
            fail("TagLib cannot read it as an MP4 or MOV file");
        TagLib::MP4::Tag *tag = file.tag();
        const auto set = [&](const char *key, const std::string &value) {
            tag->setItem(key, TagLib::MP4::Item(TagLib::StringList(
                                  TagLib::String(value, TagLib::String::UTF8))));
        };
        if (v.title)
            set("\251nam", *v.title);
        if (v.comment)
            set("\251cmt", *v.comment);
#ifdef CLIPVANE_TEST_WRITER
        // The test build also changes a field it was not asked to, so that the
        // check after writing has something to find.
        if (v.title && v.title->find("[change another field]") != std::string::npos)
            set("\251ART", "Someone else");
#endif
        saved = file.save();
    }
    if (stream.error() != 0)
        fail_to_write(stream.error());
    if (!saved)
        fail("TagLib could not save the file");
#ifdef CLIPVANE_TEST_WRITER
    if (v.title && v.title->find("[shift a chunk offset]") != std::string::npos)
        clipvane::test_faults::shift_first_chunk_offset(fd);
#endif
    flush(fd);
    // Every call went through, yet the copy is not the length written:
    // something else cut or grew it meanwhile.
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        fail_to_write(errno);
    if (std::int64_t(info.st_size) != stream.expected_length())
        fail("cannot write the copy (it is " + std::to_string(info.st_size) + " bytes long where "
             + std::to_string(stream.expected_length()) + " were written)");
}

// --- MKV -------------------------------------------------------------------

// The full path of a tool: looked for on PATH, then where package managers
// put it, so that a window started from a desktop menu or the Finder (with
// a short PATH, or none) finds the same tools as a terminal does.
std::string find_tool(const std::string &name)
{
    std::vector<std::string> folders;
    if (const char *path = std::getenv("PATH")) {
        std::string list = path;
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
    return name;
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

// The tools the sandbox lets us run, each by its full path at the one
// address the sandbox knows (sandbox::pinned_path).
std::map<std::string, const char *> pinned_tools;

// Runs a tool (see find_tool) with its output in `log` and the helper
// files it is given by name in `files`; returns its exit status, or fails
// when it cannot be started or does not exit.
int run(const std::vector<std::string> &arguments, clipvane::helper_file &log,
        std::initializer_list<const clipvane::helper_file *> files)
{
    log.clear();
    clipvane::child_setup setup;
    setup.argv = arguments;
    setup.program = find_tool(arguments[0]);
    if (const auto pinned = pinned_tools.find(arguments[0]); pinned != pinned_tools.end())
        setup.pinned_program = pinned->second;
    setup.environment = tool_environment();
    setup.in = clipvane::child_stream::null;
    setup.hand_down = {{log.fd(), STDOUT_FILENO}, {log.fd(), STDERR_FILENO}};
    for (const clipvane::helper_file *file : files)
        setup.hand_down.emplace_back(file->fd(), file->fd());
    clipvane::child_process tool;
    if (const std::optional<clipvane::start_failure> failed = tool.start(setup))
        fail("cannot start " + arguments[0] + ": " + std::strerror(failed->error)
             + " (is mkvtoolnix installed?)");
    running_tool = tool.pid();
    const std::optional<int> status = tool.wait();
    running_tool = 0;
    if (!status)
        fail("cannot wait for " + arguments[0] + ": " + std::strerror(errno));
    if (!WIFEXITED(*status))
        fail(arguments[0] + " stopped (" + clipvane::ending_text(*status) + ")");
    return WEXITSTATUS(*status);
}

// The last non-empty line a tool wrote, to name its reason.
std::string last_line(const clipvane::helper_file &log)
{
    QByteArray text;
    try {
        text = QByteArray::fromStdString(log.contents());
    } catch (const std::exception &) {
        return {};
    }
    const QList<QByteArray> lines = text.trimmed().split('\n');
    return lines.isEmpty() ? std::string() : lines.last().trimmed().toStdString();
}

// mkvtoolnix words a full disk as "an unknown error": a tool that failed
// on a disk with (next to) no room left failed for that.
void fail_if_disk_full(const std::string &path)
{
    const std::string folder = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/') + 1);
    struct statvfs space {};
    if (::statvfs(folder.c_str(), &space) == 0 && std::uint64_t(space.f_bavail) * space.f_frsize < (64u << 10))
        fail_to_write(ENOSPC);
}

// A tag applies to the whole file when its Targets name no track, edition,
// chapter or attachment.
bool is_global(const QDomElement &tag)
{
    const QDomElement targets = tag.firstChildElement(QStringLiteral("Targets"));
    for (QDomElement e = targets.firstChildElement(); !e.isNull(); e = e.nextSiblingElement()) {
        if (e.tagName().endsWith(QStringLiteral("UID")))
            return false;
    }
    return true;
}

QDomElement text_element(QDomDocument &doc, const QString &name, const QString &text)
{
    QDomElement e = doc.createElement(name);
    e.appendChild(doc.createTextNode(text));
    return e;
}

// Sets the tag called `name` of the file's global tags to `value`, adding
// it where missing; the global tags only, every one of them kept, since
// mkvpropedit replaces all of them at once.
void set_global_tag(QDomDocument &doc, const QString &name, const QString &value)
{
    QDomElement root = doc.documentElement();
    QDomElement target_tag;
    for (QDomElement tag = root.firstChildElement(QStringLiteral("Tag")); !tag.isNull();) {
        QDomElement next = tag.nextSiblingElement(QStringLiteral("Tag"));
        if (!is_global(tag)) {
            root.removeChild(tag);
        } else {
            for (QDomElement simple = tag.firstChildElement(QStringLiteral("Simple"));
                 !simple.isNull(); simple = simple.nextSiblingElement(QStringLiteral("Simple"))) {
                if (simple.firstChildElement(QStringLiteral("Name")).text().compare(name, Qt::CaseInsensitive) == 0) {
                    QDomElement old = simple.firstChildElement(QStringLiteral("String"));
                    QDomElement fresh = text_element(doc, QStringLiteral("String"), value);
                    if (old.isNull())
                        simple.appendChild(fresh);
                    else
                        simple.replaceChild(fresh, old);
                    target_tag = tag;
                }
            }
            if (target_tag.isNull()) {
                const QString level = tag.firstChildElement(QStringLiteral("Targets"))
                                          .firstChildElement(QStringLiteral("TargetTypeValue")).text();
                if (level.isEmpty() || level == QStringLiteral("50"))
                    target_tag = tag;
            }
        }
        tag = next;
    }
    if (!target_tag.isNull()) {
        for (QDomElement simple = target_tag.firstChildElement(QStringLiteral("Simple")); !simple.isNull();
             simple = simple.nextSiblingElement(QStringLiteral("Simple"))) {
            if (simple.firstChildElement(QStringLiteral("Name")).text().compare(name, Qt::CaseInsensitive) == 0)
                return;
        }
    } else {
        target_tag = doc.createElement(QStringLiteral("Tag"));
        QDomElement targets = doc.createElement(QStringLiteral("Targets"));
        targets.appendChild(text_element(doc, QStringLiteral("TargetTypeValue"), QStringLiteral("50")));
        target_tag.appendChild(targets);
        root.appendChild(target_tag);
    }
    QDomElement simple = doc.createElement(QStringLiteral("Simple"));
    simple.appendChild(text_element(doc, QStringLiteral("Name"), name));
    simple.appendChild(text_element(doc, QStringLiteral("String"), value));
    target_tag.appendChild(simple);
}

void write_mkv(const std::string &path, const values &v)
{
    // A copy that cannot be written says so now, not through a tool.
    ::close(open_copy(path));
    const clipvane::helper_folder helpers;
    clipvane::helper_file log(helpers, "tool.log");
    clipvane::helper_file extracted(helpers, "tags.xml");
    clipvane::helper_file merged(helpers, "global-tags.xml");
    clipvane::helper_file options_file(helpers, "options.json");
    QJsonArray options;
    options.append(QStringLiteral("--ui-language"));
    options.append(QStringLiteral("en_US"));
    options.append(QString::fromStdString(path));
    if (v.title) {
        options.append(QStringLiteral("--edit"));
        options.append(QStringLiteral("info"));
        options.append(QStringLiteral("--set"));
        options.append(QStringLiteral("title=") + QString::fromUtf8(v.title->data(), qsizetype(v.title->size())));
    }
    std::optional<std::string> comment = v.comment;
#ifdef CLIPVANE_TEST_WRITER
    const bool change_another = v.title && v.title->find("[change another field]") != std::string::npos;
    if (change_another && !comment)
        comment = std::string();
#endif
    if (comment) {
        const int status =
            run({"mkvextract", "--ui-language", "en_US", path, "tags", extracted.path()}, log, {&extracted});
        if (status >= 2)
            fail("mkvextract cannot read its tags: " + last_line(log));
        QDomDocument doc;
        const QByteArray tags = QByteArray::fromStdString(extracted.contents());
        if (!tags.isEmpty()) {
            if (!doc.setContent(tags))
                fail("mkvextract gave tags that cannot be read");
        } else {
            doc.appendChild(doc.createElement(QStringLiteral("Tags")));
        }
        if (v.comment)
            set_global_tag(doc, QStringLiteral("COMMENT"),
                           QString::fromUtf8(v.comment->data(), qsizetype(v.comment->size())));
#ifdef CLIPVANE_TEST_WRITER
        if (change_another)
            set_global_tag(doc, QStringLiteral("ARTIST"), QStringLiteral("Someone else"));
#endif
        merged.set(doc.toByteArray().toStdString());
        options.append(QStringLiteral("--tags"));
        options.append(QStringLiteral("global:") + QString::fromStdString(merged.path()));
    }
    // An options file: one argument may not exceed 128 KiB, a value may.
    options_file.set(QJsonDocument(options).toJson(QJsonDocument::Compact).toStdString());
    const int status = run({"mkvpropedit", "@" + options_file.path()}, log, {&options_file, &merged});
    if (status >= 2) {
        fail_if_disk_full(path);
        fail("mkvpropedit could not write it: " + last_line(log));
    }
    // So that the media library finds tags written far into a large file.
    clipvane::restore_front_seek_index(path);
#ifdef CLIPVANE_TEST_WRITER
    if (v.title && v.title->find("[break seeking]") != std::string::npos)
        clipvane::test_faults::break_seeking(path);
#endif
    const clipvane::unique_fd copy(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!copy)
        fail_to_write(errno);
    flush(copy.get());
}

// Lets this process, and the tools it runs, write `path` and run the
// mkvtoolnix programs an MKV needs, and nothing else.
void enter_sandbox(const std::string &path, const std::string &container)
{
    namespace sandbox = clipvane::sandbox;
    sandbox::plan plan;
    plan.capability = sandbox::keep::write_any;
    plan.grants.push_back({path, -1, sandbox::access::read_write});
    if (container == "mkv") {
        for (const char *tool : {"mkvextract", "mkvpropedit"}) {
            const std::string found = find_tool(tool);
            if (const char *pinned = sandbox::pinned_path(found)) {
                pinned_tools[tool] = pinned;
                plan.programs.push_back(pinned);
                plan.grants.push_back({found, -1, sandbox::access::run});
            }
        }
    }
    sandbox::enter(plan);
}

} // namespace

int main(int argc, char *argv[])
{
    std::string container, path;
    long parent = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--container" && i + 1 < argc) {
            container = argv[++i];
        } else if (arg == "--parent" && i + 1 < argc) {
            char *end = nullptr;
            parent = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || parent <= 0) {
                path.clear();
                break;
            }
        } else if (path.empty() && !arg.empty() && arg[0] != '-') {
            path = arg;
        } else {
            path.clear();
            break;
        }
    }
    if (path.empty() || (container != "mp4" && container != "mkv")) {
        std::fprintf(stderr, "usage: clipvane-writer --container mp4|mkv [--parent PID] FILE\n");
        return 2;
    }
    // Die with the program that started us, even when it is killed; one
    // named by --parent must still be there.
    const pid_t caller = parent > 0 ? pid_t(parent) : ::getppid();
    if (!clipvane::die_with_parent(caller, 1, kill_running_tool) && parent > 0) {
        std::fprintf(stderr, "the writer's caller is gone\n");
        return 1;
    }
#ifndef __linux__
    clipvane::remove_stale_helper_folders();
#endif
    try {
        const values v = read_values();
#ifdef CLIPVANE_TEST_WRITER
        if (v.title)
            clipvane::test_faults::before_writing(path, *v.title);
#endif
        enter_sandbox(path, container);
#ifdef CLIPVANE_TEST_WRITER
        if (v.title)
            clipvane::test_faults::try_to_escape(path, *v.title);
#endif
        if (container == "mp4")
            write_mp4(path, v);
        else
            write_mkv(path, v);
    } catch (const std::exception &failure) {
        std::fprintf(stderr, "%s\n", failure.what());
        return 1;
    }
    return 0;
}
