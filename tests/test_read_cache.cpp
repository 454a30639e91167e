// The read cache: a file is read again whenever it may have changed, a
// remembered row is the row a read gives, and a cache that cannot be used
// never costs a scan more than one line on standard error.

#include "cache/read_cache.h"
#include "engine/media_scan.h"
#include "report/csv_report.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <fcntl.h>
#include <iostream>
#include <map>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace clipvane;
using namespace clipvane::testing;

namespace {

// The two titles differ only in "dawn" and "dusk", four letters each, so swapping one for the
// other leaves a file's size as it was. complete.mp4 carries the first of them, which is how a
// test tells old values from new ones.
const QString dawn = QStringLiteral("Harbour at dawn, take 2");
const QString dusk = QStringLiteral("Harbour at dusk, take 2");

// Files made now are remembered once their times are older than a read
// by the margin of 2 s.
void let_files_age()
{
    // The wait is 200 ms longer than the margin. It has to come after the last change to a file's
    // content or times and before the scan whose reads should be kept; a read begun earlier is not
    // remembered, however old the file becomes afterwards.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
}

scan_settings cached(const QString &cache_file)
{
    // The short busy timeout bounds how long a scan waits for a lock held by another program, so a
    // test with a locked cache gives up after a fraction of a second.
    scan_settings settings = test_reader_settings(2);
    settings.cache_file = bytes(cache_file);
    settings.cache_busy_timeout = std::chrono::milliseconds(200);
    return settings;
}

// A scan, and how many files its readers began (the test reader logs each).
struct counted_scan {
    captured_scan scan;
    int reads = 0;
};

counted_scan scan_counting(const QString &folder, const scan_settings &settings)
{
    // Each call has a log folder of its own, so the count covers this scan alone and nothing adds
    // up from one call to the next.
    QTemporaryDir log_folder;
    const QString log = log_folder.filePath(QStringLiteral("reads.log"));
    // The variable belongs to the whole process: it is set before the scan starts and taken away
    // after it, so that scans made without counting do not write to a log. Two counting scans must
    // not run at once in this program.
    qputenv("CLIPVANE_TEST_READ_LOG", QFile::encodeName(log));
    counted_scan counted{scan_capturing(bytes(folder), settings), 0};
    qunsetenv("CLIPVANE_TEST_READ_LOG");
    // The log has one line for each read begun, so its newlines are the number of reads. A row
    // answered from the cache adds none.
    counted.reads = int(read_file(log).count('\n'));
    return counted;
}

QString title_of(const scan_result &result, const QString &name)
{
    // The first row with this name decides. The two texts in brackets keep a row without a title
    // apart from a row that is missing, so a failed comparison tells which of them happened.
    for (const metadata_record &r : result.records)
        if (r.filename == name)
            return r.title.value_or(QStringLiteral("(none)"));
    return QStringLiteral("(no row)");
}

// `path` rewritten in place with "dawn" made "dusk": the same size.
void rewrite_title(const QString &path)
{
    QByteArray content = read_file(path);
    // A fatal failure here leaves only this function, not the test that called it. Callers
    // therefore wrap the call in ASSERT_NO_FATAL_FAILURE, or they would go on with an unchanged
    // file.
    ASSERT_TRUE(content.contains("dawn"));
    content.replace("dawn", "dusk");
    // Opened for reading and writing, the file is not cut short or replaced: the same inode gets
    // new bytes of the same length. The content reaches the disk at the latest when `file` is
    // destroyed on return, so a caller setting the time back must do so after this call.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_EQ(file.write(content), content.size());
}

// Sets the modification time of `path` back to `time`, as touch -d does.
void set_modified(const QString &path, const timespec &time)
{
    // The first entry is the access time, the second the modification time. The change time cannot
    // be set this way; the system moves it to the present during this very call, which is the
    // trace a rewritten file still shows.
    const timespec times[2] = {time, time};
    ASSERT_EQ(::utimensat(AT_FDCWD, bytes(path).c_str(), times, 0), 0);
}

timespec modified(const QString &path)
{
    struct stat info {};
    // ASSERT cannot be used in a function that returns a value, so the failure is only recorded,
    // and the zeroed structure then gives a time of 0.
    EXPECT_EQ(::stat(bytes(path).c_str(), &info), 0);
    return info.st_mtim;
}

// Each row has a folder of two files, a.mp4 and b.Mp4. A first scan reads both and fills the
// cache, the row's change is made to a.mp4, and a second scan shows by its count what was read
// again. Where only a.mp4 changed, 1 is expected, as b.Mp4 still comes from the cache.
TEST(ReadCache, AFileIsReadAgainWheneverItMayHaveChanged)
{
    struct row {
        const char *what;
        std::function<void(const QString &folder)> change; // on a.mp4
        QString name;                                      // the row afterwards
        QString title;
        int reads;                                         // -1: either
        // Only the last row sets this. Its files stay untouched, yet both are read again, because
        // remembered values answer only for a scan that reads in the same way.
        bool library_defaults = false;
    };
    const std::vector<row> rows = {
        {"unchanged", [](const QString &) {}, QStringLiteral("a.mp4"), dawn, 0},
        {"rewritten, modification time set back",
         [](const QString &folder) {
             const QString path = folder + QStringLiteral("/a.mp4");
             // With the time taken before the rewriting and put back after it, the path, inode,
             // size and modification time are all as they were. What is left to give the change
             // away is the change time.
             const timespec before = modified(path);
             rewrite_title(path);
             set_modified(path, before);
         },
         QStringLiteral("a.mp4"), dusk, 1},
        {"renamed in the folder",
         [](const QString &folder) {
             // Some file systems move a file's change time when it is renamed and others do not.
             // The file may thus be read again or taken from the cache, and the row asks only for
             // the right title under the new name.
             ASSERT_EQ(::rename(bytes(folder + QStringLiteral("/a.mp4")).c_str(),
                                bytes(folder + QStringLiteral("/renamed.mp4")).c_str()),
                       0);
         },
         QStringLiteral("renamed.mp4"), dawn, -1},
        {"replaced by another file",
         [](const QString &folder) {
             copy_fixtures(folder + QStringLiteral("/other"), {QStringLiteral("clip.MOV")});
             // Renaming over a.mp4 puts another inode under the known path. Values looked up by
             // path alone would still give the old title here.
             ASSERT_EQ(::rename(bytes(folder + QStringLiteral("/other/clip.MOV")).c_str(),
                                bytes(folder + QStringLiteral("/a.mp4")).c_str()),
                       0);
         },
         QStringLiteral("a.mp4"), QStringLiteral("Clip"), 1},
        {"read with other library options", [](const QString &) {}, QStringLiteral("a.mp4"), dawn, 2, true},
    };
    QTemporaryDir dir;
    const QString cache = dir.filePath(QStringLiteral("reads.sqlite"));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const QString folder = make_folder(dir.path(), QString::number(i));
        // The folder "other" is made for every row, though only the replacing row copies a file
        // into it.
        QDir(folder).mkdir(QStringLiteral("other"));
        copy_fixtures(folder, {QStringLiteral("complete.mp4"), QStringLiteral("b.Mp4")});
        ASSERT_TRUE(QFile::rename(folder + QStringLiteral("/complete.mp4"), folder + QStringLiteral("/a.mp4")));
    }
    // All the folders are filled before this one wait, so the five rows cost 2.2 s together and
    // not 2.2 s each.
    let_files_age();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const row &r = rows[i];
        SCOPED_TRACE(r.what);
        const QString folder = dir.filePath(QString::number(i));
        const counted_scan first = scan_counting(folder, cached(cache));
        // The rows share one cache file, but this folder's files are new to it, so both must be
        // read. Without this check a later count of 0 could come from entries that were there
        // already.
        ASSERT_EQ(first.reads, 2);
        ASSERT_NO_FATAL_FAILURE(r.change(folder));
        scan_settings again = cached(cache);
        again.library_defaults = r.library_defaults;
        const counted_scan second = scan_counting(folder, again);
        EXPECT_EQ(title_of(second.scan.result, r.name), r.title);
        if (r.reads >= 0) {
            EXPECT_EQ(second.reads, r.reads);
        }
        // A scan that gave up on the cache would read both files too, so the last row's 2 reads
        // prove something only if no such message was printed.
        EXPECT_FALSE(second.scan.err.contains(QStringLiteral("read cache"))) << second.scan.err.toStdString();
        // A remembered row is the row a read gives, byte for byte.
        const captured_scan read = scan_capturing(bytes(folder), test_reader_settings(2));
        EXPECT_EQ(csv_bytes(second.scan.result.records), csv_bytes(read.result.records));
    }
}

