/*
 * Feeds the report reader with good, damaged, oversized and unreadable input and checks the rows
 * or the exact reason that comes back. Most cases are built from the header that csv_bytes()
 * writes for no records, so they follow the writer's format. outcome() turns a read from a file
 * and one from memory into a line of text and requires them to agree. Two tests need more than
 * plain files: one feeds a FIFO from a thread to see how far the reader goes, the other reads in a
 * child process with little address space.
 */
#include "report/csv_report.h"
#include "report/report_reader.h"
#include "test_support.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <future>
#include <thread>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace clipvane;
using namespace clipvane::testing;

namespace {

// Small limits, so that no test needs a file of hundreds of megabytes.
const report_limits small_limits{4 * 1024, 1024};

std::string bytes_of(const QString &path)
{
    return QFile::encodeName(path).toStdString();
}

// Nothing is quoted or escaped, so a case can put stray quotes or raw bytes into a field. With "C"
// and the empty fields the line has 8 commas, hence the 9 fields the reader demands.
QByteArray row(const QByteArray &name, const QByteArray &title = "T")
{
    return name + ',' + title + ",C,,,,,,\n";
}

// The file goes away with `dir`, which must therefore outlive each use of the returned path.
QString write_temp(const QTemporaryDir &dir, const QByteArray &bytes)
{
    const QString path = dir.filePath(QStringLiteral("report.csv"));
    write_file(path, bytes);
    return path;
}

// What reading `bytes` says, from a file and from memory; they must
// agree. "read N rows" when it is read.
std::string outcome(const QByteArray &bytes, const report_limits &limits)
{
    // Turns just not_a_report into text. Any other exception leaves outcome() and fails the test,
    // so an I/O error cannot pass for a refusal.
    const auto try_read = [&](const std::function<std::vector<report_row>()> &read) {
        try {
            return "read " + std::to_string(read().size()) + " rows";
        } catch (const not_a_report &failure) {
            return std::string(failure.what());
        }
    };
    QTemporaryDir dir;
    const std::string path = bytes_of(write_temp(dir, bytes));
    const std::string from_file = try_read([&] { return read_report_file(path, limits); });
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used
    // in a function that returns one.
    EXPECT_EQ(try_read([&] { return read_report(bytes, limits); }), from_file);
    return from_file;
}

TEST(ReportReader, WhatIsNotOurReportIsRefusedWithItsReason)
{
    const QByteArray header = csv_bytes({});
    const QByteArray names = "Filename,Title,Comment,Duration (ms),Duration (HH:MM:SS),File Size (bytes),"
                             "File Size (GB),Format,Notes";
    // The cases below alter this header by replacing text. If a column were renamed, a replacement
    // could match nothing and leave a valid header, so the test stops here first.
    ASSERT_EQ(header, names + '\n');
    const QByteArray quoted_names = '"' + QByteArray(names).replace(",", "\";\"") + '"';
    // The names joined with ", " take 110 characters. The reason is cut at 200, which leaves room
    // for one more ", " and 88 of the x's before the ellipsis.
    const QByteArray long_names = names + ',' + QByteArray(200, 'x');
    const struct {
        const char *what;
        QByteArray bytes;
        QString reason;
    } cases[] = {
        {"empty", "", QStringLiteral("it is empty")},
        {"only a byte-order mark", "\xEF\xBB\xBF", QStringLiteral("it is empty")},
        {"semicolons", QByteArray(header).replace(',', ';') + "a.mp4;T;C;;;;;;\n",
         QStringLiteral("it is separated by ';'")},
        {"semicolons, quoted names", quoted_names + "\r\n", QStringLiteral("it is separated by ';'")},
        {"tabs", "\xEF\xBB\xBF" + QByteArray(header).replace(',', '\t'), QStringLiteral("it is separated by a tab")},
        {"Windows-1252", header + row("Caf\xE9.mp4"), QStringLiteral("line 2 is not UTF-8")},
        {"UTF-16", "\xFF\xFE" + header, QStringLiteral("line 1 is not UTF-8")},
        {"a character cut short at the end", header + "a.mp4,\xE2\x98", QStringLiteral("line 2 is not UTF-8")},
        {"reordered columns", QByteArray(header).replace("Filename,Title", "Title,Filename"),
         QStringLiteral("the columns are Title, Filename, Comment, Duration (ms), Duration (HH:MM:SS), "
                        "File Size (bytes), File Size (GB), Format, Notes")},
        {"a missing column", QByteArray(header).replace(",Notes", ""),
         QStringLiteral("the columns are Filename, Title, Comment, Duration (ms), Duration (HH:MM:SS), "
                        "File Size (bytes), File Size (GB), Format")},
        {"a blank first line", "\n" + header, QStringLiteral("its first line is empty")},
        {"a long header", long_names + '\n',
         QStringLiteral("the columns are ")
             + QString::fromUtf8(QByteArray(names).replace(",", ", ") + ", " + QByteArray(200, 'x')).left(200)
             + QChar(0x2026)},
        {"lone carriage return", header + "a.mp4,T,C,,,,,,\rb.mp4,T,C,,,,,,\n",
         QStringLiteral("line 2 has a lone carriage return")},
        {"quote inside a field", header + row("a\"b.mp4"), QStringLiteral("line 2 has a stray quote")},
        {"text after a closing quote", header + row("\"a\"b.mp4"), QStringLiteral("line 2 has a stray quote")},
        {"unclosed quote", header + row("a.mp4") + row("\"b.mp4") + row("c.mp4"),
         QStringLiteral("a quoted field opened on line 3 is never closed")},
        {"three fields", header + "a.mp4,T,C\n", QStringLiteral("line 2 has 3 fields, not 9")},
        {"lines counted past a quoted line break", header + row("a.mp4", "\"two\nlines\"") + "b.mp4,T\n",
         QStringLiteral("line 4 has 2 fields, not 9")},
        {"a blank last line", header + row("a.mp4") + "\n", QStringLiteral("line 3 has 1 field, not 9")},
        {"a line over the limit", header + row("a.mp4", QByteArray(1024, 'x')), QStringLiteral("line 2 is over 1 KB")},
        {"a quoted line over the limit", header + row("a.mp4", '"' + QByteArray(1000, '\n') + QByteArray(30, 'x') + '"'),
         QStringLiteral("line 2 is over 1 KB")},
        {"over the size limit", header + row("a.mp4", QByteArray(1000, 'x')).repeated(5),
         QStringLiteral("it is over 4 KB")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(outcome(c.bytes, small_limits), "not a Clipvane report: " + c.reason.toStdString());
    }
}

TEST(ReportReader, OurReportReadsInEveryFormItMayTake)
{
    const QByteArray header = csv_bytes({});
    // Long enough for many pieces: every kind of byte falls on a piece's
    // edge somewhere, the byte-order mark and a CRLF included.
    metadata_list records;
    // Titles hold commas, quotes and characters of several bytes, and comments hold a line break,
    // so the quoting and the decoding both have to survive being split between pieces.
    for (int i = 0; i < 3000; ++i)
        records.push_back(make_record(QStringLiteral("Café ☕ %1.mp4").arg(i),
                                      QStringLiteral("Title, \"%1\" 東京 🎬").arg(i), QStringLiteral("two\nlines %1").arg(i),
                                      1000 + i, 4096 + i, QStringLiteral("MPEG-4")));
    const QByteArray lf = csv_bytes(records);
    // Guards the premise of the test: shorter data would cross too few edges to prove anything.
    ASSERT_GT(lf.size(), 4 * 64 * 1024);
    QByteArray crlf = lf;
    // This also changes the breaks inside the quoted comments, not just the ends of the records.
    crlf.replace("\n", "\r\n");
    // The last form lacks the final newline: the last record must still be read, not dropped or
    // refused.
    for (const QByteArray &bytes : {lf, QByteArray("\xEF\xBB\xBF") + lf, crlf, QByteArray("\xEF\xBB\xBF") + crlf,
                                    lf.chopped(1)}) {
        SCOPED_TRACE(bytes.left(4).toHex().toStdString());
        QTemporaryDir dir;
        const std::vector<report_row> rows = read_report_file(bytes_of(write_temp(dir, bytes)));
        ASSERT_EQ(rows.size(), records.size());
        const bool is_crlf = bytes.contains("\r\n");
        // Every seventh record is enough, as the row count has been checked already, and a shift
        // of rows would show in the numbered names.
        for (std::size_t r = 0; r < records.size(); r += 7) {
            const auto cells = record_cells(records[r]);
            for (std::size_t i = 0; i < column_count; ++i) {
                QString expected = cells[i].value_or(QString());
                // The reader keeps a quoted break as it stands, so "two\nlines 0" comes back with
                // \r\n from the CRLF forms.
                if (is_crlf)
                    expected.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
                EXPECT_EQ(rows[r][i], expected);
            }
        }
    }

    // A line of just the limit, in a file of just the limit.
    for (const char *line_end : {"\n", "\r\n"}) {
        // 6 bytes, 1011 x's and 7 commas make 1024, with 8 commas in all for 9 fields. The line
        // end comes on top, and since both ends must pass, neither \n nor \r\n counts toward the
        // line limit.
        const QByteArray line = "a.mp4," + QByteArray(1024 - 13, 'x') + ",,,,,,,";
        ASSERT_EQ(line.size(), 1024);
        const QByteArray bytes = header + line + line_end;
        EXPECT_EQ(outcome(bytes, {bytes.size(), 1024}), "read 1 rows");
    }
}

// A writer of `bytes`, `times` over, into a FIFO that the reader reads:
// how much it wrote before the reader stopped reading.
std::size_t written_into_fifo(const std::string &fifo, const QByteArray &start, const QByteArray &bytes, int times,
                              std::string &outcome, const report_limits &limits)
{
    // Without this, a write after the last reader has closed would kill the test process. Ignored,
    // the signal leaves write() to fail, which ends the writer's loop.
    const auto old_handler = std::signal(SIGPIPE, SIG_IGN);
    std::size_t written = 0;
    // The writer is there before the reader opens: a FIFO with none reads
    // as empty. (A reader that never reads lets it open.)
    const int keeper = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    std::promise<void> opened;
    std::thread writer([&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        // Set before the check of `fd`, so that the wait below ends even if the open fails.
        opened.set_value();
        if (fd < 0)
            return;
        // The start is left out of `written`. It is short enough to go into the empty pipe in one
        // write.
        bool open = ::write(fd, start.constData(), std::size_t(start.size())) == start.size();
        for (int i = 0; open && i < times; ++i) {
            for (std::size_t at = 0; open && at < std::size_t(bytes.size());) {
                // A pipe may take part of the data, so the next write goes on from `at`. An error
                // gives -1 and stops both loops.
                const ssize_t n = ::write(fd, bytes.constData() + at, std::size_t(bytes.size()) - at);
                open = n > 0;
                if (open) {
                    at += std::size_t(n);
                    written += std::size_t(n);
                }
            }
        }
        ::close(fd);
    });
    opened.get_future().wait();
    try {
        outcome = "read " + std::to_string(read_report_file(fifo, limits).size()) + " rows";
    } catch (const std::exception &failure) {
        outcome = failure.what();
    }
    // The last reader gone, a writer still at work stops.
    ::close(keeper);
    // Had `keeper` stayed open, a writer blocked on a full pipe would never return and this would
    // wait forever. After the join, `written` can be read without a lock.
    writer.join();
    std::signal(SIGPIPE, old_handler);
    return written;
}

TEST(ReportReader, ReadingStopsAtALimitWhateverComesAfter)
{
    const QByteArray header = csv_bytes({});
    QTemporaryDir dir;
    const std::string fifo = bytes_of(dir.filePath(QStringLiteral("fifo")));
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const report_limits limits{1 << 20, 64 * 1024};
    // What is read beyond a limit: a pipe's buffer and one piece.
    const std::size_t slack = 2 << 20;

    std::string outcome;
    // Offers 50 MiB with no line end. A reader that looked for the end of the line before checking
    // the limit would take it all; the bound here is 64 KiB plus the slack.
    const std::size_t long_line = written_into_fifo(fifo, header + "a.mp4,", QByteArray(1 << 20, 'x'), 50,
                                                    outcome, limits);
    EXPECT_EQ(outcome, "not a Clipvane report: line 2 is over 64 KB");
    EXPECT_LT(long_line, std::size_t(limits.max_record) + slack);

    // Rows of 16 bytes, 8,000,000 bytes in all, none near the line limit. The total has to stop
    // the reader, before 3 MiB are written.
    const std::size_t many_rows = written_into_fifo(fifo, header, row("a.mp4").repeated(100000), 5,
                                                    outcome, limits);
    EXPECT_EQ(outcome, "not a Clipvane report: it is over 1 MB");
    EXPECT_LT(many_rows, std::size_t(limits.max_size) + slack);
}

TEST(ReportReader, RunningOutOfMemoryIsAReason)
{
    const QByteArray header = csv_bytes({});
    // A line of 256 MiB of which a child process, its address space
    // limited, can hold far less: the read fails, the child does not.
    QTemporaryDir dir;
    const std::string path = bytes_of(write_temp(dir, header + "a.mp4,"));
    ASSERT_EQ(::truncate(path.c_str(), 256 << 20), 0); // sparse: no disk used
    int result[2];
    ASSERT_EQ(::pipe(result), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(result[0]);
        std::string text = "no failure";
        long pages = 0;
        // The first number in statm is the size of the address space in pages. It is taken in the
        // child, after the fork, so the limit allows 64 MiB beyond what is already mapped, however
        // large the test program is.
        if (std::FILE *statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%ld", &pages) != 1)
                pages = 0;
            std::fclose(statm);
        }
        const rlim_t room = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE)) + (64 << 20);
        const rlimit limit{room, room};
        ::setrlimit(RLIMIT_AS, &limit);
        try {
            // Both limits are 1 GiB, above the file's 256 MiB, so that memory runs out before a
            // limit is met.
            read_report_file(path, {std::int64_t(1) << 30, std::int64_t(1) << 30});
        } catch (const std::exception &failure) {
            text = failure.what();
        }
        // The child leaves by _exit(), which runs no destructors or exit handlers; otherwise it
        // would remove the temporary directory that the parent still uses.
        const bool sent = ::write(result[1], text.data(), text.size()) == ssize_t(text.size());
        ::_exit(sent ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    ::close(result[1]);
    std::string text;
    char buffer[4096];
    // read() returns 0 when the last write end is closed. That is why the parent closes its own
    // copy before this loop.
    for (ssize_t n; (n = ::read(result[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, std::size_t(n));
    ::close(result[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Checked apart from the text, so that a child ended by a signal is told from one that
    // reported another reason.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    EXPECT_EQ(text, "not a Clipvane report: not enough memory to read it");
}

TEST(ReportReader, AFileThatCannotBeReadSaysWhy)
{
    QTemporaryDir dir;
    for (const QString &path : {dir.filePath(QStringLiteral("missing.csv")), dir.path()}) {
        SCOPED_TRACE(path.toStdString());
        try {
            read_report_file(bytes_of(path));
            ADD_FAILURE() << "read";
        } catch (const not_a_report &failure) {
            // not_a_report is caught ahead of the general type, so it fails the test even if it is
            // a runtime_error itself: a file that cannot be read says nothing about its contents.
            ADD_FAILURE() << failure.what();
        } catch (const std::runtime_error &failure) {
            // The message must carry the path and the system's own reason, and a directory must
            // not pass for an empty report.
            EXPECT_EQ(failure.what(), "Cannot read " + bytes_of(path) + ": "
                                          + (path == dir.path() ? "Is a directory" : "No such file or directory"));
        }
    }
}

} // namespace
