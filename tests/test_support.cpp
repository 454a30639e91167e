/*
 * Gives the tests their common ground: scan settings and captured scans, copies of the fixture
 * files, looks into /proc, a small file system that can run full, and runs of other programs.
 * Before main starts, XDG_CACHE_HOME points to a temporary folder, and the programs started from
 * here inherit it. Helpers that use ASSERT macros return void, because such a macro leaves only
 * the function it stands in: the test counts as failed but the caller carries on, so make_folder
 * still returns its path after a failed copy.
 */
#include "test_support.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/mount.h>
#endif

namespace clipvane::testing {

namespace {

// Every test program keeps remembered reads (the window's and those of the
// clipvane-scan it starts) in a cache folder of its own, never the user's,
// and starts with none.
const QTemporaryDir cache_home = [] {
    // The folder is moved into cache_home or built there in place, so its directory outlives the
    // lambda and is removed when the program ends.
    QTemporaryDir folder;
    qputenv("XDG_CACHE_HOME", QFile::encodeName(folder.path()));
    return folder;
}();

} // namespace

QString cache_home_folder()
{
    return cache_home.path();
}

scan_settings reader_settings(int jobs, std::chrono::milliseconds timeout)
{
    scan_settings settings;
    settings.reader_program = CLIPVANE_READER_PROGRAM;
    settings.jobs = jobs;
    settings.file_timeout = timeout;
    return settings;
}

scan_settings test_reader_settings(int jobs, std::chrono::milliseconds timeout)
{
    scan_settings settings = reader_settings(jobs, timeout);
    settings.reader_program = CLIPVANE_TEST_READER_PROGRAM;
    return settings;
}

captured_scan scan_capturing(const std::string &folder, const scan_settings &settings,
                             const cancel_token *cancel)
{
    ::testing::internal::CaptureStderr();
    // GoogleTest allows one capture of standard error at a time, so it has to be ended on both
    // ways out. If an exception from scan_folder left it open, the next capture would abort the
    // test program.
    captured_scan scan;
    try {
        scan.result = scan_folder(folder, settings, {}, cancel);
    } catch (...) {
        ::testing::internal::GetCapturedStderr();
        throw;
    }
    scan.err = QString::fromStdString(::testing::internal::GetCapturedStderr());
    return scan;
}

// Finds the direct children of `parent` that are still running; a child that has ended but was not
// yet waited for has state Z and is left out.
std::vector<int> children_of(int parent)
{
    std::vector<int> children;
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        QFile stat(QString::fromStdString(entry.path().string() + "/stat"));
        // A process may end between the listing and this open, so a missing file is passed over
        // and not reported.
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // pid (comm) state ppid ...: the name may hold spaces and parentheses.
        const QByteArray line = stat.readAll();
        // Cutting after the last ")" and the space behind it leaves the state first and the parent
        // second: "42 (a) b) S 7 1" becomes "S", "7", "1".
        const QList<QByteArray> after = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (after.size() > 1 && after[1].toInt() == parent && after[0] != "Z")
            children.push_back(std::stoi(name));
    }
    return children;
}

bool process_running(int pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    // In "42 (x) Z 7" the last ")" is at 5 and the state at 7. An empty read gives -1 for the
    // position and counts as not running.
    return close > 0 && line.size() > close + 2 && line[close + 2] != 'Z';
}

QString hanging_fixture()
{
    return QStringLiteral(CLIPVANE_TEST_DATA "/damaged/loops_forever.mp4");
}

QString fixture_folder()
{
    return QStringLiteral(CLIPVANE_TEST_DATA "/scan");
}

// QFile::copy does not overwrite, so a name already present in `folder` fails the test, and the
// names after it are not copied.
void copy_fixtures(const QString &folder, const QStringList &names)
{
    for (const QString &name : names)
        ASSERT_TRUE(QFile::copy(fixture_folder() + QLatin1Char('/') + name,
                                folder + QLatin1Char('/') + name))
            << name.toStdString();
}

