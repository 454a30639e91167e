#include "report/report_reader.h"

#include "base/unique_fd.h"
#include "engine/media_scan.h"

#include <QStringDecoder>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <new>
#include <optional>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>

namespace clipvane {

namespace {

constexpr std::size_t chunk_size = 64 * 1024;

// A limit as the messages give it: "16 MB", or, for the small limits of
// tests, "4 KB" or "100 bytes".
QString size_text(std::int64_t bytes)
{
    if (bytes % (1 << 20) == 0)
        return QStringLiteral("%1 MB").arg(bytes >> 20);
    if (bytes % (1 << 10) == 0)
        return QStringLiteral("%1 KB").arg(bytes >> 10);
    return QStringLiteral("%1 bytes").arg(bytes);
}

[[noreturn]] void refuse(const QString &reason)
{
    throw not_a_report((QStringLiteral("not a Clipvane report: ") + reason).toStdString());
}

QString line_text(std::int64_t line, const QString &what)
{
    return QStringLiteral("line %1 %2").arg(line).arg(what);
}

// Text of bytes already checked to be UTF-8. A leading U+FEFF stays: only
// the file's first bytes may be a byte-order mark.
QString text_of(const QByteArray &bytes)
{
    if (!bytes.startsWith("\xEF\xBB\xBF"))
        return QString::fromUtf8(bytes);
    QStringDecoder decode(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom);
    return decode(bytes);
}

// Well-formed UTF-8, one byte at a time: no overlong forms, no
// surrogates, nothing above U+10FFFF.
class utf8_check {
public:
    // False when `byte` cannot come after the bytes before it.
    bool take(unsigned char byte)
    {
        if (needed_ > 0) {
            if (byte < low_ || byte > high_)
                return false;
            --needed_;
            low_ = 0x80;
            high_ = 0xBF;
            return true;
        }
        if (byte < 0x80)
            return true;
        if (byte >= 0xC2 && byte <= 0xDF) {
            needed_ = 1;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            needed_ = 2;
            low_ = byte == 0xE0 ? 0xA0 : 0x80;
            high_ = byte == 0xED ? 0x9F : 0xBF;
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            needed_ = 3;
            low_ = byte == 0xF0 ? 0x90 : 0x80;
            high_ = byte == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        return true;
    }
    // True when no character is cut short.
    bool complete() const { return needed_ == 0; }

private:
    int needed_ = 0;
    unsigned char low_ = 0x80;
    unsigned char high_ = 0xBF;
};

// The columns of a header line split on `separator`, each unquoted when
// a spreadsheet quoted it: our nine names or not.
bool our_columns_split_by(const QByteArray &line, char separator)
{
    const QList<QByteArray> parts = line.split(separator);
    if (parts.size() != qsizetype(column_count))
        return false;
    for (std::size_t i = 0; i < column_count; ++i) {
        QByteArray part = parts[qsizetype(i)];
        if (part.size() >= 2 && part.startsWith('"') && part.endsWith('"'))
            part = part.mid(1, part.size() - 2).replace("\"\"", "\"");
        if (text_of(part) != columns[i])
            return false;
    }
    return true;
}

// Splits a report into rows as its bytes come, in pieces of any size,
// and stops at the first fault.
class report_parser {
public:
    explicit report_parser(const report_limits &limits) : limits_(limits) {}

    void feed(const char *data, std::size_t size)
    {
        std::size_t at = 0;
        // The first three bytes, which may come in more than one piece,
        // may be a byte-order mark.
        while (!started_ && at < size) {
            start_ += data[at++];
            if (start_.size() == 3)
                take_start();
        }
        while (at < size) {
            const std::size_t plain = take_plain(data + at, size - at);
            if (plain > 0)
                at += plain;
            else
                take(static_cast<unsigned char>(data[at++]));
        }
    }

    std::vector<report_row> finish()
    {
        take_start();
        if (!any_bytes_)
            refuse(QStringLiteral("it is empty"));
        if (!utf8_.complete())
            refuse(line_text(line_, QStringLiteral("is not UTF-8")));
        header_line_done_ = true;
        if (deferred_)
            fault(*deferred_);
        if (after_cr_)
            fault(line_text(line_, QStringLiteral("has a lone carriage return")));
        if (quoted_ && !quote_seen_)
            fault(QStringLiteral("a quoted field opened on line %1 is never closed").arg(quote_line_));
        if (quote_seen_) {
            quoted_ = false;
            was_quoted_ = true;
        }
        if (!field_.isEmpty() || was_quoted_ || field_count_ > 0)
            end_record(); // a last line without a line end
        return std::move(rows_);
    }

private:
    void take_start()
    {
        if (started_)
            return;
        started_ = true;
        if (start_ == "\xEF\xBB\xBF")
            return;
        for (const char c : std::as_const(start_))
            take(static_cast<unsigned char>(c));
    }

