// clipvane-check: proves a written copy of a video holds the same media as
// the original, before the copy replaces it; in a process of its own, as
// a damaged file can make the demuxer crash, loop or eat memory.
//
//   clipvane-check [--parent PID] [--show-tags] --compare ORIGINAL COPY
//       exit 0: the same streams, packets and seek results, and (MP4/MOV)
//       every offset of the copy's tables lands on the same data; exit 1
//       with one line on standard error naming the first difference.
//       Writes '.' to standard output as it goes, and nothing else. With
//       --show-tags, a pass writes on standard error the copy's title and
//       comment as FFmpeg reads them (protocol/writer_protocol.h), which is
//       what FFmpeg-based players show.
//   clipvane-check [--parent PID] --writable FILE
//       exit 0 when the file is of a kind that is written safely; exit 1
//       with one line on standard error when it is not. The values to be
//       written come on standard input, as the writer's do
//       (protocol/writer_protocol.h); with none, only the file's kind counts.
//   Exit 2: usage.
//
// Before it opens either file it enters the sandbox (sandbox/sandbox.h):
// it may read the files named, and nothing else of the user's.

#include "base/framing.h"
#include "base/matroska_clusters.h"
#include "base/memory_limit.h"
#include "base/parent_watch.h"
#include "base/unique_fd.h"
#include "base/xmp_packet.h"
#include "check/mp4_structure.h"
#include "protocol/mp4_box.h"
#include "protocol/reader_protocol.h"
#include "protocol/writer_protocol.h"
#include "sandbox/sandbox.h"
#ifdef CLIPVANE_TEST_CHECK
#include "sandbox/test_escape.h"
#endif

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/error.h>
}

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace check = clipvane::check;

constexpr int differ_status = 1;
constexpr int usage_status = 2;

// Tells the caller we are still at work: it stops us only when none comes.
void progress()
{
    while (::write(STDOUT_FILENO, ".", 1) < 0 && errno == EINTR) {
    }
}

int fail(const std::string &line)
{
    clipvane::write_all(STDERR_FILENO, clipvane::protocol::encode_check_reason(line));
    return clipvane::protocol::check_refused;
}

// A reason in parentheses, starting in lower case as our lines do
// ("No such file" -> "no such file", but "EOF" stays).
std::string in_parentheses(std::string reason)
{
    if (reason.size() > 1 && reason[0] >= 'A' && reason[0] <= 'Z' && !(reason[1] >= 'A' && reason[1] <= 'Z'))
        reason[0] = char(reason[0] - 'A' + 'a');
    return " (" + reason + ")";
}

std::string cannot_read_original(const std::string &reason)
{
    return "the media check cannot read it" + in_parentheses(reason);
}

std::string cannot_read_copy(const std::string &reason)
{
    return "the written copy cannot be read" + in_parentheses(reason);
}

// FFmpeg's reason for an error.
std::string reason_of(int error)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return text;
}

// An open file, read with pread.
class open_file {
public:
    explicit open_file(const std::string &path)
        : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK))
    {
        struct stat info {};
        if (!fd_ || ::fstat(fd_.get(), &info) != 0)
            throw std::runtime_error(std::strerror(errno));
        if (!S_ISREG(info.st_mode))
            throw std::runtime_error("not a regular file");
        source_.size = std::uint64_t(info.st_size);
        source_.read = [fd = fd_.get()](std::uint64_t offset, std::size_t length) {
            std::string bytes(length, '\0');
            const long long got = clipvane::read_at(fd, offset, bytes.data(), length);
            if (got < 0)
                throw std::runtime_error(std::strerror(errno));
            bytes.resize(std::size_t(got));
            return bytes;
        };
    }
    open_file(const open_file &) = delete;
    open_file &operator=(const open_file &) = delete;

    const check::byte_source &source() const { return source_; }
    int fd() const { return fd_.get(); }

private:
    clipvane::unique_fd fd_;
    check::byte_source source_;
};

struct demuxer_closer {
    void operator()(AVFormatContext *context) const { avformat_close_input(&context); }
};
using demuxer = std::unique_ptr<AVFormatContext, demuxer_closer>;

struct packet_freer {
    void operator()(AVPacket *packet) const { av_packet_free(&packet); }
};
using packet_ptr = std::unique_ptr<AVPacket, packet_freer>;