QString make_folder(const QString &parent, const QString &name, const QStringList &fixtures)
{
    const QString path = QDir(parent).filePath(name);
    QDir().mkpath(path);
    copy_fixtures(path, fixtures);
    return path;
}

// Copies the top level only: subfolders of the fixture folder are created empty. Entries are made
// in the order the directory lists them.
QString copy_fixture_folder(const QString &parent, const QString &name)
{
    const QString path = make_folder(parent, name);
    for (const QString &entry : listing_order(fixture_folder())) {
        if (QFileInfo(fixture_folder() + QLatin1Char('/') + entry).isDir())
            QDir(path).mkdir(entry);
        else
            copy_fixtures(path, {entry});
    }
    return path;
}

QStringList reports_in(const QString &folder)
{
    return QDir(folder).entryList({QStringLiteral("*.csv")}, QDir::Files | QDir::Hidden);
}

// Names come in the order the file system yields them, unsorted and with hidden ones included. Use
// all_entries where a test needs a stable order.
QStringList listing_order(const QString &folder)
{
    QStringList names;
    for (const auto &entry : std::filesystem::directory_iterator(folder.toStdString()))
        names << QString::fromStdString(entry.path().filename().string());
    return names;
}

QByteArray read_file(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

void write_file(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size()) << path.toStdString();
    // QFile buffers writes, so an error such as a full disk may show only when the buffer is
    // flushed.
    ASSERT_TRUE(file.flush()) << path.toStdString();
}

QStringList all_entries(const QString &folder)
{
    QStringList names = listing_order(folder);
    std::sort(names.begin(), names.end());
    return names;
}

// Takes 122 names in advance, one for each second from one before now to 120 after it. Started at
// 12:00:00, the names run from 115959 to 120200, so a report named by this pattern within that
// span meets a link to `target`.
void plant_report_links(const QString &folder, const QString &folder_name, const QString &target)
{
    const QDateTime now = QDateTime::currentDateTime();
    for (int second = -1; second <= 120; ++second) {
        const QString name = folder_name + QStringLiteral("_metadata_")
            + now.addSecs(second).toString(QStringLiteral("yyyyMMdd-HHmmss")) + QStringLiteral(".csv");
        ASSERT_TRUE(QFile::link(target, QDir(folder).filePath(name))) << name.toStdString();
    }
}

tiny_file_system::tiny_file_system(int kilobytes, bool read_only)
{
#if defined(__linux__)
    // Like a folder of the user's own, as QTemporaryDir makes them.
    const QByteArray options = "size=" + QByteArray::number(kilobytes) + "k,mode=0700";
    // Mounting needs privileges the test user may lack. A failure is therefore kept as a reason in
    // why_not_ and does not fail the test here.
    if (::mount("tmpfs", QFile::encodeName(path()).constData(), "tmpfs",
                read_only ? MS_RDONLY : 0, options.constData())
        == 0)
        mounted_ = true;
    else
        why_not_ = QStringLiteral("cannot mount a tmpfs (%1); run the tests as root to cover this")
                       .arg(QString::fromUtf8(std::strerror(errno)));
#else
    (void)kilobytes, (void)read_only;
    why_not_ = QStringLiteral("mounting a tmpfs needs Linux");
#endif
}

tiny_file_system::~tiny_file_system()
{
#if defined(__linux__)
    // A file a failed test left open keeps it busy: detach it all the same.
    if (mounted_ && ::umount(QFile::encodeName(path()).constData()) != 0)
        ::umount2(QFile::encodeName(path()).constData(), MNT_DETACH);
#endif
}

