// clipvane-writer: writes a title and a comment into one video file, in a
// process of its own, so that a library that crashes or hangs on a damaged
// file costs that one file. It is only ever given a temporary copy; the
// program that started it checks the copy and puts it in place.
//
//   clipvane-writer --container mp4|mkv [--parent PID] FILE
//       reads its values on standard input (protocol/writer_protocol.h): two
//       frames (title, then comment), each a
//       32-bit little-endian length, a byte 1 (write it) or 0 (leave it),
//       then the UTF-8 value. Exit status 0 when written and flushed to
//       disk; 1 with one line on standard error saying why; 2 for a wrong
//       command line. With --parent, it dies with that process.
//
// MP4 and MOV go through TagLib (the item list's ©nam and ©cmt), or where
// the file keeps its tags in QuickTime keys or an item list in moov itself
// through quicktime_keys.h; an XMP packet's title and description are
// rewritten in place after either.
//
// MKV goes through mkvtoolnix, which the writer never runs (it may run no
// program at all): the program that started it runs mkvextract and
// mkvpropedit, each shut in by clipvane-launch, and the writer does the
// steps between, those that read what came from the file:
//   --container mkv [--tags] FILE   checks that FILE can be written (and,
//       given a title alone, writes "title tag" on standard output when
//       FILE's global tags keep a TITLE, which the title replaces); with
//       --tags, reads the tags mkvextract took from it on descriptor 3 and
//       writes them on descriptor 4 with the COMMENT tag of the file's
//       global tags set, and for a title without a TITLE tag, which would
//       stand beside the segment's title (nothing when neither changes),
//       for mkvpropedit to apply;
//   --container mkv --finish FILE   once mkvpropedit has written it: puts
//       the front seek index back and flushes FILE to disk.
// Both read the two frames as above.
//
// Once it has its values it enters the sandbox (sandbox/sandbox.h): it may
// read and write the copy, and nothing else of the user's.

#include "base/framing.h"
#include "base/parent_watch.h"
#include "base/unique_fd.h"
#include "protocol/mp4_box.h"
#include "protocol/writer_protocol.h"
#include "sandbox/sandbox.h"
#include "writer/fd_stream.h"
#include "writer/matroska_tags.h"
#include "writer/quicktime_keys.h"
#include "writer/seek_index.h"
#ifdef CLIPVANE_TEST_WRITER
#include "writer/test_faults.h"
#endif

#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/tstringlist.h>

#include <QDomDocument>
#include <QString>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