// Opens `path` with the MP4/MOV or the Matroska demuxer and nothing else,
// reading only the local file; packets come as the container stores them
// (no parser, no time stamps filled in). The error is FFmpeg's.
demuxer open_media(const std::string &path, int &error)
{
    AVFormatContext *context = avformat_alloc_context();
    if (!context) {
        error = AVERROR(ENOMEM);
        return nullptr;
    }
    context->flags |= AVFMT_FLAG_NOPARSE | AVFMT_FLAG_NOFILLIN;
    AVDictionary *options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm", 0);
    // Stream parameters are the container's own: probing them would
    // decode frames, which is slow and not what the write could change.
    error = avformat_open_input(&context, ("file:" + path).c_str(), nullptr, &options);
    av_dict_free(&options);
    if (error < 0)
        return nullptr; // avformat_open_input freed the context
    return demuxer(context);
}

bool same_bytes(const std::uint8_t *a, int a_size, const std::uint8_t *b, int b_size)
{
    return a_size == b_size && (a_size <= 0 || std::memcmp(a, b, std::size_t(a_size)) == 0);
}

bool same_parameters(const AVStream &a, const AVStream &b)
{
    const AVCodecParameters &p = *a.codecpar;
    const AVCodecParameters &q = *b.codecpar;
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(59, 24, 100)
    const bool same_channels = av_channel_layout_compare(&p.ch_layout, &q.ch_layout) == 0;
#else
    const bool same_channels = p.channel_layout == q.channel_layout && p.channels == q.channels;
#endif
    return p.codec_type == q.codec_type && p.codec_id == q.codec_id && p.codec_tag == q.codec_tag
        && same_bytes(p.extradata, p.extradata_size, q.extradata, q.extradata_size)
        && p.width == q.width && p.height == q.height && p.sample_rate == q.sample_rate
        && same_channels && p.format == q.format && p.profile == q.profile && p.level == q.level
        && av_cmp_q(a.time_base, b.time_base) == 0 && a.disposition == b.disposition;
}

bool same_packet(const AVPacket &a, const AVPacket &b)
{
    if (a.stream_index != b.stream_index || a.pts != b.pts || a.dts != b.dts || a.duration != b.duration
        || a.flags != b.flags || !same_bytes(a.data, a.size, b.data, b.size)
        || a.side_data_elems != b.side_data_elems)
        return false;
    for (int i = 0; i < a.side_data_elems; ++i) {
        const AVPacketSideData &x = a.side_data[i];
        const AVPacketSideData &y = b.side_data[i];
        if (x.type != y.type || !same_bytes(x.data, int(x.size), y.data, int(y.size)))
            return false;
    }
    return true;
}

// A time in microseconds as HH:MM:SS, with .mmm when not a whole second.
std::string time_text(std::int64_t microseconds)
{
    const bool negative = microseconds < 0;
    const std::uint64_t magnitude =
        negative ? std::uint64_t(-(microseconds + 1)) + 1 : std::uint64_t(microseconds);
    const std::uint64_t ms = (magnitude + 500) / 1000;
    char text[48];
    std::snprintf(text, sizeof text, "%s%02llu:%02llu:%02llu", negative ? "-" : "",
                  static_cast<unsigned long long>(ms / 3600000), static_cast<unsigned long long>(ms / 60000 % 60),
                  static_cast<unsigned long long>(ms / 1000 % 60));
    std::string out = text;
    if (ms % 1000) {
        std::snprintf(text, sizeof text, ".%03llu", static_cast<unsigned long long>(ms % 1000));
        out += text;
    }
    return out;
}

bool is_mp4(const AVFormatContext &context)
{
    return std::strcmp(context.iformat->name, "mov,mp4,m4a,3gp,3g2,mj2") == 0;
}

// The span of time the seeks are spread over, in microseconds.
struct time_span {
    std::int64_t first = INT64_MAX;
    std::int64_t end = INT64_MIN;
    void add(const AVPacket &packet, AVRational time_base)
    {
        const std::int64_t at = packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
        if (at == AV_NOPTS_VALUE)
            return;
        first = std::min(first, av_rescale_q(at, time_base, AV_TIME_BASE_Q));
        end = std::max(end, av_rescale_q(at + std::max<std::int64_t>(packet.duration, 0), time_base, AV_TIME_BASE_Q));
    }
    bool known() const { return first <= end; }
};

