// The writer program on its own: real files through TagLib and
// mkvtoolnix, real file systems that refuse the write, real processes.
// An MKV goes through its steps as a write runs them (write_mkv_copy):
// mkvtoolnix through the launcher, the writer between.

#include "base/framing.h"
#include "base/unique_fd.h"
#include "fix/write_back.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <thread>
#include <unistd.h>

#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace clipvane {
namespace {

using namespace clipvane::testing;

const QString real_writer = QStringLiteral(CLIPVANE_WRITER_PROGRAM);
const QString test_writer = QStringLiteral(CLIPVANE_TEST_WRITER_PROGRAM);

// Copies the write fixture `name` into `folder`; returns the copy's path.
QString place(const QString &folder, const char *name)
{
    const QString path = QDir(folder).filePath(QString::fromLatin1(name).section(QLatin1Char('/'), -1));
    EXPECT_TRUE(QFile::copy(QStringLiteral(CLIPVANE_TEST_DATA "/write/") + QString::fromLatin1(name), path));
    QFile(path).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    return path;
}

// The title and comment to write.
tag_values to_write(const std::optional<QString> &title, const std::optional<QString> &comment)
{
    return {title, comment};
}

// The values as the writer reads them: a frame each, holding a byte 1 and
// the value, or a byte 0 for "leave it".
QByteArray as_frames(const tag_values &values)
{
    QByteArray input;
    for (const std::optional<QString> *value : {&values.title, &values.comment}) {
        std::string body(1, *value ? '\1' : '\0');
        if (*value)
            body += (*value)->toUtf8().toStdString();
        input += QByteArray::fromStdString(encode_frame(body));
    }
    return input;
}

// Sets variables of this process's environment ("NAME=value") while alive.
class environment_set {
public:
    explicit environment_set(const QStringList &entries)
    {
        for (const QString &entry : entries) {
            const std::string name = bytes(entry.section(QLatin1Char('='), 0, 0));
            const char *old = std::getenv(name.c_str());
            saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
            ::setenv(name.c_str(), bytes(entry.section(QLatin1Char('='), 1)).c_str(), 1);
        }
    }
    ~environment_set()
    {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }
    environment_set(const environment_set &) = delete;
    environment_set &operator=(const environment_set &) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The writer run on `file` as a write runs it: the exit status and
// standard error of the writer's own steps.
process_result run_writer(const QString &program, const QString &file, const tag_values &values,
                          const QStringList &environment = {})
{
    if (!file.endsWith(QLatin1String(".mkv")))
        return run_program(program, {QStringLiteral("--container"), QStringLiteral("mp4"), file}, environment, {},
                           as_frames(values));
    const environment_set set(environment);
    write_settings settings;
    settings.writer_program = bytes(program);
    settings.launch_program = CLIPVANE_LAUNCH_PROGRAM;
    const std::string path = bytes(file);
    const unique_fd folder(::open(path.substr(0, path.rfind('/')).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    QString reason = write_mkv_copy(folder.get(), path.substr(path.rfind('/') + 1), values, settings);
    process_result r;
    r.exit_code = reason.isEmpty() ? 0 : 1;
    reason.remove(QRegularExpression(QStringLiteral("^the writer failed: ")));
    if (!reason.isEmpty())
        r.err = reason.toUtf8() + '\n';
    return r;
}

TEST(Writer, WritesTitleAndCommentInPlace)
{
    for (const char *fixture : {"old_tags.mp4", "old_tags.mov", "old_tags.mkv", "no_tags.mkv"}) {
        SCOPED_TRACE(fixture);
        QTemporaryDir dir;
        const QString path = place(dir.path(), fixture);
        const process_result r = run_writer(real_writer, path, to_write(QStringLiteral("Harbour at dawn"),
                                                                      QStringLiteral("Take 2 — ünïcode")));
        EXPECT_EQ(r.exit_code, 0) << r.err.toStdString();
        EXPECT_EQ(r.err.toStdString(), "");
        const QVariantMap tags = ffprobe_tags(path);
        EXPECT_EQ(tags.value(QStringLiteral("title")).toString(), QStringLiteral("Harbour at dawn"));
        EXPECT_EQ(tags.value(QStringLiteral("comment")).toString(), QStringLiteral("Take 2 — ünïcode"));
        EXPECT_EQ(all_entries(dir.path()), QStringList{QString::fromLatin1(fixture)});
    }
}

// A comment goes into the file's tags, which mkvextract takes out; a title
// alone goes into the segment's information, and the write runs no
// mkvextract for it (one program fewer reading the untrusted file), unless
// the tags keep a TITLE beside it, which must go. Seen through an
// mkvextract that leaves a mark before it runs the real one.
TEST(Writer, AnMkvTitleAloneIsWrittenWithoutTakingTheTagsOut)
{
    const QString real = QStandardPaths::findExecutable(QStringLiteral("mkvextract"));
    ASSERT_FALSE(real.isEmpty()) << "needs mkvextract (mkvtoolnix)";
    QTemporaryDir tools;
    const QString ran = tools.filePath(QStringLiteral("ran"));
    const QString fake = tools.filePath(QStringLiteral("mkvextract"));
    write_file(fake, QStringLiteral("#!/bin/sh\n: > '%1'\nexec '%2' \"$@\"\n").arg(ran, real).toUtf8());
    QFile::setPermissions(fake, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const struct {
        const char *label;
        tag_values values;
        bool extracts;
        const char *fixture = "old_tags.mkv";
    } cases[] = {
        {"title", {QStringLiteral("New title"), std::nullopt}, false},
        {"comment", {std::nullopt, QStringLiteral("New comment")}, true},
        {"title beside a TITLE tag", {QStringLiteral("New title"), std::nullopt}, true, "places/title_tag.mkv"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        QTemporaryDir dir;
        const QString path = place(dir.path(), c.fixture);
        QFile::remove(ran);
        // The launcher's sandbox runs mkvtoolnix's own programs and never
        // a shell, such as the one standing in for mkvextract here.
        const process_result r = run_writer(real_writer, path, c.values,
                                            {QStringLiteral("PATH=") + tools.path() + QLatin1Char(':')
                                                 + QString::fromLocal8Bit(qgetenv("PATH")),
                                             QStringLiteral("CLIPVANE_SANDBOX=off")});
        EXPECT_EQ(r.exit_code, 0) << r.err.toStdString();
        EXPECT_EQ(QFile::exists(ran), c.extracts);
        // Either way the value is written and the file's other tags kept.
        const QVariantMap tags = ffprobe_tags(path);
        EXPECT_EQ(tags.value(QStringLiteral("title")).toString(), c.values.title.value_or(QStringLiteral("Old title")));
        if (c.extracts && !c.values.comment) {
            EXPECT_EQ(tags.value(QStringLiteral("comment")).toString(), QStringLiteral("Tags C"));
            continue;
        }
        EXPECT_EQ(tags.value(QStringLiteral("comment")).toString(),
                  c.values.comment.value_or(QStringLiteral("Old comment")));
        EXPECT_EQ(tags.value(QStringLiteral("artist")).toString(), QStringLiteral("Kept artist"));
    }
}

// A disk that refuses the write: the writer says so with the system's
// reason instead of exiting as if the copy were whole.
TEST(Writer, FailsWithTheSystemsReasonWhenTheDiskRefuses)
{
    enum class fault { read_only, full, filled_while_writing };
    const struct {
        fault kind;
        const char *label;
        const char *reason;
    } faults[] = {
        {fault::read_only, "read-only", "cannot write the copy (Read-only file system)\n"},
        {fault::full, "full", "cannot write the copy (No space left on device)\n"},
        {fault::filled_while_writing, "filled while writing", "cannot write the copy (No space left on device)\n"},
    };
    for (const char *fixture : {"old_tags.mp4", "old_tags.mov", "old_tags.mkv"}) {
        for (const auto &f : faults) {
            SCOPED_TRACE(std::string(fixture) + ", " + f.label);
            tiny_file_system disk(2048);
            if (!disk.mounted())
                GTEST_SKIP() << disk.why_not().toStdString();
            const QString path = place(disk.path(), fixture);
            QString program = real_writer;
            QString title = QStringLiteral("New title");
            if (f.kind == fault::read_only) {
                disk.make_read_only();
            } else if (f.kind == fault::full) {
                disk.fill();
            } else {
                program = test_writer;
                title = QStringLiteral("[fill the disk]");
            }
            const process_result r = run_writer(program, path, to_write(title, long_value()));
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(r.err.toStdString(), f.reason);
        }
    }
}

// The title and comment are the user's: no helper file that holds them
// lands in the temporary folder, and no tool outlives the writer.
TEST(Writer, LeavesNothingInTheTemporaryFolder)
{
#ifdef __linux__
    // Tools orphaned by the writer would become this process's children.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
#endif
    QTemporaryDir dir, temporary;
    const QString path = place(dir.path(), "old_tags.mkv");
    const process_result r = run_writer(real_writer, path, to_write(QStringLiteral("Private title"),
                                                                  QStringLiteral("Private comment")),
                                        {QStringLiteral("TMPDIR=") + temporary.path()});
    EXPECT_EQ(r.exit_code, 0) << r.err.toStdString();
    EXPECT_EQ(ffprobe_tags(path).value(QStringLiteral("comment")).toString(), QStringLiteral("Private comment"));
    EXPECT_EQ(all_entries(temporary.path()), QStringList());
    EXPECT_EQ(all_entries(dir.path()), QStringList{QStringLiteral("old_tags.mkv")});
#ifdef __linux__
    EXPECT_EQ(children_of(int(::getpid())), std::vector<int>());
#endif
}

TEST(Writer, GoesWithItsCaller)
{
    QTemporaryDir dir;
    const QString path = place(dir.path(), "old_tags.mp4");
    const QByteArray hang = as_frames(to_write(QStringLiteral("[hang while writing]"), std::nullopt));

    // Started for a process that is not its parent: it does nothing.
    const QByteArray before = read_file(path);
    const process_result orphan = run_program(test_writer,
        {QStringLiteral("--parent"), QString::number(::getppid()), QStringLiteral("--container"),
         QStringLiteral("mp4"), path}, {}, {}, hang);
    EXPECT_EQ(orphan.exit_code, 1);
    EXPECT_EQ(orphan.err.toStdString(), "the writer's caller is gone\n");
    EXPECT_EQ(read_file(path), before);

    // A writer held mid-write goes when the shell that started it exits.
    const QString input = QDir(dir.path()).filePath(QStringLiteral("input"));
    ASSERT_NO_FATAL_FAILURE(write_file(input, hang));
    const process_result shell = run_program(QStringLiteral("/bin/sh"),
        {QStringLiteral("-c"),
         QStringLiteral("\"$0\" --parent $$ --container mp4 \"$1\" <\"$2\" >/dev/null 2>&1 & echo $!; sleep 1"),
         test_writer, path, input});
    ASSERT_EQ(shell.exit_code, 0);
    const int writer = shell.out.trimmed().toInt();
    ASSERT_GT(writer, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (process_running(writer) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(process_running(writer));
}

TEST(Writer, WrongCommandLinesExitTwo)
{
    const QString f = QStringLiteral(CLIPVANE_TEST_DATA "/write/old_tags.mp4");
    const QList<QStringList> usages = {
        {},
        {QStringLiteral("--container"), QStringLiteral("mp4")},
        {QStringLiteral("--container"), QStringLiteral("avi"), f},
        {QStringLiteral("--container"), QStringLiteral("mp4"), QStringLiteral("--work-dir"), QStringLiteral("/"), f},
        {QStringLiteral("--container"), QStringLiteral("mp4"), QStringLiteral("--parent"), QStringLiteral("12x"), f},
        {QStringLiteral("--container"), QStringLiteral("mp4"), f, f},
    };
    for (const QStringList &arguments : usages) {
        SCOPED_TRACE(arguments.join(QLatin1Char(' ')).toStdString());
        const process_result r = run_program(real_writer, arguments);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.err.toStdString(), "usage: clipvane-writer --container mp4|mkv [--parent PID] FILE\n");
    }
}

} // namespace
} // namespace clipvane
