// clipvane-reader: reads video files through the MediaInfo library for the
// scan, one file at a time, in a process of its own. The library can loop
// for ever, crash or eat memory on a damaged file; here that costs one
// file, never the program that started us.
//
//   clipvane-reader [--library-defaults] [--memory-limit BYTES] [--parent PID] [--folder FD [--subfolders]]
//       says the library's version (a hello frame), then serves requests
//       framed on standard input, replies on standard output; with
//       --folder, each request names a file beneath the open folder FD
//       ("name", or "sub/folder/name": opened beneath it, no link followed;
//       --subfolders lets it read what links in the folders beneath name)
//   clipvane-reader [--library-defaults] --print FILE...
//       prints what it reads, for people
//   clipvane-reader [--library-defaults] --all FILE
//       every field of every stream, one frame each: "<kind>#<n>/<name>",
//       a NUL, then the value (for checking a written file)
//   clipvane-reader --sandbox
//       prints what the sandbox does here, in one line
//
// Before it reads any file, it enters the sandbox (sandbox/sandbox.h): it
// may read beneath the folder it was handed (and the files its links
// name), or the folders of the files named, and nothing else of the
// user's.

#include "base/file_system.h"
#include "base/folder_listing.h"
#include "base/framing.h"
#include "base/matroska_clusters.h"
#include "base/memory_limit.h"
#include "base/parent_watch.h"
#include "base/unique_fd.h"
#include "base/video_names.h"
#include "protocol/field_dump.h"
#include "protocol/mp4_box.h"
#include "protocol/reader_protocol.h"
#include "sandbox/sandbox.h"

#include <MediaInfo/MediaInfo.h>

#include <cerrno>
#include <clocale>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#ifdef CLIPVANE_TEST_READER
#include "reader/test_faults.h"
#endif