// Every packet, in read order, one of each file at a time.
std::optional<std::string> packet_difference(AVFormatContext &original, AVFormatContext &copy, time_span &span)
{
    const packet_ptr a(av_packet_alloc()), b(av_packet_alloc());
    if (!a || !b)
        return cannot_read_original(reason_of(AVERROR(ENOMEM)));
    const int seek_stream = av_find_default_stream_index(&original);
    std::vector<std::int64_t> counts(original.nb_streams, 0);
    int last_stream = -1;
    const auto where = [&] {
        return last_stream < 0 ? std::string("before its first packet")
                               : "after packet " + std::to_string(counts[std::size_t(last_stream)]) + " of stream "
                + std::to_string(last_stream);
    };
    for (std::uint64_t pairs = 1;; ++pairs) {
        if (pairs % 128 == 0)
            progress();
        const int ra = av_read_frame(&original, a.get());
        const int rb = av_read_frame(&copy, b.get());
        // Both ending alike, even on an error, is the same ending.
        if (ra < 0 && rb < 0 && ra == rb)
            return std::nullopt;
        if (ra < 0 && ra != AVERROR_EOF)
            return cannot_read_original(reason_of(ra));
        if (ra < 0 && rb < 0)
            return cannot_read_copy(reason_of(rb));
        if (ra < 0)
            return "the written copy has more packets than the original (" + where() + ")";
        if (rb < 0)
            return "the written copy ends early (" + where() + ")";
        const int stream = a->stream_index;
        if (!same_packet(*a, *b))
            return "packet " + std::to_string(counts[std::size_t(stream)] + 1) + " of stream "
                + std::to_string(stream) + " differs in the written copy";
        ++counts[std::size_t(stream)];
        last_stream = stream;
        if (stream == seek_stream)
            span.add(*a, original.streams[stream]->time_base);
        av_packet_unref(a.get());
        av_packet_unref(b.get());
    }
}

// Ten seeks spread over the media: each must find the same first packet.
std::optional<std::string> seek_difference(AVFormatContext &original, AVFormatContext &copy, time_span span)
{
    if (!span.known() && original.duration != AV_NOPTS_VALUE && original.duration > 0)
        span = {0, original.duration};
    if (!span.known())
        return std::nullopt;
    const packet_ptr a(av_packet_alloc()), b(av_packet_alloc());
    if (!a || !b)
        return cannot_read_original(reason_of(AVERROR(ENOMEM)));
    for (int i = 0; i < 10; ++i) {
        const std::int64_t at = span.first + (span.end - span.first) / 10 * i;
        progress();
        if (av_seek_frame(&original, -1, at, AVSEEK_FLAG_BACKWARD) < 0)
            continue;
        const std::string seeking = "seeking to " + time_text(at);
        const int ra = av_read_frame(&original, a.get());
        int rb = av_seek_frame(&copy, -1, at, AVSEEK_FLAG_BACKWARD);
        if (rb >= 0)
            rb = av_read_frame(&copy, b.get());
        if (ra >= 0 && rb < 0)
            return seeking + " finds nothing in the written copy";
        if ((ra < 0 && rb >= 0) || (ra >= 0 && !same_packet(*a, *b)))
            return seeking + " finds another packet in the written copy";
        av_packet_unref(a.get());
        av_packet_unref(b.get());
    }
    return std::nullopt;
}

std::optional<std::string> stream_difference(const AVFormatContext &original, const AVFormatContext &copy)
{
    if (original.iformat != copy.iformat)
        return std::string("the written copy is not in the original's format");
    if (copy.nb_streams != original.nb_streams)
        return "the written copy has " + std::to_string(copy.nb_streams)
            + (copy.nb_streams == 1 ? " stream" : " streams") + ", the original "
            + std::to_string(original.nb_streams);
    for (unsigned i = 0; i < original.nb_streams; ++i) {
        if (!same_parameters(*original.streams[i], *copy.streams[i]))
            return "stream " + std::to_string(i) + "'s parameters differ in the written copy";
    }
    return std::nullopt;
}

