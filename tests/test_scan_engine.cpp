// The reading engine under faults: readers that crash, run out of memory,
// spin or stall; entries that are not files; names and values that are
// odd.

#include "base/memory_limit.h"
#include "base/unique_fd.h"
#include "engine/media_scan.h"
#include "engine/reader_pool.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace clipvane;
using namespace clipvane::testing;

namespace {

QStringList filenames(const metadata_list &records)
{
    QStringList names;
    for (const metadata_record &r : records)
        names << r.filename;
    names.sort();
    return names;
}

// Each skipped file's reason, by name; "used more than N MiB of memory"
// as "used more than <allowance> of memory" when N is what a small file
// may take (the base allowance, plus its small index).
std::map<QString, QString> skip_reasons(const scan_result &result)
{
    static const QRegularExpression memory(QStringLiteral("^(the media library used more than )(\\d+) MiB( of memory)$"));
    std::map<QString, QString> reasons;
    for (const skipped_file &s : result.skipped) {
        QString reason = s.reason;
        const QRegularExpressionMatch m = memory.match(reason);
        const std::uint64_t mib = m.hasMatch() ? m.captured(2).toULongLong() : 0;
        if (mib << 20 >= file_memory_base && mib << 20 < file_memory_base + (std::uint64_t(16) << 20))
            reason = m.captured(1) + QStringLiteral("<allowance>") + m.captured(3);
        reasons[QString::fromStdString(s.path).section(QLatin1Char('/'), -1)] = reason;
    }
    return reasons;
}

void copy_as(const QString &fixture, const std::string &target)
{
    std::error_code error;
    std::filesystem::copy_file(bytes(fixture_folder() + QLatin1Char('/') + fixture), target, error);
    ASSERT_FALSE(error) << target << ": " << error.message();
}

TEST(ScanEngine, AReaderThatDiesCostsOnlyItsFile)
{
    QTemporaryDir dir;
    for (const char *name : {"a.mp4", "abort-reader.mp4", "b.mp4", "eat-memory.mkv", "c.mov"})
        ASSERT_NO_FATAL_FAILURE(copy_as(QStringLiteral("complete.mp4"), bytes(dir.filePath(QLatin1String(name)))));

    for (int jobs : {1, 3}) {
        SCOPED_TRACE(jobs);
        const captured_scan scan = scan_capturing(bytes(dir.path()), test_reader_settings(jobs));
        EXPECT_EQ(filenames(scan.result.records),
                  (QStringList{QStringLiteral("a.mp4"), QStringLiteral("b.mp4"), QStringLiteral("c.mov")}));
        EXPECT_EQ(scan.result.video_files, 5u);
        const std::map<QString, QString> expected = {
            {QStringLiteral("abort-reader.mp4"), QStringLiteral("the media library stopped on this file (signal 6)")},
            {QStringLiteral("eat-memory.mkv"), QStringLiteral("the media library used more than <allowance> of memory")},
        };
        EXPECT_EQ(skip_reasons(scan.result), expected);
        for (const skipped_file &skipped : scan.result.skipped)
            EXPECT_TRUE(scan.err.contains(QStringLiteral("Skipped %1: %2\n").arg(QString::fromStdString(skipped.path), skipped.reason)))
                << scan.err.toStdString();
        EXPECT_TRUE(children_of(getpid()).empty());
    }
}

// Each row's cells by name.
std::map<QString, std::array<std::optional<QString>, column_count>> rows(const scan_result &result)
{
    std::map<QString, std::array<std::optional<QString>, column_count>> cells;
    for (const metadata_record &r : result.records)
        cells[r.filename] = record_cells(r);
    return cells;
}

// A reader that breaks the protocol (the test reader does on "reply-…"
// files) costs the file it broke it on and nothing else: every other row
// is the row a clean scan gives, and nothing it said is shown or
// remembered, not even the rows it gave before (a hijacked reader forges
// every title it sends: the first reader to make the mark is one).
TEST(ScanEngine, AReaderThatBreaksTheProtocolCostsOneFileAndIsForgotten)
{
    const QString out_of_turn = QStringLiteral("the reader answered out of turn");
    const struct {
        const char *file;
        QString reason;
    } cases[] = {
        {"reply-wrong-turn.mp4", out_of_turn},
        {"reply-twice.mp4", out_of_turn},
        {"reply-endless.mp4", out_of_turn},
        {"reply-oversize.mp4", QStringLiteral("the media library returned more than 16 MiB for this file")},
        {"reply-forged-time.mp4", QStringLiteral("the reader sent a reply that cannot be read")},
    };
    QTemporaryDir dir;
    const QString varied = QStringLiteral(CLIPVANE_TEST_DATA "/varied/");
    for (const auto &c : cases) {
        const QString folder = dir.filePath(QLatin1String(c.file) + QStringLiteral(".d"));
        ASSERT_TRUE(QDir().mkpath(folder));
        for (const char *name : {"h264.mp4", "short.mov", "opus.mkv", "chapters.mp4", "mjpeg.mov", "subtitled.mkv"})
            ASSERT_TRUE(QFile::copy(varied + QLatin1String(name), folder + QLatin1Char('/') + QLatin1String(name)));
        ASSERT_TRUE(QFile::copy(varied + QStringLiteral("faststart.mp4"), folder + QLatin1Char('/') + QLatin1String(c.file)));
    }
    // Old enough to be remembered.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const std::string folder = bytes(dir.filePath(QLatin1String(c.file) + QStringLiteral(".d")));
        const captured_scan clean = scan_capturing(folder, reader_settings(2));
        ASSERT_TRUE(clean.result.skipped.empty()) << clean.err.toStdString();
        auto expected = rows(clean.result);
        ASSERT_EQ(expected.erase(QLatin1String(c.file)), 1u);
        for (int jobs : {1, 2}) {
            SCOPED_TRACE(jobs);
            const QString cache = dir.filePath(QStringLiteral("%1-%2.sqlite").arg(QLatin1String(c.file)).arg(jobs));
            scan_settings settings = test_reader_settings(jobs);
            settings.cache_file = bytes(cache);
            // With two readers the hijacked one may never see the file.
            if (jobs == 1)
                qputenv("CLIPVANE_TEST_HIJACK_MARK", QFile::encodeName(cache + QStringLiteral(".hijacked")));
            const captured_scan scan = scan_capturing(folder, settings);
            qunsetenv("CLIPVANE_TEST_HIJACK_MARK");
            EXPECT_EQ(rows(scan.result), expected) << scan.err.toStdString();
            EXPECT_EQ(skip_reasons(scan.result), (std::map<QString, QString>{{QLatin1String(c.file), c.reason}}));
            EXPECT_TRUE(children_of(getpid()).empty());
            if (jobs == 1) {
                EXPECT_TRUE(QFile::exists(cache + QStringLiteral(".hijacked")));
            }
            // What is remembered is what a clean read gives.
            scan_settings again = reader_settings(2);
            again.cache_file = bytes(cache);
            EXPECT_EQ(rows(scan_capturing(folder, again).result), rows(clean.result));
        }
    }
}