// A link may name another file between the look at it and its read (a
// recorder's moving "latest.mp4"): the values read would be kept under the
// first file's key. A file reached through a link is read every time, in a
// folder as in a tree (whose walk looks at entries differently).
TEST(ReadCache, AFileReachedThroughALinkIsReadEveryTime)
{
    for (const bool tree : {false, true}) {
        SCOPED_TRACE(tree ? "in a tree" : "in a folder");
        QTemporaryDir dir;
        const QString folder = make_folder(dir.path(), QStringLiteral("clips"));
        const QString files = tree ? make_folder(folder, QStringLiteral("Day 1")) : folder;
        copy_fixtures(files, {QStringLiteral("complete.mp4")});
        // The target is relative to the link's own folder, so the link leads to the file beside it
        // in both layouts.
        ASSERT_EQ(::symlink("complete.mp4", bytes(files + QStringLiteral("/latest.mp4")).c_str()), 0);
        let_files_age();
        const QString cache = dir.filePath(QStringLiteral("reads.sqlite"));
        scan_settings settings = cached(cache);
        settings.subfolders = tree;
        // The file and the link to it are two entries and make two reads, although they share one
        // inode.
        ASSERT_EQ(scan_counting(folder, settings).reads, 2);
        const counted_scan again = scan_counting(folder, settings);
        // The second scan takes complete.mp4 from the cache and reads latest.mp4. The link leads
        // to the very inode whose values are remembered, so a lookup by inode alone would have
        // given 0 here.
        EXPECT_EQ(again.reads, 1);
        // In a tree, a row's name is its path below the scanned folder, such as "Day
        // 1/latest.mp4".
        const QString prefix = tree ? QStringLiteral("Day 1/") : QString();
        EXPECT_EQ(title_of(again.scan.result, prefix + QStringLiteral("latest.mp4")), dawn);
        EXPECT_EQ(title_of(again.scan.result, prefix + QStringLiteral("complete.mp4")), dawn);
    }
}

TEST(ReadCache, AFileChangedAboutItsReadIsNotRemembered)
{
    QTemporaryDir dir;
    const QString cache = dir.filePath(QStringLiteral("reads.sqlite"));
    const QString folder = make_folder(dir.path(), QStringLiteral("clips"), {QStringLiteral("complete.mp4")});
    const QString path = folder + QStringLiteral("/complete.mp4");
    // Written, scanned at once, written again within the same second with
    // the same size and time: the new value shows.
    const timespec written = modified(path);
    // There is no wait before this scan, so the file is younger than the margin and its read must
    // not be kept.
    EXPECT_EQ(scan_counting(folder, cached(cache)).reads, 1);
    ASSERT_NO_FATAL_FAILURE(rewrite_title(path));
    // Inode, size and modification time now match what the first scan saw. If that scan had
    // remembered its values, the next one could have shown "dawn".
    ASSERT_NO_FATAL_FAILURE(set_modified(path, written));
    const counted_scan rewritten = scan_counting(folder, cached(cache));
    EXPECT_EQ(title_of(rewritten.scan.result, QStringLiteral("complete.mp4")), dusk);
    // Unchanged but still young: read each time, remembered once old.
    EXPECT_EQ(rewritten.reads, 1);
    EXPECT_EQ(scan_counting(folder, cached(cache)).reads, 1);
    // Waiting alone does not fill the cache: the reads so far were made while the file was young
    // and were not kept. The first scan after the wait therefore still reads once, and only the
    // one after that reads nothing.
    let_files_age();
    EXPECT_EQ(scan_counting(folder, cached(cache)).reads, 1);
    const counted_scan remembered = scan_counting(folder, cached(cache));
    EXPECT_EQ(remembered.reads, 0);
    EXPECT_EQ(title_of(remembered.scan.result, QStringLiteral("complete.mp4")), dusk);
}