// The MP4/MOV tables: where every offset of the copy lands.
std::optional<std::string> structure_difference(const std::string &original_path, const std::string &copy_path)
{
    std::optional<open_file> original, copy;
    std::optional<check::mp4_layout> original_layout, copy_layout;
    try {
        original.emplace(original_path);
        original_layout = check::read_mp4_layout(original->source(), progress);
    } catch (const std::exception &e) {
        return cannot_read_original(e.what());
    }
    if (!original_layout)
        return cannot_read_original("its boxes are not laid out as an MP4 file's");
    try {
        copy.emplace(copy_path);
        copy_layout = check::read_mp4_layout(copy->source(), progress);
    } catch (const std::exception &e) {
        return cannot_read_copy(e.what());
    }
    if (!copy_layout)
        return std::string("the written copy's boxes are not laid out as an MP4 file's");
    try {
        return check::layout_difference(original->source(), *original_layout, copy->source(), *copy_layout, progress);
    } catch (const std::exception &e) {
        return cannot_read_copy(e.what());
    }
}

// The title and comment FFmpeg reads in the file open as `context`, as
// players built on it show them.
clipvane::protocol::writer_values shown_tags(const AVFormatContext &context)
{
    clipvane::protocol::writer_values shown;
    // Keys match in any case: a Matroska file's "COMMENT" tag is FFmpeg's
    // comment, as its "TITLE" tag is its title.
    if (const AVDictionaryEntry *e = av_dict_get(context.metadata, "title", nullptr, 0); e && e->value && *e->value)
        shown.title = e->value;
    if (const AVDictionaryEntry *e = av_dict_get(context.metadata, "comment", nullptr, 0); e && e->value && *e->value)
        shown.comment = e->value;
    return shown;
}

int compare(const std::string &original_path, const std::string &copy_path, bool show_tags)
{
    int error = 0;
    const demuxer original = open_media(original_path, error);
    if (!original)
        return fail(cannot_read_original(reason_of(error)));
    progress();
    const demuxer copy = open_media(copy_path, error);
    if (!copy)
        return fail(cannot_read_copy(reason_of(error)));
    progress();
    std::optional<std::string> difference = stream_difference(*original, *copy);
    if (!difference && is_mp4(*original))
        difference = structure_difference(original_path, copy_path);
    time_span span;
    if (!difference)
        difference = packet_difference(*original, *copy, span);
    if (!difference)
        difference = seek_difference(*original, *copy, span);
    if (difference)
        return fail(*difference);
    if (show_tags)
        clipvane::write_all(STDERR_FILENO, clipvane::protocol::encode_writer_values(shown_tags(*copy)));
    return 0;
}

// Why the values cannot be written into the XMP packet the file keeps in
// a top-level box; std::nullopt when they can, or it has none.
std::optional<std::string> xmp_refusal(const check::byte_source &file, const clipvane::protocol::writer_values &v)
{
    const std::size_t uuid_size = sizeof clipvane::xmp::box_uuid - 1;
    std::uint64_t at = 0;
    for (int boxes = 0; boxes < 4096 && file.size - at >= 8; ++boxes) {
        const std::optional<clipvane::mp4::box_header> box =
            clipvane::mp4::read_box_header(file.read(at, clipvane::mp4::max_box_header), file.size - at);
        if (!box || !box->fits)
            break;
        const std::uint64_t size = box->size, header = box->header_size;
        // A packet of more than 16 MiB is no packet a writer would keep.
        if (box->type_text() == clipvane::xmp::box_type && size - header >= uuid_size
            && size - header <= (std::uint64_t(16) << 20)) {
            const std::string body = file.read(at + header, std::size_t(size - header));
            if (body.compare(0, uuid_size, clipvane::xmp::box_uuid) == 0) {
                const clipvane::xmp::rewritten fresh =
                    clipvane::xmp::rewrite_packet(body.substr(uuid_size), v.title, v.comment);
                if (!fresh.refusal.empty())
                    return fresh.refusal;
            }
        }
        at += size;
    }
    return std::nullopt;
}