TEST(ScanEngine, AReaderKilledOnceGetsItsFileReadAgain)
{
    QTemporaryDir dir;
    ASSERT_NO_FATAL_FAILURE(copy_as(QStringLiteral("complete.mp4"), bytes(dir.filePath(QStringLiteral("abort-once.mp4")))));
    const captured_scan scan = scan_capturing(bytes(dir.path()), test_reader_settings(1));
    EXPECT_EQ(filenames(scan.result.records), QStringList{QStringLiteral("abort-once.mp4")});
    EXPECT_TRUE(scan.result.skipped.empty()) << scan.err.toStdString();
}

TEST(ScanEngine, AReaderThatCannotRunFailsTheScan)
{
    QTemporaryDir dir;
    for (const char *name : {"a.mp4", "exit-reader.mp4"})
        ASSERT_NO_FATAL_FAILURE(copy_as(QStringLiteral("complete.mp4"), bytes(dir.filePath(QLatin1String(name)))));
    try {
        scan_capturing(bytes(dir.path()), test_reader_settings(1));
        FAIL() << "expected a failure, not a skipped file";
    } catch (const std::runtime_error &failure) {
        EXPECT_EQ(std::string(failure.what()),
                  "Cannot start the reader " CLIPVANE_TEST_READER_PROGRAM ": it exited with status 3");
    }
    EXPECT_TRUE(children_of(getpid()).empty());
}