TEST(ReadCache, TimesAreTrustedOnlyWellBeforeTheRead)
{
    const auto start = std::chrono::system_clock::now();
    // Gives a moment as nanoseconds since the epoch, counted back from the read's start. A
    // negative distance lies after it: -60 s gives start + 60 s, the time of a file stamped by a
    // clock ahead of ours.
    const auto ns = [&start](std::chrono::nanoseconds before) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>((start - before).time_since_epoch()).count();
    };
    using std::chrono::hours, std::chrono::seconds;
    // For a local file both times must lie before the margin: changed 1 s before the start fails,
    // even with a modification time 3 s back. A share needs far older times, so 3 s is too young
    // and 25 h is enough. Without a change time of its own a file is refused even at 25 h.
    const struct {
        const char *what;
        file_system_trust trust;
        std::chrono::nanoseconds modified, changed; // before the read's start
        bool remembered;
    } rows[] = {
        {"both 3 s old", file_system_trust::local, seconds(3), seconds(3), true},
        {"changed 1 s before", file_system_trust::local, seconds(3), seconds(1), false},
        {"modified 1 s before", file_system_trust::local, seconds(1), seconds(3), false},
        {"changed in our future", file_system_trust::local, seconds(3), -seconds(60), false},
        {"share: 3 s old", file_system_trust::network, seconds(3), seconds(3), false},
        {"share: a day old", file_system_trust::network, hours(25), hours(25), true},
        {"no change time of its own", file_system_trust::none, hours(25), hours(25), false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // Only the two times are filled in, since the rows differ in nothing else but the trust
        // and the expected answer.
        file_key key;
        key.modified_ns = ns(r.modified);
        key.changed_ns = ns(r.changed);
        EXPECT_EQ(safe_to_remember(key, r.trust, start), r.remembered);
    }
}