int writable(const std::string &path, const clipvane::protocol::writer_values &values)
{
    try {
        const open_file file(path);
        const std::string magic = file.source().read(0, 4);
        if (magic == "\x1A\x45\xDF\xA3") {
            // mkvpropedit writes into a cluster of unknown size what players
            // then warn about or misread.
            if (clipvane::has_unsized_clusters(file.fd()))
                return fail("it is a live recording whose clusters have no sizes; it cannot be written without remuxing");
            return 0; // Matroska
        }
        std::optional<check::mp4_layout> layout;
        try {
            layout = check::read_mp4_layout(file.source());
        } catch (const std::exception &) {
            // Malformed tables: the write's own check refuses the file.
            return 0;
        }
        if (layout && check::is_fragmented(*layout))
            return fail("fragmented MP4 files are not written yet");
        std::optional<std::string> tags;
        try {
            tags = check::unwritten_tag_layout(file.source());
        } catch (const std::exception &) {
            return 0; // as above
        }
        if (tags)
            return fail("its tags are in a layout not written yet: " + *tags);
        if (const std::optional<std::string> refusal = xmp_refusal(file.source(), values))
            return fail(*refusal);
        return 0;
    } catch (const std::exception &e) {
        return fail(cannot_read_original(e.what()));
    }
}

[[noreturn]] void out_of_memory()
{
    _exit(clipvane::protocol::out_of_memory_status);
}

void cap_memory()
{
#if defined(CLIPVANE_NO_MEMORY_CAP)
    // Sanitizers reserve terabytes of address space for their shadow.
#else
    // The demuxer indexes every packet of both files: a week-long
    // recording takes GiBs. One check runs at a time.
    clipvane::cap_address_space(clipvane::default_memory_limit());
#endif
    std::set_new_handler(out_of_memory);
}

int usage()
{
    std::fprintf(stderr, "usage: clipvane-check [--parent PID] [--show-tags] --compare ORIGINAL COPY\n"
                         "       clipvane-check [--parent PID] --writable FILE\n");
    return usage_status;
}

} // namespace

int main(int argc, char *argv[])
{
    long parent = 0;
    int i = 1;
    if (i + 1 < argc && std::strcmp(argv[i], "--parent") == 0) {
        char *end = nullptr;
        errno = 0;
        parent = std::strtol(argv[i + 1], &end, 10);
        if (errno || end == argv[i + 1] || *end || parent <= 0)
            return usage();
        i += 2;
    }
    bool show_tags = false;
    if (i < argc && std::strcmp(argv[i], "--show-tags") == 0) {
        show_tags = true;
        ++i;
    }
    if (i >= argc)
        return usage();
    const std::string mode = argv[i];
    const int paths = argc - i - 1;
    if (!((mode == "--compare" && paths == 2) || (mode == "--writable" && paths == 1 && !show_tags)))
        return usage();

    // Die with the write, even when it is killed.
    if (parent > 0 && !clipvane::die_with_parent(pid_t(parent), differ_status))
        return fail("the media check's caller is gone");
    cap_memory();
    av_log_set_level(AV_LOG_QUIET);
    clipvane::sandbox::plan plan;
    plan.capability = clipvane::sandbox::keep::read_any;
    for (int file = i + 1; file < argc; ++file)
        plan.grants.push_back({argv[file], -1, clipvane::sandbox::access::read});
    clipvane::sandbox::enter(plan);
#ifdef CLIPVANE_TEST_CHECK
    // What a hijacked demuxer might try, on a file named "escape-<what>".
    clipvane::test_escape::attempt_all_named(argv[argc - 1], argv[argc - 1], [](const std::string &line) {
        std::fprintf(stderr, "%s\n", line.c_str());
    });
#endif
    if (mode == "--writable") {
        // The values, when given: what a packet must have room for.
        clipvane::protocol::writer_values values;
        if (!::isatty(STDIN_FILENO)) {
            std::string input;
            char buffer[1 << 16];
            for (;;) {
                const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
                if (got < 0 && errno == EINTR)
                    continue;
                if (got <= 0 || input.size() > clipvane::protocol::max_writer_input)
                    break;
                input.append(buffer, std::size_t(got));
            }
            if (!input.empty()) {
                const std::optional<clipvane::protocol::writer_values> decoded =
                    clipvane::protocol::decode_writer_values(input);
                if (!decoded)
                    return usage();
                values = *decoded;
            }
        }
        return writable(argv[i + 1], values);
    }
    return compare(argv[i + 1], argv[i + 2], show_tags);
}