TEST(ScanEngine, AReaderOverItsTimeIsKilledAndTheScanGoesOn)
{
    QTemporaryDir dir;
    for (const char *name : {"a.mp4", "hang-reader.mp4", "b.mkv", "hang-reader-2.mov"})
        ASSERT_NO_FATAL_FAILURE(copy_as(QStringLiteral("complete.mp4"), bytes(dir.filePath(QLatin1String(name)))));

    const captured_scan scan = scan_capturing(bytes(dir.path()), test_reader_settings(1, std::chrono::seconds(1)));
    EXPECT_EQ(filenames(scan.result.records), (QStringList{QStringLiteral("a.mp4"), QStringLiteral("b.mkv")}));
    const std::map<QString, QString> expected = {
        {QStringLiteral("hang-reader.mp4"), QStringLiteral("used more than 1 s of processor time")},
        {QStringLiteral("hang-reader-2.mov"), QStringLiteral("used more than 1 s of processor time")},
    };
    EXPECT_EQ(skip_reasons(scan.result), expected);
    EXPECT_TRUE(children_of(getpid()).empty());
}

// A file is timed by the work its reader does, not by the wait for its
// bytes: one that trickles in for longer than the budget is read; a reader
// that spins is over its processor time; one that neither works nor reads
// is stalled.
TEST(ScanEngine, ReadersAreTimedByTheirWorkNotByWaiting)
{
    QTemporaryDir dir;
    for (const char *name : {"a.mp4", "trickle-reader.mp4", "hang-reader.mkv", "stall-reader.mov"})
        ASSERT_NO_FATAL_FAILURE(copy_as(QStringLiteral("complete.mp4"), bytes(dir.filePath(QLatin1String(name)))));

    // The trickle takes 2 s and reads a byte every 200 ms. The healthy
    // readers, which a busy machine may leave waiting for a processor, get
    // a stall limit no such wait reaches.
    scan_settings settings = test_reader_settings(2, std::chrono::seconds(1));
    settings.stall_limit = std::chrono::seconds(5);
    const captured_scan scan = scan_capturing(bytes(dir.path()), settings);
    EXPECT_EQ(filenames(scan.result.records),
              (QStringList{QStringLiteral("a.mp4"), QStringLiteral("trickle-reader.mp4")}));
    const std::map<QString, QString> expected = {
        {QStringLiteral("hang-reader.mkv"), QStringLiteral("used more than 1 s of processor time")},
        {QStringLiteral("stall-reader.mov"), QStringLiteral("made no progress for 5 s")},
    };
    EXPECT_EQ(skip_reasons(scan.result), expected) << scan.err.toStdString();
    EXPECT_TRUE(children_of(getpid()).empty());
}

// Each reader has its next file waiting in its pipe; when it dies, the
// files it never started go to another reader and are read once.
TEST(ScanEngine, FilesWaitingForADeadReaderAreReadOnceByAnother)
{
    QTemporaryDir dir;
    QStringList good;
    for (int i = 0; i < 8; ++i)
        good << QStringLiteral("clip%1.mp4").arg(i);
    for (const QString &name : good + QStringList{QStringLiteral("abort-reader-1.mp4"), QStringLiteral("abort-reader-2.mov")})
        ASSERT_NO_FATAL_FAILURE(copy_as(QStringLiteral("complete.mp4"), bytes(dir.filePath(name))));
    QTemporaryDir logs;
    const QString log = logs.filePath(QStringLiteral("reads.log"));

    for (int jobs : {1, 2, 5}) {
        SCOPED_TRACE(jobs);
        QFile::remove(log);
        ::setenv("CLIPVANE_TEST_READ_LOG", bytes(log).c_str(), 1);
        const captured_scan scan = scan_capturing(bytes(dir.path()), test_reader_settings(jobs));
        ::unsetenv("CLIPVANE_TEST_READ_LOG");
        good.sort();
        EXPECT_EQ(filenames(scan.result.records), good);
        const QString died = QStringLiteral("the media library stopped on this file (signal 6)");
        EXPECT_EQ(skip_reasons(scan.result), (std::map<QString, QString>{{QStringLiteral("abort-reader-1.mp4"), died},
                                                                         {QStringLiteral("abort-reader-2.mov"), died}}));
        std::map<QString, int> begun;
        int died_with_next_waiting = 0;
        for (const QByteArray &line : read_file(log).split('\n')) {
            if (line.startsWith("begin "))
                ++begun[QString::fromUtf8(line).mid(6).section(QLatin1Char('/'), -1)];
            else if (line == "abort with the next file waiting")
                ++died_with_next_waiting;
        }
        // A file whose reader a signal ended is tried once more.
        for (const QString &name : good)
            EXPECT_EQ(begun[name], 1) << name.toStdString();
        EXPECT_EQ(begun[QStringLiteral("abort-reader-1.mp4")], 2);
        EXPECT_EQ(begun[QStringLiteral("abort-reader-2.mov")], 2);
        if (jobs == 1) {
            EXPECT_GE(died_with_next_waiting, 1);
        }
        EXPECT_TRUE(children_of(getpid()).empty());
    }
}