namespace {

namespace mi = MediaInfoLib;
namespace protocol = clipvane::protocol;

bool library_defaults = false;

std::string utf8_of(const std::wstring &text)
{
    std::string out;
    out.reserve(text.size());
    for (wchar_t wc : text) {
        auto c = static_cast<std::uint32_t>(wc);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            c = 0xFFFD;
        if (c < 0x80) {
            out.push_back(char(c));
        } else if (c < 0x800) {
            out.push_back(char(0xC0 | (c >> 6)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(char(0xE0 | (c >> 12)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else {
            out.push_back(char(0xF0 | (c >> 18)));
            out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::wstring wide_of(const std::string &ascii)
{
    return std::wstring(ascii.begin(), ascii.end());
}

void apply_options(mi::MediaInfo &info)
{
    // The human-readable variants of every field ("1 s 0 ms", "910 Bytes")
    // are half of the library's work, and we read only raw values. This
    // setting is process-wide in the library, so every read states it.
    info.Option(__T("ReadByHuman"), library_defaults ? __T("1") : __T("0"));
    // Stop once the headers are known: the five General values come from
    // the container's headers, not from its frames.
    if (!library_defaults)
        info.Option(__T("File_ParseSpeed"), __T("0"));
}

// Set at start: the C library converts wide names to UTF-8 (the library
// hands its wide path to wcstombs), whatever locale we were started in.
bool utf8_names = false;

void use_utf8_file_names()
{
    for (const char *name : {"C.UTF-8", "C.utf8", "en_US.UTF-8", "UTF-8"}) {
        if (std::setlocale(LC_CTYPE, name)) {
            utf8_names = true;
            return;
        }
    }
}

// The UTF-8 bytes as wide characters; std::nullopt when they are not
// valid UTF-8.
std::optional<std::wstring> decode_utf8(const std::string &bytes)
{
    std::wstring out;
    for (std::size_t i = 0; i < bytes.size();) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        std::size_t extra = 0;
        std::uint32_t c = 0;
        if (b < 0x80) { c = b; }
        else if ((b & 0xE0) == 0xC0 && b >= 0xC2) { extra = 1; c = b & 0x1F; }
        else if ((b & 0xF0) == 0xE0) { extra = 2; c = b & 0x0F; }
        else if ((b & 0xF8) == 0xF0 && b <= 0xF4) { extra = 3; c = b & 0x07; }
        else return std::nullopt;
        if (i + extra >= bytes.size())
            return std::nullopt;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto cb = static_cast<unsigned char>(bytes[i + k]);
            if ((cb & 0xC0) != 0x80)
                return std::nullopt;
            c = (c << 6) | (cb & 0x3F);
        }
        if ((extra == 2 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) || (extra == 3 && (c < 0x10000 || c > 0x10FFFF)))
            return std::nullopt;
        out.push_back(wchar_t(c));
        i += extra + 1;
    }
    return out;
}

// The name the library is given for a file we opened as `fd`: its own
// path when the C library can convert it back to the same bytes, else
// the open descriptor's name, which is plain ASCII and works for any
// bytes (the library then takes about twice as long over a small file,
// so it is kept for names that need it).
std::wstring library_path(const std::string &path, int fd)
{
    if (utf8_names) {
        if (const std::optional<std::wstring> wide = decode_utf8(path))
            return *wide;
    }
#ifdef __linux__
    return wide_of("/proc/self/fd/" + std::to_string(fd));
#else
    return wide_of("/dev/fd/" + std::to_string(fd));
#endif
}

// Set at start when the folder handed down cannot be made ours: then no
// name in it can be opened, for this reason.
int folder_error = 0;

// The most this process may map, whatever the file.
std::uint64_t memory_limit = 0;
// While a file is read for the scan: its request's number, and the reply
// that says it took more than its allowance, sent if it does.
std::uint32_t current_sequence = 0;
std::string out_of_memory_reply;

// What the top-level boxes of an MP4 or QuickTime file say, found by the
// boxes' headers alone: a handful of reads, whatever the file's size.
struct box_layout {
    std::uint64_t index_bytes = 0; // the size of its top-level moov box; 0 for none
    bool has_index = false;
    bool fragmented = false; // moov/mvex, or a top-level moof or mfra
};

// The header of the box at `offset`, in a parent that ends at `end`: its
// type and where the box ends; false when no box starts there (a type
// that is not printable: not a box file, or past its boxes' end). A box
// cut short, or of an impossible size, is taken to run up to `end`.
bool box_at(int fd, std::uint64_t offset, std::uint64_t end, char type[4], std::uint64_t &box_end,
            std::uint64_t &body)
{
    unsigned char head[16];
    const long long got = clipvane::read_at(fd, offset, head, sizeof head);
    if (got < 8)
        return false;
    for (int i = 4; i < 8; ++i) {
        if (head[i] < 0x20 || head[i] > 0x7e)
            return false;
    }
    std::memcpy(type, head + 4, 4);
    const std::optional<clipvane::mp4::box_header> header
        = clipvane::mp4::read_box_header({reinterpret_cast<const char *>(head), std::size_t(got)}, end - offset);
    body = offset + (header ? header->header_size : 8);
    // Cut short (its 64-bit size too), or of an impossible size: counts up
    // to the end.
    box_end = header && header->fits ? offset + header->size : end;
    return true;
}

// Walks the top-level boxes of the file open as `fd` (at most 4096, and
// the children of the first moov); what it finds in any other file is
// nothing.
box_layout top_level_boxes(int fd)
{
    box_layout layout;
    struct stat st{};
    if (::fstat(fd, &st) != 0)
        return layout;
    const auto file_size = std::uint64_t(st.st_size);
    std::uint64_t offset = 0;
    for (int box = 0; box < 4096 && offset + 8 <= file_size; ++box) {
        char type[4];
        std::uint64_t end = 0;
        std::uint64_t body = 0;
        if (!box_at(fd, offset, file_size, type, end, body))
            break;
        if (std::memcmp(type, "moov", 4) == 0 && !layout.has_index) {
            layout.has_index = true;
            layout.index_bytes = end - offset;
            for (int child = 0; child < 4096 && body + 8 <= end; ++child) {
                char child_type[4];
                std::uint64_t child_end = 0;
                std::uint64_t child_body = 0;
                if (!box_at(fd, body, end, child_type, child_end, child_body))
                    break;
                if (std::memcmp(child_type, "mvex", 4) == 0)
                    layout.fragmented = true;
                body = child_end;
            }
        } else if (std::memcmp(type, "moof", 4) == 0 || std::memcmp(type, "mfra", 4) == 0) {
            layout.fragmented = true;
        }
        if (layout.has_index && layout.fragmented)
            break;
        offset = end;
    }
    return layout;
}

// Lets the library take what reading a file with an index of
// `index_bytes` needs, on top of what this process has mapped now; when
// the two are more than the limit, returns their sum (the memory reading
// it needs), else 0.
std::uint64_t allow_memory_for(std::uint64_t index_bytes)
{
    const std::uint64_t mapped = clipvane::mapped_bytes();
    if (memory_limit == 0 || mapped == 0)
        return 0;
    const std::uint64_t allowance = clipvane::file_memory_allowance(index_bytes);
    if (allowance > memory_limit || mapped > memory_limit - allowance)
        return allowance > ~std::uint64_t(0) - mapped ? ~std::uint64_t(0) : mapped + allowance;
    clipvane::set_address_space_allowance(mapped + allowance);
    protocol::reply over;
    over.sequence = current_sequence;
    over.kind = protocol::reply_kind::out_of_memory;
    over.memory_bytes = allowance;
    out_of_memory_reply = protocol::encode_reply(over);
    return 0;
}

// The folder handed down, kept open, and the folder beneath it we are in
// now ("" for itself).
int root_folder = -1;
std::string current_folder;

// Makes the folder of `path`, a name beneath the folder handed down
// ("Day 1/Cam A/take.mov"), our working folder, opened beneath it without
// following a link in any part (a folder swapped for a link since the
// scan listed it is refused), and returns the file's name in it; the
// library then opens that bare name. 0 or the errno value.
int enter_folder_of(const std::string &path, std::string &name)
{
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (folder == current_folder)
        return 0;
    const clipvane::unique_fd fd(folder.empty()
                                     ? ::fcntl(root_folder, F_DUPFD_CLOEXEC, 0)
                                     : clipvane::open_beneath(root_folder, folder, O_RDONLY | O_DIRECTORY));
    if (!fd)
        return errno;
    if (::fchdir(fd.get()) != 0)
        return errno;
    current_folder = folder;
    return 0;
}

// What tells the file apart from a healthy video, from what the library
// found in it (`format`: its General Format) and its boxes.
protocol::file_facts facts_of(mi::MediaInfo &info, const std::optional<std::string> &format,
                              const box_layout &boxes, int fd)
{
    protocol::file_facts facts;
    if (!format)
        return facts; // not a video: the scan skips it
    // What the library calls files in boxes that the writer writes as
    // MP4 (ISO, 3GPP, M4V and the like are all "MPEG-4" to it).
    if (*format == "MPEG-4" || *format == "QuickTime") {
        facts.no_index = !boxes.has_index;
        facts.fragmented = boxes.fragmented;
    }
    if (*format == "Matroska" || *format == "WebM")
        facts.unsized_clusters = clipvane::has_unsized_clusters(fd);
    std::size_t streams = 0;
    for (const mi::stream_t kind : {mi::Stream_Video, mi::Stream_Audio, mi::Stream_Text, mi::Stream_Other,
                                    mi::Stream_Image, mi::Stream_Menu})
        streams += info.Count_Get(kind);
    facts.no_streams = streams == 0;
    return facts;
}

// Reads one file's first General stream. The file is opened here first,
// so that a file that cannot be opened gets the system's reason.
protocol::reply extract_metadata(const std::string &requested)
{
    protocol::reply reply;
    std::string path = requested;
    int error = folder_error;
    if (error == 0 && root_folder >= 0)
        error = enter_folder_of(requested, path);
    if (error != 0) {
        reply.kind = protocol::reply_kind::cannot_open;
        reply.error_number = error;
        return reply;
    }
    const clipvane::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
        reply.kind = protocol::reply_kind::cannot_open;
        reply.error_number = errno;
        return reply;
    }
    const box_layout boxes = top_level_boxes(fd.get());
    if (const std::uint64_t needed = allow_memory_for(boxes.index_bytes)) {
        reply.kind = protocol::reply_kind::needs_memory;
        reply.memory_bytes = needed;
        return reply;
    }
    mi::MediaInfo info;
    apply_options(info);
    const bool opened = info.Open(library_path(path, fd.get())) != 0;
    if (!opened) {
        reply.kind = protocol::reply_kind::cannot_open;
        return reply;
    }
    // The library merges everything the container says about the file
    // into its first General stream; later ones are never looked at.
    if (info.Count_Get(mi::Stream_General) == 0) {
        reply.kind = protocol::reply_kind::no_general_stream;
    } else {
        for (std::size_t i = 0; i < protocol::field_count; ++i) {
            const std::wstring value =
                info.Get(mi::Stream_General, 0, wide_of(protocol::field_names[i]));
            if (!value.empty())
                reply.fields[i] = utf8_of(value);
        }
        reply.facts = facts_of(info, reply.fields[protocol::format_field], boxes, fd.get());
    }
    info.Close();
    return reply;
}

bool write_all_to_stdout(const std::string &bytes);

#ifdef CLIPVANE_TEST_READER
// The test build's fault for `path` (reader/test_faults.h), with what it
// needs of this reader.
void misbehave_on(const std::string &path)
{
    clipvane::test_faults::misbehave_on(path, root_folder, [](int fd) {
        (void)allow_memory_for(top_level_boxes(fd).index_bytes);
    });
}
#endif

// Every non-empty field of every stream of one file, framed on standard
// output. Exit status 1 when the library cannot open it.
int print_all(const std::string &path)
{
#ifdef CLIPVANE_TEST_READER
    misbehave_on(path);
#endif
    const clipvane::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd)
        return 1;
    if (allow_memory_for(top_level_boxes(fd.get()).index_bytes) != 0)
        return protocol::out_of_memory_status;
    mi::MediaInfo info;
    apply_options(info);
    if (info.Open(library_path(path, fd.get())) == 0)
        return 1;
    static const std::pair<mi::stream_t, const char *> kinds[] = {
        {mi::Stream_General, "General"}, {mi::Stream_Video, "Video"}, {mi::Stream_Audio, "Audio"},
        {mi::Stream_Text, "Text"},       {mi::Stream_Other, "Other"}, {mi::Stream_Image, "Image"},
        {mi::Stream_Menu, "Menu"}};
    std::string out;
    for (const auto &[kind, kind_name] : kinds) {
        const std::size_t streams = info.Count_Get(kind);
        for (std::size_t s = 0; s < streams; ++s) {
            const std::size_t fields = info.Count_Get(kind, s);
            for (std::size_t f = 0; f < fields; ++f) {
                const std::wstring value = info.Get(kind, s, f, mi::Info_Text);
                if (value.empty())
                    continue;
                out += protocol::encode_field(std::string(kind_name) + '#' + std::to_string(s) + '/'
                                                  + utf8_of(info.Get(kind, s, f, mi::Info_Name)),
                                              utf8_of(value));
            }
        }
    }
    info.Close();
    return write_all_to_stdout(out) ? 0 : 1;
}

bool write_all_to_stdout(const std::string &bytes)
{
    return clipvane::write_all(STDOUT_FILENO, bytes);
}

// Says which library it reads with, then serves requests until the scan
// closes our standard input, each reply carrying its request's number.
int serve()
{
    const protocol::hello hello{utf8_of(mi::MediaInfo::Option_Static(__T("Info_Version")))};
    if (!write_all_to_stdout(protocol::encode_hello(hello)))
        return 0;
    std::string body;
    for (;;) {
        const clipvane::frame_read read = clipvane::read_frame(STDIN_FILENO, body);
        if (read == clipvane::frame_read::end)
            return 0;
        const std::optional<protocol::request> request =
            read == clipvane::frame_read::frame ? protocol::decode_request(body) : std::nullopt;
        if (!request)
            return 2;
        current_sequence = request->sequence;
#ifdef CLIPVANE_TEST_READER
        misbehave_on(request->path);
#endif
        protocol::reply reply = extract_metadata(request->path);
        out_of_memory_reply.clear();
        reply.sequence = request->sequence;
#ifdef CLIPVANE_TEST_READER
        clipvane::test_faults::misreply_on(request->path, reply);
#else
        if (!write_all_to_stdout(protocol::encode_reply(reply)))
            return 0;
#endif
    }
}

int print(int count, char **paths)
{
    int status = 0;
    for (int i = 0; i < count; ++i) {
        const protocol::reply reply = extract_metadata(paths[i]);
        std::printf("%s\n", paths[i]);
        if (reply.kind == protocol::reply_kind::cannot_open) {
            std::printf("  cannot open it (%s)\n",
                        reply.error_number ? std::strerror(reply.error_number) : "the library refused it");
            status = 1;
        } else if (reply.kind == protocol::reply_kind::no_general_stream) {
            std::printf("  no General stream\n");
            status = 1;
        } else if (reply.kind == protocol::reply_kind::needs_memory) {
            std::printf("  needs %s of memory, more than the limit of %s\n",
                        clipvane::memory_text(reply.memory_bytes).c_str(),
                        clipvane::memory_text(memory_limit).c_str());
            status = 1;
        }
        for (std::size_t f = 0; f < protocol::field_count; ++f) {
            if (reply.fields[f])
                std::printf("  %s: %s\n", protocol::field_names[f], reply.fields[f]->c_str());
        }
        if (reply.facts.no_index)
            std::printf("  no index (no moov box)\n");
        if (reply.facts.fragmented)
            std::printf("  fragmented\n");
        if (reply.facts.unsized_clusters)
            std::printf("  unsized clusters\n");
        if (reply.facts.no_streams)
            std::printf("  no streams\n");
    }
    return status;
}

[[noreturn]] void out_of_memory()
{
    // The library may catch std::bad_alloc and go on in a broken state:
    // say so (the reply was made before, nothing is allocated here) and
    // leave at once with a status the scan recognises.
    if (!out_of_memory_reply.empty())
        (void)write_all_to_stdout(out_of_memory_reply);
    _exit(protocol::out_of_memory_status);
}

void cap_memory()
{
#if defined(CLIPVANE_NO_MEMORY_CAP)
    // Sanitizers reserve terabytes of address space for their shadow.
    memory_limit = 0;
#else
    clipvane::cap_address_space(memory_limit);
#endif
    std::set_new_handler(out_of_memory);
}

// Where the link `name` in `folder` leads, as a path with no link in it,
// when that is a regular file with a video's name; else nothing. A link
// planted beside a video (key.mp4 -> ~/.ssh/id_rsa) must not open the
// sandbox to what it names.
std::optional<std::string> video_behind_link(int folder, const std::string &name)
{
#ifdef __linux__
    if (!clipvane::is_video_name(name))
        return std::nullopt;
    const clipvane::unique_fd target(::openat(folder, name.c_str(), O_PATH | O_CLOEXEC));
    if (!target)
        return std::nullopt;
    struct stat info {};
    char resolved[4096];
    const std::string self = "/proc/self/fd/" + std::to_string(target.get());
    const ssize_t length = ::readlink(self.c_str(), resolved, sizeof resolved);
    const bool regular = ::fstat(target.get(), &info) == 0 && S_ISREG(info.st_mode);
    if (!regular || length <= 0 || std::size_t(length) >= sizeof resolved || resolved[0] != '/')
        return std::nullopt;
    const std::string path(resolved, std::size_t(length));
    if (!clipvane::is_video_name(path))
        return std::nullopt;
    return path;
#else
    (void)folder;
    (void)name;
    return std::nullopt;
#endif
}

// The videos that the symbolic links of the open folder `folder` lead to,
// and with `subfolders` those of every folder beneath it, never entered
// through a link: a link to a video elsewhere is read as that video, so
// the sandbox lets the reader read each one, as it stands now (by its
// own path, which no later change of the link moves).
void find_links(int folder, bool subfolders, std::vector<std::string> &links)
{
    std::vector<std::string> below;
    clipvane::list_folder(folder, [&](const std::string &name, unsigned char type) {
        struct stat info {};
        if (type == DT_UNKNOWN && ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
            type = S_ISLNK(info.st_mode) ? DT_LNK : S_ISDIR(info.st_mode) ? DT_DIR : DT_REG;
        if (type == DT_LNK) {
            if (std::optional<std::string> video = video_behind_link(folder, name))
                links.push_back(std::move(*video));
        } else if (type == DT_DIR && subfolders)
            below.push_back(name);
    });
    for (const std::string &name : below) {
        const clipvane::unique_fd sub(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub)
            find_links(sub.get(), true, links);
    }
}

// The folder of `path` ("." for a bare name).
std::string folder_of(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

int main(int argc, char *argv[])
{
    long parent = 0;
    int folder = -1;
    int first_file = -1;
    const char *all_file = nullptr;
    bool sandbox_only = false;
    bool subfolders = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--subfolders") {
            subfolders = true;
        } else if (arg == "--library-defaults") {
            library_defaults = true;
        } else if (arg == "--memory-limit" && i + 1 < argc) {
            memory_limit = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--parent" && i + 1 < argc) {
            parent = std::strtol(argv[++i], nullptr, 10);
        } else if (arg == "--folder" && i + 1 < argc) {
            folder = int(std::strtol(argv[++i], nullptr, 10));
        } else if (arg == "--all" && i + 2 == argc) {
            all_file = argv[i + 1];
            break;
        } else if (arg == "--print") {
            first_file = i + 1;
            break;
        } else if (arg == "--sandbox" && argc == 2) {
            sandbox_only = true;
        } else {
            std::fprintf(stderr, "usage: clipvane-reader [--library-defaults] [--memory-limit BYTES] [--parent PID] [--folder FD [--subfolders]] [--print FILE... | --all FILE]\n"
                                 "       clipvane-reader --sandbox\n");
            return 2;
        }
    }
    // Die with the scan, even when it is killed.
    if (parent > 0 && !clipvane::die_with_parent(pid_t(parent), 0))
        return 0;
    // The names asked for are the scan's listing of the folder it opened:
    // read them there, wherever that folder has been moved since, and not
    // in whatever now has its name.
    if (folder >= 0 && ::fchdir(folder) != 0) {
        folder_error = errno;
        clipvane::unique_fd(folder).reset(); // handed down to us, and of no use now
        folder = -1;
    }
    if (memory_limit == 0)
        memory_limit = clipvane::default_memory_limit();
    cap_memory();
    (void)clipvane::mapped_bytes(); // opens what it reads, while it can
    use_utf8_file_names();
    // Loaded now: the sandbox may not let the library find it later.
    ::tzset();

    namespace sandbox = clipvane::sandbox;
    sandbox::plan plan;
    plan.capability = sandbox::keep::read_any;
    std::vector<std::string> names;
    if (folder >= 0) {
        plan.grants.push_back({{}, folder, sandbox::access::read_beneath});
        std::vector<std::string> links;
        find_links(folder, subfolders, links);
        for (std::string &link : links)
            plan.grants.push_back({std::move(link), -1, sandbox::access::read});
#ifdef CLIPVANE_TEST_READER
        clipvane::list_folder(folder, [&names](const std::string &name, unsigned char) { names.push_back(name); });
#endif
    } else if (all_file || first_file >= 0) {
        names = all_file ? std::vector<std::string>{all_file} : std::vector<std::string>(argv + first_file, argv + argc);
        std::vector<std::string> folders;
        for (const std::string &name : names) {
            if (std::find(folders.begin(), folders.end(), folder_of(name)) == folders.end()) {
                folders.push_back(folder_of(name));
                plan.grants.push_back({folders.back(), -1, sandbox::access::read_beneath});
            }
            plan.grants.push_back({name, -1, sandbox::access::read});
        }
        plan.speaker = "clipvane-reader";
    }
#ifdef CLIPVANE_TEST_READER
    clipvane::test_faults::prepare(names, folder >= 0);
#endif
    const std::string in_force = sandbox::enter(plan);
    // Names beneath the folder are opened beneath this handle, which stays
    // open.
    root_folder = folder;
    if (sandbox_only)
        return std::printf("%s\n", in_force.c_str()) > 0 && std::fflush(stdout) == 0 ? 0 : 1;
    if (all_file)
        return print_all(all_file);
    if (first_file >= 0)
        return print(argc - first_file, argv + first_file);
    return serve();
}