    // Takes the bytes at the start of `data` that are plain ASCII text of
    // a field, all at once; returns how many. The common case, kept fast.
    std::size_t take_plain(const char *data, std::size_t size)
    {
        if (!started_ || deferred_ || after_cr_ || quote_seen_ || !utf8_.complete()
            || (line_ == 1 && !header_line_done_) || (!quoted_ && was_quoted_))
            return 0;
        std::size_t plain = 0;
        for (; plain < size; ++plain) {
            const auto c = static_cast<unsigned char>(data[plain]);
            if (c >= 0x80 || c == '"' || c == '\n' || c == '\r' || (c == ',' && !quoted_))
                break;
        }
        if (plain == 0)
            return 0;
        any_bytes_ = true;
        record_bytes_ += std::int64_t(plain);
        if (record_bytes_ > limits_.max_record)
            refuse(line_text(record_line_, QStringLiteral("is over ") + size_text(limits_.max_record)));
        field_.append(data, qsizetype(plain));
        return plain;
    }

    void take(unsigned char c)
    {
        any_bytes_ = true;
        if (!utf8_.take(c))
            refuse(line_text(line_, QStringLiteral("is not UTF-8")));
        if (line_ == 1 && !header_line_done_) {
            if (c == '\n') {
                header_line_done_ = true;
                if (header_line_.endsWith('\r'))
                    header_line_.chop(1);
            } else {
                header_line_ += char(c);
            }
        }
        if (deferred_) {
            // A fault in the header waits for the end of its line, to be
            // told apart from a report of other separators.
            if (header_line_done_)
                fault(*deferred_);
            else if (std::int64_t(header_line_.size()) > limits_.max_record)
                refuse(line_text(1, QStringLiteral("is over ") + size_text(limits_.max_record)));
            return;
        }
        take_in_record(c);
        if (c == '\n')
            ++line_;
    }

    void take_in_record(unsigned char c)
    {
        if (quote_seen_ && c != '"') { // that quote closed the field
            quote_seen_ = false;
            quoted_ = false;
            was_quoted_ = true;
        }
        // The line end that ends a record is not part of it.
        const bool ends_record = !quoted_ && (c == '\n' || c == '\r');
        if (!ends_record && ++record_bytes_ > limits_.max_record)
            refuse(line_text(record_line_, QStringLiteral("is over ") + size_text(limits_.max_record)));
        if (after_cr_) {
            after_cr_ = false;
            if (c != '\n')
                return fault(line_text(line_, QStringLiteral("has a lone carriage return")));
            return end_record();
        }
        if (quoted_) {
            if (quote_seen_) { // a doubled quote
                quote_seen_ = false;
                field_ += '"';
            } else if (c == '"') {
                quote_seen_ = true;
            } else {
                field_ += char(c);
            }
            return;
        }
        switch (c) {
        case '"':
            if (!field_.isEmpty() || was_quoted_)
                return fault(line_text(line_, QStringLiteral("has a stray quote")));
            quoted_ = true;
            quote_line_ = line_;
            return;
        case ',':
            return end_field();
        case '\n':
            return end_record();
        case '\r':
            after_cr_ = true;
            return;
        default:
            if (was_quoted_)
                return fault(line_text(line_, QStringLiteral("has a stray quote")));
            field_ += char(c);
        }
    }

    void end_field()
    {
        // Past the nine columns only counted: the first ones, enough for a
        // header's message, are all that is ever shown.
        if (fields_.size() < 128)
            fields_.push_back(text_of(field_));
        ++field_count_;
        field_.resize(0); // keeps its room for the next field
        was_quoted_ = false;
    }

    void end_record()
    {
        end_field();
        if (record_line_ == 1) {
            check_header();
        } else {
            if (field_count_ != column_count)
                refuse(line_text(record_line_, field_count_ == 1
                                                  ? QStringLiteral("has 1 field, not %1").arg(column_count)
                                                  : QStringLiteral("has %1 fields, not %2")
                                                        .arg(field_count_)
                                                        .arg(column_count)));
            report_row row;
            for (std::size_t i = 0; i < column_count; ++i)
                row[i] = std::move(fields_[i]);
            rows_.push_back(std::move(row));
        }
        fields_.clear();
        field_count_ = 0;
        record_bytes_ = 0;
        record_line_ = line_ + 1; // the line after the one this ends on
    }