// The file at `path`, whose last box is its index (`moov`), with that
// index grown to `size` bytes of sparse zeros after its children.
void grow_index(const std::string &path, std::uint32_t size)
{
    const QByteArray data = read_file(QString::fromStdString(path));
    const qsizetype moov = data.lastIndexOf("moov") - 4;
    ASSERT_GT(moov, 0);
    const char head[4] = {char(size >> 24), char(size >> 16), char(size >> 8), char(size)};
    const unique_fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_EQ(::pwrite(fd.get(), head, 4, moov), 4);
    ASSERT_EQ(::ftruncate(fd.get(), moov + size), 0);
}

// A long recording's index (its `moov`) takes memory in proportion: a
// file whose index needs more than one reader's share of the limit is
// read at the end, alone, with all of it; one that needs more than the
// whole limit is skipped and says how much it needs.
TEST(ScanEngine, AFileThatNeedsMoreMemoryIsReadAloneAtTheEnd)
{
    QTemporaryDir dir;
    QStringList small;
    for (int i = 0; i < 6; ++i)
        small << QStringLiteral("clip%1.mp4").arg(i);
    for (const QString &name : small + QStringList{QStringLiteral("long.mp4")})
        ASSERT_NO_FATAL_FAILURE(copy_as(QStringLiteral("complete.mp4"), bytes(dir.filePath(name))));
    // 48 MiB + 4.5 x 120 MiB to read it.
    ASSERT_NO_FATAL_FAILURE(grow_index(bytes(dir.filePath(QStringLiteral("long.mp4"))), 120u << 20));
    QTemporaryDir logs;
    const QString log = logs.filePath(QStringLiteral("reads.log"));
    scan_settings settings = test_reader_settings(2);
    settings.memory_limit = std::uint64_t(1) << 30; // two shares of 512 MiB

    ::setenv("CLIPVANE_TEST_READ_LOG", bytes(log).c_str(), 1);
    const captured_scan scan = scan_capturing(bytes(dir.path()), settings);
    ::unsetenv("CLIPVANE_TEST_READ_LOG");
    EXPECT_EQ(filenames(scan.result.records), QStringList(small) << QStringLiteral("long.mp4"));
    EXPECT_TRUE(scan.result.skipped.empty()) << scan.err.toStdString();
    // Asked once with a share, then alone after every other file.
    QStringList begun;
    for (const QByteArray &line : read_file(log).split('\n'))
        if (line.startsWith("begin "))
            begun << QString::fromUtf8(line).mid(6).section(QLatin1Char('/'), -1);
    EXPECT_EQ(begun.count(QStringLiteral("long.mp4")), 2) << begun.join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(begun.value(begun.size() - 1), QStringLiteral("long.mp4"));
    EXPECT_EQ(begun.size(), small.size() + 2);

    settings.memory_limit = std::uint64_t(520) << 20;
    const captured_scan over = scan_capturing(bytes(dir.path()), settings);
    EXPECT_EQ(filenames(over.result.records), small);
    ASSERT_EQ(over.result.skipped.size(), 1u);
    // What the reader has mapped already, and the file's 588 MiB.
    const QRegularExpressionMatch needs =
        QRegularExpression(QStringLiteral("^needs (\\d+) MiB of memory to be read, more than the limit of 520 MiB$"))
            .match(over.result.skipped[0].reason);
    ASSERT_TRUE(needs.hasMatch()) << over.result.skipped[0].reason.toStdString();
    EXPECT_GT(needs.captured(1).toInt(), 588);
    EXPECT_LT(needs.captured(1).toInt(), 588 + 128);
    EXPECT_TRUE(children_of(getpid()).empty());
}