void tiny_file_system::make_read_only()
{
#if defined(__linux__)
    ASSERT_TRUE(mounted_);
    // The kernel refuses this remount while a file on the mount is open for writing, so close such
    // files first.
    ASSERT_EQ(::mount(nullptr, QFile::encodeName(path()).constData(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
#endif
}

void tiny_file_system::fill(qint64 free_bytes)
{
    const QByteArray filler = QFile::encodeName(path() + QStringLiteral("/filler"));
    const int fd = ::open(filler.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string block(4096, 'x');
    off_t size = 0;
    // Writes until the file system takes no more. A short write near the end still counts, so
    // `size` is what the filler really holds.
    for (;;) {
        const ssize_t written = ::write(fd, block.data(), block.size());
        if (written <= 0)
            break;
        size += written;
    }
    const long page = ::sysconf(_SC_PAGESIZE);
    // Space comes back in whole pages, so the request is rounded up: with 4096-byte pages, 5000
    // becomes 8192 and 0 stays 0. If the filler is smaller than that, it is cut to nothing.
    const off_t freed = off_t((free_bytes + page - 1) / page * page);
    EXPECT_EQ(::ftruncate(fd, std::max<off_t>(0, size - freed)), 0) << std::strerror(errno);
    ::close(fd);
}

qint64 tiny_file_system::free_bytes() const
{
    struct statvfs stats {};
    if (::statvfs(QFile::encodeName(path()).constData(), &stats) != 0)
        return -1;
    return qint64(stats.f_bfree) * qint64(stats.f_frsize);
}

process_result run_program(const QString &program, const QStringList &arguments,
                           const QStringList &environment, const QString &working_directory,
                           const QByteArray &input)
{
    QProcess process;
    if (!working_directory.isEmpty())
        process.setWorkingDirectory(working_directory);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString &pair : environment) {
        // Splits at the first "=" only, so "A=b=c" sets A to "b=c". A pair replaces an inherited
        // variable of the same name.
        const int eq = pair.indexOf(QLatin1Char('='));
        env.insert(pair.left(eq), pair.mid(eq + 1));
    }
    process.setProcessEnvironment(env);
    process.start(program, arguments);
    process.write(input);
    // Closing the channel lets a program that reads standard input see its end; otherwise it could
    // wait until the timeout.
    process.closeWriteChannel();
    process_result result;
    // Two minutes at most. If the program did not start or did not finish, the result keeps its
    // defaults and the QProcess destructor kills what still runs.
    if (!process.waitForFinished(120000))
        return result;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    // exitCode means nothing after a crash, so -1 stands for it.
    result.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return result;
}

QString window_startup_output(const QString &program, const QString &until)
{
    QTemporaryDir elsewhere;
    QProcess window;
    window.setWorkingDirectory(elsewhere.path());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    window.setProcessEnvironment(env);
    window.start(program, {});
    QByteArray out;
    // Waits up to 50 times 100 ms, about five seconds, and stops early once `until` has appeared.
    // The bytes are decoded only at the end, so a character split between two reads stays whole.
    for (int i = 0; i < 50 && !out.contains(until.toUtf8()); ++i) {
        window.waitForReadyRead(100);
        out += window.readAllStandardOutput();
    }
    window.kill();
    window.waitForFinished();
    return QString::fromUtf8(out + window.readAllStandardOutput());
}

QVariantMap ffprobe_tags(const QString &path)
{
    const process_result r = run_program(QStringLiteral("ffprobe"),
        {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
         QStringLiteral("format_tags"), QStringLiteral("-of"), QStringLiteral("json"), path});
    QVariantMap tags;
    const QJsonObject format = QJsonDocument::fromJson(r.out).object().value(QStringLiteral("format")).toObject();
    const QVariantMap raw = format.value(QStringLiteral("tags")).toObject().toVariantMap();
    // Keys are lowercased so that "TITLE" is found as "title". If both are present, the lowercase
    // one wins, because it sorts later and replaces the other. Output that is not JSON gives an
    // empty map.
    for (auto it = raw.cbegin(); it != raw.cend(); ++it)
        tags.insert(it.key().toLower(), it.value());
    return tags;
}

// The sentence has 36 characters, so the loop stops at 1048608 and the cut removes the last 32.
// The text is ASCII, which makes it exactly 1048576 bytes in UTF-8 as well.
QString long_value()
{
    QString text;
    while (text.size() < (1 << 20))
        text += QStringLiteral("A megabyte of words, over and over. ");
    return text.left(1 << 20);
}

} // namespace clipvane::testing