    void check_header()
    {
        if (field_count_ == column_count && std::equal(columns.cbegin(), columns.cend(), fields_.cbegin()))
            return;
        QString listed = QStringList(fields_.cbegin(), fields_.cend()).join(QStringLiteral(", "));
        if (listed.size() > 200)
            listed = listed.left(listed.at(199).isHighSurrogate() ? 199 : 200) + QChar(0x2026);
        fault(listed.isEmpty() ? QStringLiteral("its first line is empty") : QStringLiteral("the columns are ") + listed);
    }

    // A fault in the header (before its line has ended: deferred until
    // then) is first told apart from a report of other separators.
    void fault(const QString &reason)
    {
        if (record_line_ != 1)
            refuse(reason);
        if (!header_line_done_) {
            deferred_ = reason;
            return;
        }
        if (our_columns_split_by(header_line_, ';'))
            refuse(QStringLiteral("it is separated by ';'"));
        if (our_columns_split_by(header_line_, '\t'))
            refuse(QStringLiteral("it is separated by a tab"));
        refuse(reason);
    }

    report_limits limits_;
    QByteArray start_;
    bool started_ = false;
    bool any_bytes_ = false;
    utf8_check utf8_;
    std::int64_t line_ = 1;

    QByteArray header_line_; // line 1 without its line end
    bool header_line_done_ = false;
    std::optional<QString> deferred_;

    std::int64_t record_line_ = 1;  // where the record being read starts
    std::int64_t record_bytes_ = 0; // its bytes so far, line ends within quotes included
    std::vector<QString> fields_; // the record's fields so far, the first 128 of them
    std::size_t field_count_ = 0;
    QByteArray field_;
    bool quoted_ = false;     // inside a quoted field
    bool quote_seen_ = false; // inside a quoted field, just after a quote
    bool was_quoted_ = false; // the field so far was a quoted one
    bool after_cr_ = false;   // just after a carriage return outside quotes
    std::int64_t quote_line_ = 0;
    std::vector<report_row> rows_;
};

[[noreturn]] void refuse_size(const report_limits &limits)
{
    refuse(QStringLiteral("it is over ") + size_text(limits.max_size));
}

[[noreturn]] void refuse_memory()
{
    refuse(QStringLiteral("not enough memory to read it"));
}

} // namespace

std::vector<report_row> read_report(const QByteArray &bytes, const report_limits &limits)
{
    if (bytes.size() > limits.max_size)
        refuse_size(limits);
    try {
        report_parser parser(limits);
        parser.feed(bytes.constData(), std::size_t(bytes.size()));
        return parser.finish();
    } catch (const std::bad_alloc &) {
        refuse_memory();
    }
}

std::vector<report_row> read_report_file(const std::string &path, const report_limits &limits,
                                         const cancel_token *cancel)
{
    const auto cannot_read = [&path](int error) {
        return std::runtime_error(QStringLiteral("Cannot read %1: %2")
                                      .arg(display_path(path), system_reason(error))
                                      .toStdString());
    };
    // A FIFO nobody writes to would block the open for ever: opened
    // without waiting, it reads as empty, and is refused as such.
    const unique_fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file)
        throw cannot_read(errno);
    const int fd = file.get();

    struct stat info {};
    if (::fstat(fd, &info) != 0)
        throw cannot_read(errno);
    // Checked again while reading: a file may grow, and a pipe or a
    // device has no size.
    if (S_ISREG(info.st_mode) && info.st_size > limits.max_size)
        refuse_size(limits);
    try {
        report_parser parser(limits);
        std::vector<char> buffer(chunk_size);
        std::int64_t total = 0;
        for (bool waiting = false;;) {
            const auto wanted = std::size_t(std::min<std::int64_t>(chunk_size, limits.max_size + 1 - total));
            // A pipe whose writer has yet to write: waited for, until the
            // user stops the run (a signal ends poll, which is never
            // restarted).
            if (waiting) {
                pollfd ready{fd, POLLIN, 0};
                if (cancel && cancel->cancelled())
                    throw std::runtime_error("cancelled");
                if (::poll(&ready, 1, -1) < 0 && errno != EINTR)
                    throw cannot_read(errno);
                if (cancel && cancel->cancelled())
                    throw std::runtime_error("cancelled");
            }
            const ssize_t got = ::read(fd, buffer.data(), wanted);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0 && errno == EAGAIN && !waiting) {
                // Someone is there to write: from now on reads wait.
                if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
                    throw cannot_read(errno);
                waiting = true;
                continue;
            }
            if (got < 0)
                throw cannot_read(errno);
            if (got == 0)
                break;
            total += got;
            if (total > limits.max_size)
                refuse_size(limits);
            parser.feed(buffer.data(), std::size_t(got));
        }
        return parser.finish();
    } catch (const std::bad_alloc &) {
        refuse_memory();
    }
}

} // namespace clipvane