// A day's recording at 25 frames per second has an index of 48 to 90 MiB
// (by how its muxer lays out its tables): it is read at the smallest
// memory limit, while a small file that eats memory stops at 256 MiB.
TEST(ScanEngine, ADaysRecordingIsReadAtTheSmallestLimit)
{
    QTemporaryDir dir;
    for (const char *name : {"day.mp4", "eat-memory.mp4"})
        ASSERT_NO_FATAL_FAILURE(copy_as(QStringLiteral("complete.mp4"), bytes(dir.filePath(QLatin1String(name)))));
    ASSERT_NO_FATAL_FAILURE(grow_index(bytes(dir.filePath(QStringLiteral("day.mp4"))), 90u << 20));
    scan_settings settings = test_reader_settings(1);
    settings.memory_limit = std::uint64_t(512) << 20;
    const captured_scan scan = scan_capturing(bytes(dir.path()), settings);
    EXPECT_EQ(filenames(scan.result.records), QStringList{QStringLiteral("day.mp4")});
    ASSERT_EQ(scan.result.skipped.size(), 1u) << scan.err.toStdString();
    EXPECT_EQ(scan.result.skipped[0].reason, QStringLiteral("the media library used more than 256 MiB of memory"));
}

TEST(ReaderCount, AtLeastOneAndAtMostJobsWhateverTheOpenFileLimit)
{
    const struct {
        std::uint64_t open_file_limit;
        int jobs;
        std::size_t files;
        std::size_t expected;
    } cases[] = {
        {16, 1, 100, 1},    {16, 8, 100, 1},    {31, 1, 100, 1},     {31, 8, 100, 1},
        {32, 8, 100, 1},    {64, 8, 100, 8},    {64, 32, 100, 16},   {1024, 1, 100, 1},
        {1024, 8, 100, 8},  {1024, 8, 3, 3},    {1024, 1024, 5000, 496},
        {std::uint64_t(RLIM_INFINITY), 64, 100, 64},                 {16, 8, 0, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(reader_count(c.jobs, c.files, c.open_file_limit), c.expected)
            << "limit " << c.open_file_limit << ", jobs " << c.jobs << ", files " << c.files;
}

TEST(ScanEngine, RealDamagedFilesCostOnlyThemselves)
{
    // Files that keep the real library looping for ever.
    QTemporaryDir dir;
    const QString damaged = QStringLiteral(CLIPVANE_TEST_DATA "/damaged/");
    for (const char *name : {"loops_forever.mp4", "loops_forever.mkv"})
        ASSERT_TRUE(QFile::copy(damaged + QLatin1String(name), dir.filePath(QLatin1String(name))));
    ASSERT_NO_FATAL_FAILURE(copy_as(QStringLiteral("complete.mp4"), bytes(dir.filePath(QStringLiteral("good.mp4")))));

    const captured_scan loops = scan_capturing(bytes(dir.path()), reader_settings(2, std::chrono::seconds(1)));
    EXPECT_EQ(filenames(loops.result.records), QStringList{QStringLiteral("good.mp4")});
    const std::map<QString, QString> reasons = skip_reasons(loops.result);
    const QString late = QStringLiteral("used more than 1 s of processor time");
    EXPECT_EQ(reasons.at(QStringLiteral("loops_forever.mp4")), late)
        << "If the library now reads it, replace tests/data/damaged/loops_forever.mp4";
    EXPECT_EQ(reasons.at(QStringLiteral("loops_forever.mkv")), late)
        << "If the library now reads it, replace tests/data/damaged/loops_forever.mkv";
    EXPECT_TRUE(children_of(getpid()).empty());
}

// Whether a damaged file makes a library allocate without end changes
// from one version of the library to the next; an index that claims more
// than any allowance does not. (The test reader's "eat-memory" fault,
// above, is the library eating memory past its allowance.)
TEST(ScanEngine, AnIndexThatClaimsMoreThanAnyAllowanceIsNeverRead)
{
    QTemporaryDir dir;
    ASSERT_NO_FATAL_FAILURE(copy_as(QStringLiteral("complete.mp4"), bytes(dir.filePath(QStringLiteral("good.mp4")))));
    ASSERT_NO_FATAL_FAILURE(copy_as(QStringLiteral("complete.mp4"), bytes(dir.filePath(QStringLiteral("claims.mp4")))));
    // Its index (the last box) claims 64 GiB, with a 64-bit size, and the
    // file is that long: sparse, nothing on disk.
    {
        const std::string path = bytes(dir.filePath(QStringLiteral("claims.mp4")));
        const QByteArray data = read_file(QString::fromStdString(path));
        const qsizetype moov = data.lastIndexOf("moov") - 4;
        ASSERT_GT(moov, 0);
        const std::uint64_t size = std::uint64_t(64) << 30;
        char head[16] = {0, 0, 0, 1, 'm', 'o', 'o', 'v'};
        for (int i = 0; i < 8; ++i)
            head[8 + i] = char(size >> (56 - 8 * i));
        const unique_fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_EQ(::pwrite(fd.get(), head, sizeof head, moov), qsizetype(sizeof head));
        if (::ftruncate(fd.get(), off_t(moov + qsizetype(size))) != 0)
            GTEST_SKIP() << "the temporary folder's file system cannot hold a 64 GiB sparse file: "
                         << std::strerror(errno);
    }
    scan_settings settings = reader_settings(2);
    settings.memory_limit = std::uint64_t(1) << 30;
    const captured_scan scan = scan_capturing(bytes(dir.path()), settings);
    EXPECT_EQ(filenames(scan.result.records), QStringList{QStringLiteral("good.mp4")});
    ASSERT_EQ(scan.result.skipped.size(), 1u) << scan.err.toStdString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^needs \\d+ (MiB|GiB) of memory to be read, more than the limit of 1 GiB$"))
                    .match(scan.result.skipped[0].reason)
                    .hasMatch())
        << scan.result.skipped[0].reason.toStdString();
    EXPECT_TRUE(children_of(getpid()).empty());
}

TEST(ScanEngine, CancelKillsAStuckReaderAtOnce)
{
    QTemporaryDir dir;
    ASSERT_NO_FATAL_FAILURE(copy_as(QStringLiteral("complete.mp4"), bytes(dir.filePath(QStringLiteral("hang-reader.mp4")))));
    ASSERT_NO_FATAL_FAILURE(copy_as(QStringLiteral("complete.mp4"), bytes(dir.filePath(QStringLiteral("a.mp4")))));

    cancel_token cancel;
    // Cancel once a reader is at work; the budget is far beyond the
    // test's own time limit, so only the cancel can end the scan.
    std::thread canceller([&cancel] {
        while (children_of(getpid()).empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        cancel.cancel();
    });
    const captured_scan scan =
        scan_capturing(bytes(dir.path()), test_reader_settings(2, std::chrono::hours(1)), &cancel);
    canceller.join();
    EXPECT_TRUE(scan.result.cancelled);
    EXPECT_TRUE(children_of(getpid()).empty());
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 2);
}

TEST(ScanEngine, AReaderGoesWithTheScan)
{
    QTemporaryDir dir;
    const QString hanging = dir.filePath(QStringLiteral("hang-reader.mp4"));
    ASSERT_NO_FATAL_FAILURE(copy_as(QStringLiteral("complete.mp4"), bytes(hanging)));
    const QString reader = QStringLiteral(CLIPVANE_TEST_READER_PROGRAM);

    // Started for a process that is not its parent: it reads nothing.
    const process_result orphan = run_program(
        reader, {QStringLiteral("--parent"), QString::number(::getppid()), QStringLiteral("--all"), hanging});
    EXPECT_EQ(orphan.exit_code, 0);
    EXPECT_EQ(orphan.out, QByteArray());

    // A reader held on a file goes when the shell that started it exits.
    const process_result shell = run_program(QStringLiteral("/bin/sh"),
        {QStringLiteral("-c"), QStringLiteral("\"$0\" --parent $$ --all \"$1\" >/dev/null 2>&1 & echo $!; sleep 1"),
         reader, hanging});
    ASSERT_EQ(shell.exit_code, 0);
    const int held = shell.out.trimmed().toInt();
    ASSERT_GT(held, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (process_running(held) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(process_running(held));
}

TEST(ScanEngine, ProgressCountsFromZeroAsSoonAsTheFilesAreKnown)
{
    QTemporaryDir dir;
    for (const char *name : {"a.mp4", "b.mkv", "c.mov", "notes.txt"})
        ASSERT_NO_FATAL_FAILURE(copy_as(QStringLiteral("complete.mp4"), bytes(dir.filePath(QLatin1String(name)))));

    std::vector<std::pair<std::size_t, std::size_t>> calls;
    const std::thread::id caller = std::this_thread::get_id();
    bool on_caller = true;
    const scan_result result = scan_folder(bytes(dir.path()), reader_settings(2), [&](std::size_t done, std::size_t total) {
        calls.emplace_back(done, total);
        on_caller = on_caller && std::this_thread::get_id() == caller;
    });
    ASSERT_EQ(result.records.size(), 3u);
    const std::vector<std::pair<std::size_t, std::size_t>> expected = {{0, 3}, {1, 3}, {2, 3}, {3, 3}};
    EXPECT_EQ(calls, expected);
    EXPECT_TRUE(on_caller);
}

TEST(ScanEngine, EntriesThatAreNotFilesAreNeverOpened)
{
    QTemporaryDir dir;
    const auto at = [&dir](const char *name) { return bytes(dir.filePath(QLatin1String(name))); };
    ASSERT_NO_FATAL_FAILURE(copy_as(QStringLiteral("complete.mp4"), at("real.mp4")));
    ASSERT_EQ(::mkfifo(at("fifo.mp4").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(at("folder.mkv").c_str(), 0700), 0);
    ASSERT_EQ(::symlink("/dev/zero", at("zero.mov").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere.mp4", at("dangling.mp4").c_str()), 0);
    ASSERT_EQ(::symlink("real.mp4", at("link.mp4").c_str()), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = at("socket.mkv");
    if (socket_path.size() < sizeof address.sun_path) {
        std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
        ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    }

    const captured_scan scan = scan_capturing(bytes(dir.path()), reader_settings(2, std::chrono::seconds(5)));
    ::close(sock);
    // A link to a regular file is read like the file.
    EXPECT_EQ(filenames(scan.result.records), (QStringList{QStringLiteral("link.mp4"), QStringLiteral("real.mp4")}));
    EXPECT_EQ(scan.result.video_files, 2u);
    EXPECT_TRUE(scan.result.skipped.empty());
    const struct {
        const char *name;
        const char *kind;
    } left_out[] = {{"fifo.mp4", "a FIFO"}, {"folder.mkv", "a folder"}, {"zero.mov", "a device"},
                    {"dangling.mp4", "a dangling link"}, {"socket.mkv", "a socket"}};
    for (const auto &entry : left_out) {
        if (!QFileInfo::exists(dir.filePath(QLatin1String(entry.name))) && std::string(entry.kind) != "a dangling link")
            continue;
        EXPECT_TRUE(scan.err.contains(QStringLiteral("Left out %1: %2, not a video file\n")
                                          .arg(dir.filePath(QLatin1String(entry.name)), QLatin1String(entry.kind))))
            << scan.err.toStdString();
    }
}

TEST(ScanEngine, NamesThatAreNotUtf8AreReadByTheirBytes)
{
    QTemporaryDir dir;
    // A Latin-1 folder holding two Latin-1 names that differ in one byte.
    const std::string folder = bytes(dir.path()) + "/caf\xe9";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // QTemporaryDir cannot remove a name that is not valid UTF-8.
    const struct removed_at_end {
        std::string path;
        ~removed_at_end()
        {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } cleanup{folder};
    ASSERT_NO_FATAL_FAILURE(copy_as(QStringLiteral("complete.mp4"), folder + "/\xe9t\xe9.mp4"));
    ASSERT_NO_FATAL_FAILURE(copy_as(QStringLiteral("A.MKV"), folder + "/\xe8t\xe8.mkv"));

    const captured_scan scan = scan_capturing(folder, reader_settings());
    ASSERT_EQ(scan.result.records.size(), 2u);
    std::map<QString, metadata_record> by_name;
    for (const metadata_record &r : scan.result.records)
        by_name[r.filename] = r;
    const QString first = QStringLiteral("\uFFFDt\uFFFD.mp4");
    const QString second = QStringLiteral("\uFFFDt\uFFFD.mkv");
    ASSERT_EQ(by_name.count(first), 1u);
    ASSERT_EQ(by_name.count(second), 1u);
    EXPECT_EQ(by_name[first].title, QStringLiteral("Harbour at dawn, take 2"));
    EXPECT_EQ(by_name[first].file_size, 997);
    EXPECT_EQ(by_name[second].title, QStringLiteral("Matroska upper"));
    EXPECT_EQ(by_name[second].file_size, 602);
    EXPECT_EQ(scan.err.count(QStringLiteral("Name is not valid UTF-8: ")), 2) << scan.err.toStdString();
}

TEST(ScanEngine, ValuesThatAreNotWholeNumbersAreLeftAbsent)
{
    QTemporaryDir dir;
    const QByteArray original = read_file(fixture_folder() + QStringLiteral("/A.MKV"));
    // The Matroska Duration element: ID 0x4489, an 8-byte float.
    const qsizetype at = original.indexOf(QByteArray("\x44\x89\x88", 3)) + 3;
    ASSERT_GT(at, 3);
    const struct {
        const char *name;
        double duration;
        const char *reported;
    } cases[] = {{"negative.mkv", -5000.0, "-5000"}, {"huge.mkv", 1e30, "1000000000000000019884624838656"}};
    for (const auto &c : cases) {
        QByteArray patched = original;
        std::uint64_t bits;
        std::memcpy(&bits, &c.duration, 8);
        for (int i = 0; i < 8; ++i)
            patched[at + i] = char(bits >> (56 - 8 * i));
        ASSERT_NO_FATAL_FAILURE(write_file(dir.filePath(QLatin1String(c.name)), patched));
    }
    ASSERT_NO_FATAL_FAILURE(copy_as(QStringLiteral("complete.mp4"), bytes(dir.filePath(QStringLiteral("good.mp4")))));

    const captured_scan scan = scan_capturing(bytes(dir.path()), reader_settings());
    ASSERT_EQ(scan.result.records.size(), 3u);
    for (const metadata_record &r : scan.result.records) {
        SCOPED_TRACE(r.filename.toStdString());
        if (r.filename == QLatin1String("good.mp4")) {
            EXPECT_EQ(r.duration_ms, 1000);
            continue;
        }
        EXPECT_EQ(r.duration_ms, std::nullopt);
        EXPECT_EQ(r.duration_hms, QString());
        EXPECT_EQ(r.file_size, 602);
        EXPECT_EQ(r.title, QStringLiteral("Matroska upper"));
    }
    for (const auto &c : cases)
        EXPECT_TRUE(scan.err.contains(QStringLiteral("Ignored Duration of %1: \"%2\" is not a whole number\n")
                                          .arg(dir.filePath(QLatin1String(c.name)), QLatin1String(c.reported))))
            << scan.err.toStdString();
}

TEST(ScanEngine, AMissingReaderFailsTheScan)
{
    scan_settings settings = reader_settings();
    settings.reader_program = "/nonexistent/clipvane-reader";
    try {
        scan_capturing(bytes(fixture_folder()), settings);
        FAIL() << "expected a failure";
    } catch (const std::runtime_error &failure) {
        EXPECT_EQ(std::string(failure.what()),
                  "Cannot start the reader /nonexistent/clipvane-reader: No such file or directory");
    }
}

} // namespace