// Makes `path` a database of a later layout.
void make_later_schema(const QString &path)
{
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(bytes(path).c_str(), &db), SQLITE_OK);
    // A failure here is recorded without returning, so the database is still closed. The version
    // number written is what marks the layout as a later one; the table merely gives the file some
    // content.
    EXPECT_EQ(sqlite3_exec(db, "PRAGMA user_version=99; CREATE TABLE t(x)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

// Another program holding the cache for writing until its input ends.
struct lock_holder {
    QProcess process;
    explicit lock_holder(const QString &path)
    {
        // With isolation_level=None the module starts no transactions of its own, so BEGIN
        // EXCLUSIVE takes effect as written. "locked" is printed only once the lock is held, and
        // flushed, as text for a pipe would otherwise stay in the buffer while the script waits on
        // its input.
        process.start(QStringLiteral("python3"),
                      {QStringLiteral("-c"),
                       QStringLiteral("import sqlite3, sys\n"
                                      "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                                      "c.execute('PRAGMA journal_mode=WAL')\n"
                                      "c.execute('BEGIN EXCLUSIVE')\n"
                                      "print('locked', flush=True)\n"
                                      "sys.stdin.read()\n"),
                       path});
        // Waits up to 10 s for the word from the script. If python3 is missing or the lock fails,
        // no such word comes, and locked() then says no.
        process.waitForReadyRead(10000);
    }
    ~lock_holder()
    {
        // Closing the pipe ends the script's read of its input; the script then exits and its lock
        // goes with it. Waiting for that end keeps the lock from reaching into the next row and
        // the process from being destroyed while it runs.
        process.closeWriteChannel();
        process.waitForFinished(10000);
    }
    // Reading the output also uses it up, so this can be true for the first call only.
    bool locked() { return process.readAllStandardOutput().startsWith("locked"); }
};

// A user other than the one running the tests ("nobody").
constexpr uid_t another_user = 65534;

TEST(ReadCache, ACacheThatCannotBeUsedCostsOneLine)
{
    QTemporaryDir dir;
    const QString folder = make_folder(dir.path(), QStringLiteral("clips"),
                                       {QStringLiteral("complete.mp4"), QStringLiteral("clip.MOV"),
                                        QStringLiteral("no_metadata.mp4")});
    let_files_age();
    // Made without a cache, this is what every row is measured against: an unusable cache may cost
    // a line of text but must not change a row of the report.
    const captured_scan reference = scan_capturing(bytes(folder), test_reader_settings(2));
    ASSERT_EQ(reference.result.records.size(), 3u);

    // The holder is declared outside the table because the lock has to outlive the function that
    // takes it: both scans of that row need to find the cache locked.
    std::unique_ptr<lock_holder> holder;
    tiny_file_system read_only(64, true), full(64);
    const struct {
        const char *what;
        // The function runs when its row's turn comes and not when the table is built, so the lock
        // is taken and the disk filled only for the row that needs it.
        std::function<QString()> cache; // the cache file; empty to skip the row
        const char *reason;
    } rows[] = {
        {"garbage bytes",
         [&] {
             const QString path = dir.filePath(QStringLiteral("garbage.sqlite"));
             // The bytes lack the header every SQLite database starts with, so SQLite refuses the
             // file once it reads it.
             write_file(path, QByteArray(8192, '\xa5'));
             return path;
         },
         "file is not a database"},
        {"a later layout",
         [&] {
             const QString path = dir.filePath(QStringLiteral("later.sqlite"));
             make_later_schema(path);
             return path;
         },
         "was made by a later version of Clipvane"},
        {"its folder missing", [&] { return dir.filePath(QStringLiteral("missing/reads.sqlite")); },
         "No such file or directory"},
        {"a link to another program's database",
         [&] {
             const QString path = dir.filePath(QStringLiteral("link.sqlite"));
             // The linked file holds plain text that is compared again after all the rows, to show
             // that no scan wrote through the link.
             write_file(dir.filePath(QStringLiteral("theirs.sqlite")), QByteArray("their data"));
             EXPECT_EQ(::symlink("theirs.sqlite", bytes(path).c_str()), 0);
             return path;
         },
         "it is a symbolic link"},
        {"locked by another program",
         [&] {
             const QString path = dir.filePath(QStringLiteral("locked.sqlite"));
             holder = std::make_unique<lock_holder>(path);
             return holder->locked() ? path : QString();
         },
         "database is locked"},
        {"on a read-only file system",
         [&] { return read_only.mounted() ? read_only.path() + QStringLiteral("/reads.sqlite") : QString(); },
         "Read-only file system"},
        {"its folder another user's",
         [&] {
             const QString folder = dir.filePath(QStringLiteral("theirs"));
             EXPECT_TRUE(QDir().mkpath(folder));
             EXPECT_EQ(::chmod(bytes(folder).c_str(), 0777), 0);
             // Giving a folder away needs root; without it the row is skipped. Root could write to
             // the folder all the same, so the refusal has to come from a look at its owner and
             // not from a failed write. The mode is open as well, but the message must name the
             // owner.
             if (::chown(bytes(folder).c_str(), another_user, another_user) != 0)
                 return QString();
             return folder + QStringLiteral("/reads.sqlite");
         },
         "theirs belongs to another user"},
        {"its folder open to others",
         [&] {
             const QString folder = dir.filePath(QStringLiteral("open"));
             EXPECT_TRUE(QDir().mkpath(folder));
             // chmod is called because the mode given at creation is cut by the umask. A folder
             // chosen through the settings is refused when others can write to it, whereas the
             // default cache's own folder is made private again by the next scan.
             EXPECT_EQ(::chmod(bytes(folder).c_str(), 0777), 0);
             return folder + QStringLiteral("/reads.sqlite");
         },
         "open can be changed by other users"},
        {"its folder's parent open to others",
         [&] {
             const QString folder = dir.filePath(QStringLiteral("shared/mine"));
             EXPECT_TRUE(QDir().mkpath(folder));
             EXPECT_EQ(::chmod(bytes(folder).c_str(), 0700), 0);
             // The folder itself is private, but whoever can write to its parent could rename it
             // and put another in its place. The parent lacks the sticky bit, which would prevent
             // that: 0777 is refused here, 01777 is accepted in the test for sticky folders.
             EXPECT_EQ(::chmod(bytes(dir.filePath(QStringLiteral("shared"))).c_str(), 0777), 0);
             return folder + QStringLiteral("/reads.sqlite");
         },
         "shared can be changed by other users"},
        {"its folder a link",
         [&] {
             const QString folder = dir.filePath(QStringLiteral("real"));
             EXPECT_TRUE(QDir().mkpath(folder));
             // Here the link is the folder and not the file, so looking at the last part of the
             // path alone would miss it.
             EXPECT_EQ(::symlink("real", bytes(dir.filePath(QStringLiteral("linked"))).c_str()), 0);
             return dir.filePath(QStringLiteral("linked/reads.sqlite"));
         },
         "it is a symbolic link"},
        {"a log another user left beside it",
         [&] {
             // The folder was open to them once; it is the user's alone now.
             const QString folder = dir.filePath(QStringLiteral("planted"));
             EXPECT_TRUE(QDir().mkpath(folder));
             EXPECT_EQ(::chmod(bytes(folder).c_str(), 0700), 0);
             const QString wal = folder + QStringLiteral("/reads.sqlite-wal");
             write_file(wal, {});
             EXPECT_EQ(::chmod(bytes(wal).c_str(), 0666), 0);
             // The folder passes every check by now, so only a look at the log file itself can
             // refuse this cache. SQLite picks up an existing "-wal" file by its name beside the
             // database.
             if (::chown(bytes(wal).c_str(), another_user, another_user) != 0)
                 return QString();
             return folder + QStringLiteral("/reads.sqlite");
         },
         "reads.sqlite-wal belongs to another user"},
        {"on a full file system",
         [&] {
             if (!full.mounted())
                 return QString();
             // The space is used up before a cache exists there, so there is no room to make one.
             // The function runs once for its row, and both scans meet the same full disk.
             full.fill(0);
             return full.path() + QStringLiteral("/reads.sqlite");
         },
         "full"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        const QString cache = r.cache();
        if (cache.isEmpty()) {
            std::cout << "skipped: " << r.what << " ("
                      << (read_only.why_not().isEmpty() ? std::string("needs root") : read_only.why_not().toStdString())
                      << ")\n";
            continue;
        }
        // Twice: a scan that read everything must not break the next one.
        for (int round = 0; round < 2; ++round) {
            const captured_scan scan = scan_capturing(bytes(folder), cached(cache));
            EXPECT_EQ(csv_bytes(scan.result.records), csv_bytes(reference.result.records));
            EXPECT_TRUE(scan.result.skipped.empty());
            // The message comes once for a scan and not once for a file: with three files, a
            // complaint at each would make three lines. Counting newlines as well shows that
            // nothing else was printed.
            EXPECT_EQ(scan.err.count(QStringLiteral("Not using the read cache: ")), 1) << scan.err.toStdString();
            EXPECT_EQ(scan.err.count(QLatin1Char('\n')), 1) << scan.err.toStdString();
            EXPECT_TRUE(scan.err.contains(QLatin1String(r.reason))) << scan.err.toStdString();
        }
        // Lets go of the lock, if this row took one, before the next row starts. For the other
        // rows the pointer is null and this does nothing.
        holder.reset();
    }
    EXPECT_EQ(read_file(dir.filePath(QStringLiteral("theirs.sqlite"))), QByteArray("their data"));
}

TEST(ReadCache, TheDefaultCacheIsTheUsersAlone)
{
    // A relative XDG_CACHE_HOME is ignored, as the XDG rules say: a cache
    // must not move with the working folder.
    const QByteArray cache_home = qgetenv("XDG_CACHE_HOME");
    qputenv("XDG_CACHE_HOME", "relative/cache");
    const QString home = QString::fromLocal8Bit(qgetenv("HOME"));
    // Without a usable home folder there is no expected path to compare with, so the check is left
    // out then.
    if (QDir::isAbsolutePath(home) && home != QStringLiteral("/")) {
        EXPECT_EQ(default_cache_file(), bytes(home + QStringLiteral("/.cache/clipvane/reads.sqlite")));
    }
    // The earlier value must be back before the default is asked for again, since the path follows
    // the variable at each call.
    qputenv("XDG_CACHE_HOME", cache_home);
    const std::string file = default_cache_file();
    // The rest of the test changes this file's mode, clears it and overwrites it, so it must stop
    // here if the path is not the one expected under cache_home_folder().
    ASSERT_EQ(file, bytes(cache_home_folder() + QStringLiteral("/clipvane/reads.sqlite")));
    QTemporaryDir dir;
    const QString folder = make_folder(dir.path(), QStringLiteral("clips"), {QStringLiteral("complete.mp4")});
    let_files_age();
    scan_settings settings = cached({});
    settings.cache_file = file;
    const captured_scan scan = scan_capturing(bytes(folder), settings);
    EXPECT_EQ(scan.err, QString());
    struct stat info {};
    ASSERT_EQ(::stat(folder_of(file).c_str(), &info), 0);
    // The mask drops the file type and keeps the permissions with the setuid, setgid and sticky
    // bits, so the comparison is exact: everything for the owner, nothing for anyone else.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    // (The log files are removed as the last program closes the cache.)
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(scan_counting(folder, settings).reads, 0);

    // Made open to others since (by hand, or by another program): the
    // next scan makes both the user's alone again.
    ASSERT_EQ(::chmod(folder_of(file).c_str(), 0777), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    // An empty error output means the modes were put right without a message and without giving up
    // the cache.
    EXPECT_EQ(scan_counting(folder, settings).scan.err, QString());
    ASSERT_EQ(::stat(folder_of(file).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // Cleared, nothing of the values stays in the file.
    ASSERT_NO_THROW(clear_read_cache(file));
    // The raw bytes are searched because a query would not show what is left: SQLite can keep
    // deleted content in free pages, and recent pages may stand in the log. Part of the title is
    // enough to find it.
    for (const char *suffix : {"", "-wal"})
        EXPECT_FALSE(read_file(QString::fromStdString(file + suffix)).contains("Harbour")) << suffix;
    EXPECT_EQ(scan_counting(folder, settings).reads, 1);
    // A file that is no database at all is cleared by removing it.
    write_file(QString::fromStdString(file), QByteArray(8192, '\xa5'));
    ASSERT_NO_THROW(clear_read_cache(file));
    // Had the overwritten bytes stayed in place, this scan would have printed that the file is not
    // a database.
    EXPECT_EQ(scan_counting(folder, settings).scan.err, QString());
}

// The cache may sit in a folder of the user's whose parent others can
// write when the parent is sticky (as /tmp is): nobody else may move the
// folder away there.
TEST(ReadCache, AFolderInAStickyFolderIsUsed)
{
    QTemporaryDir dir;
    const QString folder = make_folder(dir.path(), QStringLiteral("clips"), {QStringLiteral("complete.mp4")});
    const QString shared = dir.filePath(QStringLiteral("shared"));
    ASSERT_TRUE(QDir().mkpath(shared + QStringLiteral("/mine")));
    // The leading 1 is the sticky bit: everyone may create entries here, but only an entry's
    // owner, the folder's owner or root may rename or remove it.
    ASSERT_EQ(::chmod(bytes(shared).c_str(), 01777), 0);
    ASSERT_EQ(::chmod(bytes(shared + QStringLiteral("/mine")).c_str(), 0700), 0);
    let_files_age();
    const QString cache = shared + QStringLiteral("/mine/reads.sqlite");
    EXPECT_EQ(scan_counting(folder, cached(cache)).scan.err, QString());
    // No message from the first scan and no read in the second together show that the cache was
    // really used and not quietly left aside.
    EXPECT_EQ(scan_counting(folder, cached(cache)).reads, 0);
}

// The reader opens a file by its name when it reads it; a folder on the
// way renamed and replaced by another of the same name since the listing
// makes that another file, under the listed file's key. Its row is shown
// but not remembered.
TEST(ReadCache, AFolderReplacedDuringTheScanIsNotRemembered)
{
    QTemporaryDir dir;
    const QString folder = make_folder(dir.path(), QStringLiteral("tree"), {QStringLiteral("complete.mp4")});
    ASSERT_TRUE(QFile::rename(folder + QStringLiteral("/complete.mp4"), folder + QStringLiteral("/pause-reader.mp4")));
    make_folder(folder, QStringLiteral("day"), {QStringLiteral("complete.mp4")});
    make_folder(dir.path(), QStringLiteral("other"), {QStringLiteral("complete.mp4")});
    // The replacement has the same name and size as the listed file and differs in its title, so
    // the title tells which of the two was read.
    ASSERT_NO_FATAL_FAILURE(rewrite_title(dir.filePath(QStringLiteral("other/complete.mp4"))));
    let_files_age();
    QTemporaryDir log_folder;
    const QString log = log_folder.filePath(QStringLiteral("reads.log"));
    const QString cache = dir.filePath(QStringLiteral("reads.sqlite"));
    scan_settings settings = cached(cache);
    settings.jobs = 1; // the file in "day" waits in the pipe of the paused reader
    settings.subfolders = true;
    // scan_counting does not serve here, as the log has to be read while the scan is still
    // running. The variable is set before the thread starts, so the environment is not changed
    // under the running scan.
    qputenv("CLIPVANE_TEST_READ_LOG", QFile::encodeName(log));
    captured_scan scan;
    std::thread scanning([&] { scan = scan_capturing(bytes(folder), settings); });
    // While the reader waits on the file before "day"'s, "day" is renamed
    // and the other folder takes its name.
    for (int i = 0; i < 6000 && !read_file(log).contains("begin pause-reader.mp4"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop above waits at most 6000 times 10 ms, a minute. This and the two renames use EXPECT
    // because returning early would destroy a thread not yet joined, which ends the whole program.
    EXPECT_TRUE(read_file(log).contains("begin pause-reader.mp4"));
    EXPECT_EQ(::rename(bytes(folder + QStringLiteral("/day")).c_str(), bytes(dir.filePath(QStringLiteral("day-old"))).c_str()), 0);
    EXPECT_EQ(::rename(bytes(dir.filePath(QStringLiteral("other"))).c_str(), bytes(folder + QStringLiteral("/day")).c_str()), 0);
    // This file lets the paused reader go on. It comes after both renames, so that
    // "day/complete.mp4" is opened only once the other folder has the name, and before the join,
    // which would otherwise wait on a paused reader.
    write_file(folder + QStringLiteral("/pause-reader.mp4.go"), {});
    scanning.join();
    qunsetenv("CLIPVANE_TEST_READ_LOG");
    EXPECT_TRUE(read_file(log).contains("begin day/complete.mp4"));
    // The row shows what was found under the name at the time of the read, which is the other
    // folder's file.
    EXPECT_EQ(title_of(scan.result, QStringLiteral("day/complete.mp4")), dusk) << scan.err.toStdString();

    // The listed folder back under its name: its file, unchanged, is read.
    ASSERT_EQ(::rename(bytes(folder + QStringLiteral("/day")).c_str(), bytes(dir.filePath(QStringLiteral("other"))).c_str()), 0);
    ASSERT_EQ(::rename(bytes(dir.filePath(QStringLiteral("day-old"))).c_str(), bytes(folder + QStringLiteral("/day")).c_str()), 0);
    ::unlink(bytes(folder + QStringLiteral("/pause-reader.mp4.go")).c_str());
    // Renaming a folder leaves the files in it as they were, so the listed file is back with its
    // own inode, size and times. "dusk" here would mean that the other file's values had been kept
    // under its key.
    const counted_scan again = scan_counting(folder, settings);
    EXPECT_EQ(title_of(again.scan.result, QStringLiteral("day/complete.mp4")), dawn);
}

// Two read-only images mounted one after the other at one place: the
// loop device, the inode and here the size and times are the same, the
// titles not.
TEST(ReadCache, FilesOnImagesMountedInTurnAreReadEachTime)
{
    // Mounting needs root. Without mksquashfs the whole test is skipped, while a missing erofs
    // tool only leaves out its own turn in the loop.
    if (::geteuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("mksquashfs")).isEmpty()) {
        GTEST_SKIP() << "needs root and mksquashfs (squashfs-tools); erofs needs mkfs.erofs (erofs-utils)";
    }
    QTemporaryDir dir;
    const QString one = make_folder(dir.path(), QStringLiteral("one"), {QStringLiteral("complete.mp4")});
    const QString two = make_folder(dir.path(), QStringLiteral("two"), {QStringLiteral("complete.mp4")});
    ASSERT_NO_FATAL_FAILURE(rewrite_title(two + QStringLiteral("/complete.mp4")));
    // Both files get this one time, and the same number goes to the image tools below, so times
    // cannot tell the two images apart.
    const timespec then{1700000000, 0};
    for (const QString &folder : {one, two})
        ASSERT_NO_FATAL_FAILURE(set_modified(folder + QStringLiteral("/complete.mp4"), then));
    const QString mount_point = make_folder(dir.path(), QStringLiteral("mounted"));
    const QString cache = dir.filePath(QStringLiteral("reads.sqlite"));
    const struct {
        const char *kind;
        QString tool;
        std::function<QStringList(const QString &folder, const QString &image)> arguments;
    } kinds[] = {
        {"squashfs", QStringLiteral("mksquashfs"),
         [](const QString &folder, const QString &image) {
             // -noappend builds the image anew instead of adding to one that is there, and the two
             // time options fix the times of the files and of the image itself. mksquashfs takes
             // the folder first and the image second; mkfs.erofs takes them the other way round.
             return QStringList{folder, image, QStringLiteral("-noappend"), QStringLiteral("-quiet"),
                                QStringLiteral("-all-time"), QStringLiteral("1700000000"),
                                QStringLiteral("-mkfs-time"), QStringLiteral("1700000000")};
         }},
        {"erofs", QStringLiteral("mkfs.erofs"),
         [](const QString &folder, const QString &image) {
             // The fixed identifier matters as much as the fixed time: by default each image would
             // get a different one, and the two could be told apart by it.
             return QStringList{QStringLiteral("-T1700000000"), QStringLiteral("-U00000000-0000-0000-0000-000000000001"),
                                QStringLiteral("--all-root"), image, folder};
         }},
    };
    for (const auto &k : kinds) {
        SCOPED_TRACE(k.kind);
        if (QStandardPaths::findExecutable(k.tool).isEmpty()) {
            std::cout << "skipped: " << k.kind << " (no " << k.tool.toStdString() << ")\n";
            continue;
        }
        QStringList titles;
        for (const QString &folder : {one, two}) {
            const QString image = folder + QLatin1Char('.') + QLatin1String(k.kind);
            QFile::remove(image);
            const process_result made = run_program(k.tool, k.arguments(folder, image));
            ASSERT_EQ(made.exit_code, 0) << made.err.toStdString();
            const process_result mount = run_program(QStringLiteral("mount"),
                                                     {QStringLiteral("-t"), QLatin1String(k.kind), QStringLiteral("-o"),
                                                      QStringLiteral("loop,ro"), image, mount_point});
            if (mount.exit_code != 0) {
                // Skipping returns from the test, so the kinds that follow are not tried either.
                GTEST_SKIP() << "cannot mount a " << k.kind << " image here: " << mount.err.toStdString();
            }
            // Twice each: the second could take the first's remembered read.
            for (int round = 0; round < 2; ++round)
                titles << title_of(scan_capturing(bytes(mount_point), cached(cache)).result, QStringLiteral("complete.mp4"));
            // The first image has to be gone before the second is mounted at the same place, or
            // the two would not follow each other there.
            EXPECT_EQ(run_program(QStringLiteral("umount"), {mount_point}).exit_code, 0);
        }
        // The third title is the one that counts: with the first image's read remembered and
        // matched to the second, the list would be dawn, dawn, dawn, dawn.
        EXPECT_EQ(titles, (QStringList{dawn, dawn, dusk, dusk}));
    }
}

// The one number the query gives.
std::int64_t query(const QString &cache, const char *sql)
{
    sqlite3 *db = nullptr;
    sqlite3_stmt *statement = nullptr;
    // Stays -1 if the file cannot be opened, the statement does not compile or its step fails. A
    // statement that ends without a row, such as an UPDATE, gives 0, so the tests also use this
    // function to change the cache.
    std::int64_t value = -1;
    if (sqlite3_open(bytes(cache).c_str(), &db) == SQLITE_OK
        && sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK) {
        const int code = sqlite3_step(statement);
        if (code == SQLITE_ROW)
            value = sqlite3_column_int64(statement, 0);
        else if (code == SQLITE_DONE)
            value = 0;
    }
    // The statement is finalized before the close, which would otherwise fail with the statement
    // still open. Finalizing a null statement does nothing, so the failing paths end here too.
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return value;
}

TEST(ReadCache, EntriesNotSeenFor180DaysAreDroppedOnceADay)
{
    QTemporaryDir dir;
    const QString cache = dir.filePath(QStringLiteral("reads.sqlite"));
    const QString old = make_folder(dir.path(), QStringLiteral("old"), {QStringLiteral("complete.mp4")});
    const QString seen = make_folder(dir.path(), QStringLiteral("seen"), {QStringLiteral("clip.MOV")});
    let_files_age();
    scan_counting(old, cached(cache));
    scan_counting(seen, cached(cache));
    ASSERT_EQ(query(cache, "SELECT count(*) FROM reads"), 2);
    // Both last seen 181 days ago, and no look for old entries yet today.
    query(cache, "UPDATE reads SET seen_day = seen_day - 181");
    // The day of the last look for old entries is kept in this table. With it emptied, the next
    // scan looks again.
    query(cache, "DELETE FROM cache_state");
    // This scan takes its file from the cache and thereby marks the entry as seen today. The entry
    // of "old", at 181 days one past the limit, is dropped, and the count goes from 2 to 1.
    EXPECT_EQ(scan_counting(seen, cached(cache)).reads, 0);
    EXPECT_EQ(query(cache, "SELECT count(*) FROM reads"), 1);
    // Seen again today: kept; and no second look today.
    query(cache, "UPDATE reads SET seen_day = seen_day - 181");
    // The file in "old" is read because its entry was dropped. The entry of "seen" is 181 days old
    // again, but today's look has been made, so it stays and the count is 2.
    EXPECT_EQ(scan_counting(old, cached(cache)).reads, 1);
    EXPECT_EQ(query(cache, "SELECT count(*) FROM reads"), 2);
}

// A remembered read keeps what the read learned of the file's container;
// reads remembered by an earlier read format, which did not learn it, are
// made again.
TEST(ReadCache, ReadsRememberedWithoutTheFilesFactsAreMadeAgain)
{
    QTemporaryDir dir;
    const QString folder = make_folder(dir.path(), QStringLiteral("clips"), {QStringLiteral("complete.mp4")});
    ASSERT_TRUE(QFile::copy(QStringLiteral(CLIPVANE_TEST_DATA "/write/damaged.mp4"),
                            folder + QStringLiteral("/cut_short.mp4")));
    let_files_age();
    const QString cache = dir.filePath(QStringLiteral("reads.sqlite"));
    const auto facts = [](const counted_scan &counted) {
        std::map<QString, protocol::file_facts> by_name;
        for (const metadata_record &r : counted.scan.result.records)
            by_name[r.filename] = r.facts;
        return by_name;
    };
    // A whole file has the default facts, while the damaged one has two of them set. With both in
    // the folder, facts lost on the way through the cache would show as a difference.
    const std::map<QString, protocol::file_facts> read = {
        {QStringLiteral("complete.mp4"), {}}, {QStringLiteral("cut_short.mp4"), {true, false, true}}};
    const counted_scan first = scan_counting(folder, cached(cache));
    ASSERT_EQ(first.reads, 2);
    EXPECT_EQ(facts(first), read);
    const counted_scan remembered = scan_counting(folder, cached(cache));
    EXPECT_EQ(remembered.reads, 0);
    EXPECT_EQ(facts(remembered), read);

    // As the previous format kept them: five values, no facts.
    const std::string previous = "format " + std::to_string(protocol::read_format_version - 1) + ";";
    const std::string current = "format " + std::to_string(protocol::read_format_version) + ";";
    // Both parts of an entry are taken back together: the last 6 bytes of the values, which hold
    // the facts, and the format number at the start of the reading text. A stored blob of 100
    // bytes would keep its first 94.
    const std::string forget_facts = "UPDATE reads SET vals = substr(vals, 1, length(vals) - 6), reading = replace(reading, '"
        + current + "', '" + previous + "')";
    query(cache, forget_facts.c_str());
    ASSERT_EQ(query(cache, ("SELECT count(*) FROM reads WHERE reading LIKE '" + previous + "%'").c_str()), 2);
    const counted_scan again = scan_counting(folder, cached(cache));
    EXPECT_EQ(again.reads, 2);
    EXPECT_EQ(facts(again), read);
    // A cache refused as a whole would lead to two reads as well. The missing message shows that
    // the entries were passed over one by one because their reading text no longer matched.
    EXPECT_FALSE(again.scan.err.contains(QStringLiteral("read cache"))) << again.scan.err.toStdString();
}

// The scans that wrote reports: kept per folder, newest first, pruned by
// count and age, cleared with the reads; a cache of the first layout gains
// their tables and keeps its reads.
TEST(ReadCache, ScansThatWroteReportsAreKeptPrunedAndCleared)
{
    QTemporaryDir dir;
    const std::string path = bytes(dir.filePath(QStringLiteral("reads.sqlite")));
    {
        // Builds a cache of layout 1 by hand, with one remembered read and no tables for scans.
        // The block closes the database before read_cache opens it and brings it up to date.
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TABLE reads (device INTEGER NOT NULL, inode INTEGER NOT NULL, size INTEGER NOT "
                               "NULL, modified_ns INTEGER NOT NULL, changed_ns INTEGER NOT NULL, reading TEXT NOT NULL, "
                               "vals BLOB NOT NULL, seen_day INTEGER NOT NULL, PRIMARY KEY (device, inode)) WITHOUT "
                               "ROWID; CREATE TABLE cache_state (name TEXT PRIMARY KEY, value INTEGER NOT NULL) "
                               "WITHOUT ROWID; INSERT INTO reads VALUES (1, 2, 3, 4, 5, 'r', x'00', 0);"
                               "PRAGMA user_version=1",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    // The two folders differ only in the last field, the inode, so scans mixed up between them
    // would show.
    const file_key folder{0, 0, 0, 1, 7, 70}, other{0, 0, 0, 1, 7, 71};
    // The cast comes first because the product, about 1.8e18, needs 64 bits. A fixed time keeps
    // the test independent of the clock.
    const std::int64_t now = std::int64_t(1797597780) * 1000000000;
    const auto scan = [](const std::string &name, std::int64_t made, const std::string &title) {
        return remembered_scan{name, made, {{"a.mp4", file_key{1000, 1, 2, 1, 7, 100}, {title, std::nullopt}}}};
    };
    read_cache cache(path, default_busy_timeout, false);
    // Two scans more than the limit are kept, each 1 ns newer than the one before. With a limit of
    // 5 these would be r0 to r6; r0 and r1 would be dropped and r6 would come first.
    for (int i = 0; i < scans_kept_per_folder + 2; ++i)
        cache.remember_scan(folder, scan("r" + std::to_string(i) + ".csv", now + i, "T" + std::to_string(i)), "one");
    cache.remember_scan(other, scan("o.csv", now, "O"), "one");
    std::vector<remembered_scan> kept = cache.scans_of(folder, "one");
    ASSERT_EQ(kept.size(), std::size_t(scans_kept_per_folder));
    EXPECT_EQ(kept.front().report_name, "r" + std::to_string(scans_kept_per_folder + 1) + ".csv");
    ASSERT_EQ(kept.front().files.size(), 1u);
    EXPECT_EQ(kept.front().files[0].name, "a.mp4");
    EXPECT_EQ(kept.front().files[0].key.inode, 100u);
    EXPECT_EQ(kept.front().files[0].key.changed_ns, 2);
    EXPECT_EQ(kept.front().files[0].values, (read_values{"T" + std::to_string(scans_kept_per_folder + 1), std::nullopt}));
    // Scans are given back only for the reading text they were kept under, as values read in
    // another way cannot be compared with them.
    EXPECT_TRUE(cache.scans_of(folder, "another reading").empty());
    EXPECT_EQ(cache.scans_of(other, "one").size(), 1u);
    // One kept past its age takes every older one with it.
    cache.remember_scan(other, scan("late.csv", now + std::int64_t(days_scans_kept + 1) * 86400 * 1000000000, "L"), "one");
    EXPECT_TRUE(cache.scans_of(folder, "one").empty());
    EXPECT_EQ(cache.scans_of(other, "one").size(), 1u);
    EXPECT_EQ(query(QString::fromStdString(path), "SELECT count(*) FROM scans"), 1);
    // The read put in with the first layout is still there: neither the new tables nor the pruning
    // of scans touched it.
    EXPECT_EQ(query(QString::fromStdString(path), "SELECT count(*) FROM reads"), 1);
    EXPECT_EQ(cache.clear(), 1u);
    EXPECT_TRUE(cache.scans_of(other, "one").empty());
    EXPECT_EQ(query(QString::fromStdString(path), "SELECT count(*) FROM scans"), 0);
}

TEST(ReadCache, TwoProgramsShareOneCache)
{
    QTemporaryDir dir;
    const QString folder = make_folder(dir.path(), QStringLiteral("clips"));
    for (int i = 0; i < 30; ++i) {
        copy_fixtures(folder, {QStringLiteral("complete.mp4")});
        ASSERT_TRUE(QFile::rename(folder + QStringLiteral("/complete.mp4"), folder + QStringLiteral("/%1.mp4").arg(i)));
    }
    let_files_age();
    const QString cache = dir.filePath(QStringLiteral("reads.sqlite"));
    const process_result reference = run_program(QStringLiteral(CLIPVANE_SCAN_PROGRAM),
                                                 {QStringLiteral("--no-cache"), QStringLiteral("--export-dir"),
                                                  make_folder(dir.path(), QStringLiteral("reference")), folder});
    ASSERT_EQ(reference.exit_code, 0) << reference.err.toStdString();
    const QByteArray expected = read_file(QString::fromUtf8(reference.out.trimmed()));
    // An empty report would equal another empty one, and the comparisons below would then pass
    // without saying anything.
    ASSERT_FALSE(expected.isEmpty());
    // Every other round the two make the cache together.
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        // In rounds 0 and 2 the database goes together with its log and index files, since a log
        // left behind does not belong to the new database. Rounds 1 and 3 start with the cache the
        // round before has filled.
        if (round % 2 == 0)
            for (const char *suffix : {"", "-wal", "-shm"})
                QFile::remove(cache + QLatin1String(suffix));
        QProcess scans[2];
        // Both programs are started before either is waited for, so that they use the cache at the
        // same time. Each writes to a report folder of its own and cannot touch the other's
        // report.
        for (int p = 0; p < 2; ++p) {
            const QString reports = make_folder(dir.path(), QStringLiteral("r%1-%2").arg(round).arg(p));
            scans[p].start(QStringLiteral(CLIPVANE_SCAN_PROGRAM),
                           {QStringLiteral("--jobs"), QStringLiteral("1"), QStringLiteral("--cache"), cache,
                            QStringLiteral("--export-dir"), reports, folder});
        }
        for (QProcess &scan : scans) {
            ASSERT_TRUE(scan.waitForFinished(60000));
            EXPECT_EQ(scan.exitCode(), 0);
            // Nothing on standard error means that neither program gave up the cache because the
            // other held it: a lock has to be waited out here, unlike in the test where it is held
            // throughout.
            EXPECT_EQ(scan.readAllStandardError(), QByteArray());
            // The program prints the path of its report, which must match the report made without
            // a cache byte for byte, whichever of the two programs did the reads.
            EXPECT_EQ(read_file(QString::fromUtf8(scan.readAllStandardOutput().trimmed())), expected);
        }
    }
}

} // namespace