// QuickTime files (ffmpeg's MOV among them) keep a title in moov/udta/©nam
// and a comment in moov/udta/©cmt, outside the item list TagLib writes;
// the MediaInfo library would still report that old value. The atom is
// renamed "free" in place, which keeps every size and offset as it was.
void retire_quicktime_atoms(int fd, const values &v)
{
    const auto header_at = [&](std::uint64_t offset, std::uint64_t end, std::uint64_t &size,
                               std::string &type, std::uint64_t &body) {
        char h[clipvane::mp4::max_box_header];
        if (offset + 8 > end)
            return false;
        const ssize_t got = ::pread(fd, h, sizeof h, off_t(offset));
        if (got < 8)
            return false;
        const std::optional<clipvane::mp4::box_header> header
            = clipvane::mp4::read_box_header({h, std::size_t(got)}, end - offset);
        if (!header)
            return false;
        size = header->size;
        type = header->type_text();
        body = offset + header->header_size;
        return header->fits;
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
    if (clipvane::quicktime::written_here(fd)) {
        clipvane::quicktime::write_keyed_tags(fd, {v.title, v.comment});
        clipvane::quicktime::rewrite_xmp(fd, {v.title, v.comment});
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
    clipvane::quicktime::rewrite_xmp(fd, {v.title, v.comment});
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
    }
    if (target_tag.isNull()) {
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

// Removes the tags called `name` from the file's global tags (a tag left
// with nothing goes too), and the tags of tracks and the like, which
// mkvpropedit keeps as they are; true when one was there.
bool remove_global_tag(QDomDocument &doc, const QString &name)
{
    bool removed = false;
    QDomElement root = doc.documentElement();
    for (QDomElement tag = root.firstChildElement(QStringLiteral("Tag")); !tag.isNull();) {
        const QDomElement next = tag.nextSiblingElement(QStringLiteral("Tag"));
        if (!is_global(tag)) {
            root.removeChild(tag);
        } else {
            for (QDomElement simple = tag.firstChildElement(QStringLiteral("Simple")); !simple.isNull();) {
                const QDomElement after = simple.nextSiblingElement(QStringLiteral("Simple"));
                if (simple.firstChildElement(QStringLiteral("Name")).text().compare(name, Qt::CaseInsensitive) == 0) {
                    tag.removeChild(simple);
                    removed = true;
                }
                simple = after;
            }
            if (tag.firstChildElement(QStringLiteral("Simple")).isNull())
                root.removeChild(tag);
        }
        tag = next;
    }
    return removed;
}

// What the first MKV step writes on standard output for a title alone
// when the file's tags keep a TITLE, which the title must replace.
constexpr const char *mkv_title_tag_mark = "title tag\n";

// The descriptors the MKV step with --tags reads the extracted tags from
// and writes the merged ones to.
constexpr int extracted_tags_fd = 3, merged_tags_fd = 4;

// All of the file open on `fd`, from its start.
std::string read_all(int fd)
{
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, off_t(bytes.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail(std::string("cannot read the tags mkvextract gave (") + std::strerror(errno) + ")");
        if (n == 0)
            return bytes;
        bytes.append(buffer, std::size_t(n));
    }
}

void write_all(int fd, const std::string &bytes)
{
    if (::ftruncate(fd, 0) != 0)
        fail(std::string("cannot pass the tags on (") + std::strerror(errno) + ")");
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail(std::string("cannot pass the tags on (") + std::strerror(n < 0 ? errno : EIO) + ")");
        done += std::size_t(n);
    }
}

// The steps before mkvpropedit: the copy must be writable, and with
// `tags` the file's tags (from mkvextract, untrusted) get the comment, and
// lose a TITLE tag of their own when the title is written: the segment's
// title holds it, where every reader looks, and a TITLE tag beside it is
// one FFmpeg shows in its place and the media library beside it ("New /
// Old", or "New / New" were it rewritten). Nothing is passed on when
// neither changes.
void prepare_mkv(const std::string &path, const values &v, bool tags)
{
    // A copy that cannot be written says so now, not through a tool.
    const clipvane::unique_fd copy(open_copy(path));
    // A title alone needs the tags taken out only where they keep a TITLE.
    if (!tags && v.title && !v.comment && clipvane::has_global_title_tag(copy.get()))
        std::fputs(mkv_title_tag_mark, stdout);
    if (!tags || (!v.title && !v.comment))
        return;
    QDomDocument doc;
    const QByteArray extracted = QByteArray::fromStdString(read_all(extracted_tags_fd));
    if (!extracted.isEmpty()) {
        if (!doc.setContent(extracted))
            fail("mkvextract gave tags that cannot be read");
    } else {
        doc.appendChild(doc.createElement(QStringLiteral("Tags")));
    }
    bool changed = false;
    if (v.title)
        changed = remove_global_tag(doc, QStringLiteral("TITLE"));
    if (v.comment) {
        set_global_tag(doc, QStringLiteral("COMMENT"), QString::fromUtf8(v.comment->data(), qsizetype(v.comment->size())));
        changed = true;
    }
    if (changed)
        write_all(merged_tags_fd, doc.toByteArray().toStdString());
}

// The step after mkvpropedit.
void finish_mkv(const std::string &path, const values &v)
{
    // So that the media library finds tags written far into a large file.
    clipvane::restore_front_seek_index(path);
#ifdef CLIPVANE_TEST_WRITER
    // The test build's faults, on what mkvpropedit wrote.
    if (v.title && v.title->find("[break seeking]") != std::string::npos)
        clipvane::test_faults::break_seeking(path);
    if (v.title && v.title->find("[change another field]") != std::string::npos)
        clipvane::test_faults::add_artist_tag(path);
#else
    (void)v;
#endif
    const clipvane::unique_fd copy(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!copy)
        fail_to_write(errno);
    flush(copy.get());
}

// Lets this process read and write `path`, and nothing else; it may run
// no program.
void enter_sandbox(const std::string &path)
{
    namespace sandbox = clipvane::sandbox;
    sandbox::plan plan;
    plan.capability = sandbox::keep::write_any;
    plan.grants.push_back({path, -1, sandbox::access::read_write});
    sandbox::enter(plan);
}

} // namespace

int main(int argc, char *argv[])
{
    std::string container, path;
    long parent = 0;
    bool tags = false, finish = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--container" && i + 1 < argc) {
            container = argv[++i];
        } else if (arg == "--tags" && !tags && !finish) {
            tags = true;
        } else if (arg == "--finish" && !tags && !finish) {
            finish = true;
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
    if (path.empty() || (container != "mp4" && container != "mkv") || ((tags || finish) && container != "mkv")) {
        std::fprintf(stderr, "usage: clipvane-writer --container mp4|mkv [--parent PID] FILE\n");
        return 2;
    }
    // Die with the program that started us, even when it is killed; one
    // named by --parent must still be there.
    const pid_t caller = parent > 0 ? pid_t(parent) : ::getppid();
    if (!clipvane::die_with_parent(caller, 1) && parent > 0) {
        std::fprintf(stderr, "the writer's caller is gone\n");
        return 1;
    }
    try {
        const values v = read_values();
#ifdef CLIPVANE_TEST_WRITER
        // Once a write, in its first step.
        if (v.title && !finish)
            clipvane::test_faults::before_writing(path, *v.title);
#endif
        enter_sandbox(path);
#ifdef CLIPVANE_TEST_WRITER
        if (v.title && !finish)
            clipvane::test_faults::try_to_escape(path, *v.title);
#endif
        if (container == "mp4")
            write_mp4(path, v);
        else if (finish)
            finish_mkv(path, v);
        else
            prepare_mkv(path, v, tags);
    } catch (const std::exception &failure) {
        std::fprintf(stderr, "%s\n", failure.what());
        return 1;
    }
    return 0;
}
