// Whole trees (--recursive, the window's Include Subfolders), writes to
// files in subfolders, and the JSON document for scripts.

#include "app/branding.h"
#include "app/main_window.h"
#include "fake_desktop.h"
#include "gui_support.h"
#include "test_support.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTreeView>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace clipvane;
using namespace clipvane::testing;

namespace {

// The build passes the path in as a macro. The tests start this program as a separate process and
// judge it by exit code, standard output and standard error.
const QString program = QStringLiteral(CLIPVANE_SCAN_PROGRAM);

QString fixture(const QString &name)
{
    return QDir(fixture_folder()).filePath(name);
}

// Makes `root`/`path` (folders on the way included) a copy of `fixture_name`.
void place(const QString &root, const QString &path, const QString &fixture_name)
{
    // Creates all missing folders on the way and does nothing where they exist already, so calls
    // can come in any order.
    QDir(root).mkpath(QFileInfo(QDir(root).filePath(path)).path());
    // QFile::copy refuses to replace an existing file, so placing the same path twice fails here.
    // ASSERT leaves only this helper; the caller carries on and fails at its own checks.
    ASSERT_TRUE(QFile::copy(fixture(fixture_name), QDir(root).filePath(path))) << path.toStdString();
}

// A delivery tree, three levels deep:
//   top.mp4, self.mp4 -> self.mp4 (a link loop)
//   Day 1/A.MKV, Day 1/loop -> .. (a link to a folder above)
//   Day 1/Cam A/take 1.mp4, Day 1/Cam A/Ünï ß.mov,
//   Day 1/Cam A/elsewhere.mp4 -> a video outside the tree (read as that video)
//   .hidden/h.mp4 (walked like any folder)
//   .snapshot/s.mp4, @eaDir/e.mp4, .Trash-1000/t.mp4 (left out)
//   linked -> Day 1 (a link to a folder)
//   and in Day 1 a backup, a temporary copy and a report: never rows.
QString make_tree(const QString &parent, const QString &name = QStringLiteral("Delivery"))
{
    const QString root = make_folder(parent, name);
    // The fixtures differ in the spelling of their extensions (mp4, MKV, Mp4, MOV), so the walk
    // also has to recognise videos whatever the letter case.
    place(root, QStringLiteral("top.mp4"), QStringLiteral("complete.mp4"));
    place(root, QStringLiteral("Day 1/A.MKV"), QStringLiteral("A.MKV"));
    place(root, QStringLiteral("Day 1/Cam A/take 1.mp4"), QStringLiteral("b.Mp4"));
    place(root, QStringLiteral("Day 1/Cam A/\u00dcn\u00ef \u00df.mov"), QStringLiteral("clip.MOV"));
    // The one file in the tree without metadata that is read; it decides the exit code of a
    // recursive scan.
    place(root, QStringLiteral(".hidden/h.mp4"), QStringLiteral("no_metadata.mp4"));
    place(root, QStringLiteral(".snapshot/s.mp4"), QStringLiteral("complete.mp4"));
    place(root, QStringLiteral("@eaDir/e.mp4"), QStringLiteral("complete.mp4"));
    place(root, QStringLiteral(".Trash-1000/t.mp4"), QStringLiteral("complete.mp4"));
    // Besides checking that backups are not listed, this takes the first backup name for A.MKV.
    // Tests that write to that file therefore expect its original under the suffix
    // .clipvane-orig-2.
    place(root, QStringLiteral("Day 1/A.MKV.clipvane-orig"), QStringLiteral("A.MKV"));
    place(root, QStringLiteral("Day 1/.A.MKV.clipvane-tmp"), QStringLiteral("A.MKV"));
    write_file(QDir(root).filePath(QStringLiteral("Day 1/Day 1_metadata_20260102-030405.csv")), "Filename\n");
    // Link targets are relative to the folder that holds the link: "Day 1" is found from the root,
    // ".." inside Day 1 is the root again, and self.mp4 points at itself. EXPECT is used because
    // ASSERT cannot stand in a function that returns a value.
    EXPECT_TRUE(QFile::link(QStringLiteral("Day 1"), QDir(root).filePath(QStringLiteral("linked"))));
    EXPECT_TRUE(QFile::link(QStringLiteral(".."), QDir(root).filePath(QStringLiteral("Day 1/loop"))));
    EXPECT_TRUE(QFile::link(QStringLiteral("self.mp4"), QDir(root).filePath(QStringLiteral("self.mp4"))));
    // Lies beside the root, not in it, so only the link brings this video into the scan. Because
    // the name is fixed, a parent folder can hold just one such tree.
    place(parent, QStringLiteral("elsewhere.mp4"), QStringLiteral("complete.mp4"));
    EXPECT_TRUE(QFile::link(QDir(parent).filePath(QStringLiteral("elsewhere.mp4")),
                            QDir(root).filePath(QStringLiteral("Day 1/Cam A/elsewhere.mp4"))));
    return root;
}

// The rows a scan of make_tree's tree gives, in walk order: a folder's
// own files in listing order, then its subfolders in listing order.
QStringList tree_rows(const QString &root)
{
    // The only file directly in the root that becomes a row: self.mp4 cannot be opened and the
    // other entries are folders or links to them.
    QStringList rows{QStringLiteral("top.mp4")};
    // Folder order depends on the file system, so it is asked for rather than assumed. Entries
    // other than the two handled here add no rows, which also lets a test add a folder, such as
    // locked, without changing this list.
    for (const QString &sub : listing_order(root)) {
        if (sub == QLatin1String("Day 1")) {
            rows << QStringLiteral("Day 1/A.MKV");
            // Day 1 has one video of its own and one real subfolder, so its part is A.MKV followed
            // by the files of Cam A. The link elsewhere.mp4 is among them because it leads to a
            // video, not to a folder.
            for (const QString &file : listing_order(QDir(root).filePath(QStringLiteral("Day 1/Cam A"))))
                rows << QStringLiteral("Day 1/Cam A/") + file;
        } else if (sub == QLatin1String(".hidden")) {
            rows << QStringLiteral(".hidden/h.mp4");
        }
    }
    return rows;
}

// The lines a scan of make_tree's tree writes to standard error, sorted.
QStringList tree_lines(const QString &root)
{
    // The backup, the temporary copy and the old report in Day 1 have no line here: they are
    // passed over in silence, and since the whole output is compared, an added message for them
    // would fail.
    QStringList lines{
        QStringLiteral("Left out %1/self.mp4: a link loop, not a video file").arg(root),
        QStringLiteral("Left out %1/linked: a link to a folder").arg(root),
        QStringLiteral("Left out %1/Day 1/loop: a link to a folder").arg(root),
        QStringLiteral("Left out %1/.snapshot: a snapshot or system folder").arg(root),
        QStringLiteral("Left out %1/@eaDir: a snapshot or system folder").arg(root),
        QStringLiteral("Left out %1/.Trash-1000: a snapshot or system folder").arg(root),
    };
    // The order of these lines depends on the walk, so both sides are sorted before they are
    // compared.
    lines.sort();
    return lines;
}

QStringList sorted_lines(const QByteArray &text)
{
    // The text ends with a line break, which would otherwise add an empty last line.
    QStringList lines = QString::fromUtf8(text).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    lines.sort();
    return lines;
}

// The first field of each row of a report (no field here is quoted).
QStringList report_names(const QString &report)
{
    QStringList names;
    const QList<QByteArray> lines = read_file(report).split('\n');
    // Starts at 1 to pass over the header. The piece after the last line break is empty and is
    // skipped as well.
    for (qsizetype i = 1; i < lines.size(); ++i)
        if (!lines[i].isEmpty())
            names << QString::fromUtf8(lines[i].left(lines[i].indexOf(',')));
    return names;
}

QJsonObject json_of(const process_result &run)
{
    QJsonParseError error{};
    // The parser accepts a single document and nothing after it, so stray text on standard output
    // fails here. After a parse error the returned object is empty, and the caller's own checks
    // then fail too.
    const QJsonDocument document = QJsonDocument::fromJson(run.out, &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << run.out.toStdString();
    return document.object();
}

class FolderTree : public ::testing::Test {
protected:
    QTemporaryDir work;
};

TEST_F(FolderTree, ReadsEveryFolderBeneathInWalkOrderAndSaysWhatItLeftOut)
{
    const QString root = make_tree(work.path());
    // Kept outside the scanned tree, so the reports of one run do not become entries in the next.
    const QString reports = make_folder(work.path(), QStringLiteral("reports"));
    const process_result run = run_program(program, {QStringLiteral("--recursive"), QStringLiteral("--export-dir"),
                                                     reports, root});
    EXPECT_EQ(run.exit_code, 1) << run.err.toStdString(); // h.mp4 has no title
    // Compares all of standard error, not just parts of it, so a missing, repeated or additional
    // line is noticed.
    EXPECT_EQ(sorted_lines(run.err), tree_lines(root));
    const QString report = QString::fromUtf8(run.out).trimmed();
    EXPECT_TRUE(QFileInfo(report).fileName().startsWith(QStringLiteral("Delivery_metadata_"))) << report.toStdString();
    EXPECT_EQ(report_names(report), tree_rows(root));

    // Without --recursive, the folder's own files only, as before.
    const process_result flat = run_program(program, {QStringLiteral("--export-dir"), reports, root});
    EXPECT_EQ(flat.exit_code, 0) << flat.err.toStdString();
    EXPECT_EQ(flat.err, QByteArray("Left out " + root.toUtf8() + "/self.mp4: a link loop, not a video file\n"));
    EXPECT_EQ(report_names(QString::fromUtf8(flat.out).trimmed()), QStringList{QStringLiteral("top.mp4")});

    // Usage: --cross-mounts goes with --recursive, --no-report with --json.
    for (const QString &alone : {QStringLiteral("--cross-mounts"), QStringLiteral("--no-report")}) {
        const process_result wrong = run_program(program, {alone, root});
        EXPECT_EQ(wrong.exit_code, 2);
        EXPECT_TRUE(wrong.err.contains(" goes with --")) << wrong.err.toStdString();
    }
}

TEST_F(FolderTree, AFolderThatCannotBeListedIsAFailureToRead)
{
    const QString root = make_tree(work.path());
    // Added after the tree is made. tree_rows ignores this folder, so the expected rows stay the
    // same and show that the rest is still read.
    place(root, QStringLiteral("locked/l.mp4"), QStringLiteral("complete.mp4"));
    const QString locked = QDir(root).filePath(QStringLiteral("locked"));
    ASSERT_EQ(::chmod(QFile::encodeName(locked).constData(), 0), 0);
    // The program is kept as the first item of the list so that another program can be put in
    // front of it below.
    QStringList command{program, QStringLiteral("--recursive"), QStringLiteral("--json"), QStringLiteral("--no-report"),
                        root};
    if (::geteuid() == 0) {
        // Root lists any folder: the scan runs as nobody.
        if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
            GTEST_SKIP() << "running as root without setpriv: no folder is unreadable to root";
        // A temporary folder is open to its owner alone, so another user could not even pass
        // through it to reach the tree.
        ASSERT_EQ(::chmod(QFile::encodeName(work.path()).constData(), 0755), 0);
        // Nobody may not reach the build (a clone in root's 0700 home):
        // the programs it starts go where it can.
        const QString programs = make_folder(work.path(), QStringLiteral("programs"));
        // The reader is copied along with the scanner because the scan starts it as a program of
        // its own.
        for (const QString &from : {program, QStringLiteral(CLIPVANE_READER_PROGRAM)}) {
            const QString to = QDir(programs).filePath(QFileInfo(from).fileName());
            ASSERT_TRUE(QFile::copy(from, to)) << to.toStdString();
            ASSERT_EQ(::chmod(QFile::encodeName(to).constData(), 0755), 0);
        }
        command[0] = QDir(programs).filePath(QFileInfo(program).fileName());
        // setpriv takes its own options first and then the command to run, so these go before the
        // program and setpriv itself is put in front last. The additional groups are dropped
        // because they could still grant access that the user should not have.
        command = QStringList{QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                              QStringLiteral("--clear-groups")}
            + command;
        command.prepend(QStringLiteral("setpriv"));
    }
    // The folder's mode is restored right after the run and before the checks, so it can be
    // removed even if one of them ends the test.
    const process_result run = run_program(command.first(), command.mid(1));
    ::chmod(QFile::encodeName(locked).constData(), 0755);
    // The tree also holds a video without a title, which alone would give 1. A folder that could
    // not be read outranks it.
    EXPECT_EQ(run.exit_code, 4) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains("Cannot list folder " + locked.toUtf8() + ": Permission denied\n"))
        << run.err.toStdString();
    const QJsonObject document = json_of(run);
    // The array is compared whole: one entry for the folder, and none for the links and system
    // folders that were left out on purpose.
    EXPECT_EQ(document.value(QStringLiteral("skipped")).toArray(),
              QJsonArray({QJsonObject{{QStringLiteral("path"), locked},
                                      {QStringLiteral("reason"),
                                       QStringLiteral("cannot list this folder (Permission denied)")}}}));
    QStringList names;
    for (const QJsonValue &row : document.value(QStringLiteral("rows")).toArray())
        names << row.toObject().value(QStringLiteral("file_name")).toString();
    EXPECT_EQ(names, tree_rows(root));
}

// A tree deeper than a path the system takes in one call (4096 bytes):
// every folder is still walked and every file read, one part at a time.
TEST_F(FolderTree, ATreeDeeperThanAPathCanBeIsReadWhole)
{
    const QString root = make_folder(work.path(), QStringLiteral("deep"));
    const QByteArray fixture = read_file(fixture_folder() + QStringLiteral("/complete.mp4"));
    // The full path will grow past what one system call accepts, so the tree is built step by
    // step, each new folder being made and opened relative to the one before.
    int folder = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    QString bottom;
    // Each level adds the two characters "d/", so 2100 levels give 4200 bytes, just over the 4096
    // limit.
    for (int level = 0; level < 2100; ++level) {
        ASSERT_EQ(::mkdirat(folder, "d", 0700), 0);
        const int next = ::openat(folder, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(folder);
        // The new descriptor is stored as part of the check. The old one is already closed, so
        // only one folder is open at any level.
        ASSERT_GE(folder = next, 0);
        bottom += QStringLiteral("d/");
    }
    // Created relative to the deepest folder, since no single path could name it.
    const int file = ::openat(folder, "bottom.mp4", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ::close(folder);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::write(file, fixture.constData(), std::size_t(fixture.size())), fixture.size());
    ::close(file);

    // Started with the soft limit on open files many systems give (1024),
    // fewer than the levels: the program raises it to the hard limit.
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_max < 4096)
        GTEST_SKIP() << "the hard limit on open files here (" << files.rlim_max << ") is below the tree's depth";
    // The shell lowers the soft limit and then replaces itself with the program, so the limit is
    // inherited. With -S the hard limit stays, which leaves the program room to raise its own. The
    // two arguments after the script arrive as $0 and $1, so the paths need no quoting of their
    // own.
    const process_result run = run_program(
        QStringLiteral("/bin/sh"),
        {QStringLiteral("-c"), QStringLiteral("ulimit -S -n 1024 && exec \"$0\" --recursive --json --no-report \"$1\""),
         program, root});
    EXPECT_EQ(run.exit_code, 0) << run.err.toStdString();
    const QJsonArray rows = json_of(run).value(QStringLiteral("rows")).toArray();
    ASSERT_EQ(rows.size(), 1);
    // The name in the row is the whole relative path of more than 4200 characters, unshortened.
    // The title in the next check proves that the file was opened and read, not merely listed.
    EXPECT_EQ(rows[0].toObject().value(QStringLiteral("file_name")).toString(), bottom + QStringLiteral("bottom.mp4"));
    EXPECT_EQ(rows[0].toObject().value(QStringLiteral("title")).toString(), QStringLiteral("Harbour at dawn, take 2"));
    // Too deep for QTemporaryDir to remove by path.
    EXPECT_EQ(QProcess::execute(QStringLiteral("rm"), {QStringLiteral("-rf"), root}), 0);
}

TEST_F(FolderTree, OtherFileSystemsAndBindMountLoopsAreLeftOut)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting needs root";
    const QString root = make_tree(work.path());
    // The root will be mounted again inside itself here. A bind mount is on the same file system,
    // so comparing file systems would not notice it; the folder has to be recognised as one
    // already being walked.
    const QString loop = QDir(root).filePath(QStringLiteral("Day 1/Cam A/again"));
    const QString other = QDir(root).filePath(QStringLiteral("card"));
    QDir().mkpath(loop);
    QDir().mkpath(other);
    ASSERT_EQ(run_program(QStringLiteral("mount"), {QStringLiteral("--bind"), root, loop}).exit_code, 0);
    // The result is only stored here. Stopping at this point would leave the bind mount in place,
    // so the check waits until both mounts are gone.
    const bool tmpfs = run_program(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"),
                                                            QStringLiteral("none"), other})
                           .exit_code
        == 0;
    // Without the mount the file would land in an ordinary folder of the tree and prove nothing.
    if (tmpfs)
        place(other, QStringLiteral("card.mp4"), QStringLiteral("complete.mp4"));
    const QStringList scan{QStringLiteral("--recursive"), QStringLiteral("--json"), QStringLiteral("--no-report"), root};
    // Both scans run before the mounts are removed and all checks on them come afterwards. A
    // failed ASSERT in between would leave the tree mounted while its temporary folder is being
    // deleted.
    const process_result inside = run_program(program, scan);
    const process_result across = run_program(program, QStringList{QStringLiteral("--cross-mounts")} + scan);
    run_program(QStringLiteral("umount"), {loop});
    if (tmpfs)
        run_program(QStringLiteral("umount"), {other});
    ASSERT_TRUE(tmpfs) << "cannot mount a tmpfs";

    EXPECT_TRUE(inside.err.contains("Left out " + loop.toUtf8() + ": the same folder as " + root.toUtf8()
                                    + " (a loop)\n"))
        << inside.err.toStdString();
    EXPECT_TRUE(inside.err.contains("Left out " + other.toUtf8() + ": on another file system\n"));
    EXPECT_FALSE(inside.out.contains("card.mp4"));
    // The option allows other file systems but does not switch off the loop check.
    EXPECT_TRUE(across.err.contains(": the same folder as ")) << across.err.toStdString();
    // The quotes are part of the match: the row's name must be exactly the path from the scanned
    // root.
    EXPECT_TRUE(across.out.contains("\"card/card.mp4\"")) << across.out.toStdString();
}

TEST_F(FolderTree, ApplyWritesFilesBeneathTheFolderAndRefusesAnyOtherName)
{
    const QString root = make_tree(work.path());
    const QString reports = make_folder(work.path(), QStringLiteral("reports"));
    // A real video where "../outside.mp4" leads, so nothing but the refusal keeps it from being
    // changed.
    place(work.path(), QStringLiteral("outside.mp4"), QStringLiteral("A.MKV"));
    const process_result scanned = run_program(program, {QStringLiteral("--recursive"), QStringLiteral("--export-dir"),
                                                         reports, root});
    // Taken from a real report because reading insists on the exact header.
    const QByteArray header = read_file(QString::fromUtf8(scanned.out).trimmed()).split('\n').first();
    // Five edits, each asking for the comment Checked. Only the first names a file in the accepted
    // form. The last reaches the same file by way of "." and the fourth by way of a link, so
    // accepting either would write that file again.
    const QByteArray edited = header + "\n"
        "Day 1/A.MKV,,Checked,,,,,,\n"
        "../outside.mp4,,Checked,,,,,,\n"
        "/abs.mp4,,Checked,,,,,,\n"
        "linked/A.MKV,,Checked,,,,,,\n"
        "Day 1/./A.MKV,,Checked,,,,,,\n";
    const QString report = QDir(reports).filePath(QStringLiteral("edited.csv"));
    write_file(report, edited);
    const QByteArray outside_before = read_file(QDir(work.path()).filePath(QStringLiteral("outside.mp4")));

    const process_result run = run_program(program, {QStringLiteral("--recursive"), QStringLiteral("--apply"), report,
                                                     QStringLiteral("--export-dir"), reports, root});
    // One file was written, but the refused rows still make the run end with 2: a refusal does not
    // hold back the good rows, nor is it hidden by them.
    EXPECT_EQ(run.exit_code, 2) << run.err.toStdString();
    const QString file = QDir(root).filePath(QStringLiteral("Day 1/A.MKV"));
    // Only the comment is mentioned, so the blank title cell did not count as a change. The suffix
    // ends in -2 because the tree already has a backup of this file.
    EXPECT_TRUE(run.out.startsWith("Wrote comment to " + file.toUtf8() + " (original kept as " + file.toUtf8()
                                   + ".clipvane-orig-2)\n"))
        << run.out.toStdString();
    // Read with ffprobe, not with the program itself, so the check does not depend on the code
    // that wrote the tag.
    EXPECT_EQ(ffprobe_tags(file).value(QStringLiteral("comment")).toString(), QStringLiteral("Checked"));
    const QString beneath =
        QStringLiteral("not a file beneath the folder (its name starts with \"/\" or has an empty, \".\" or \"..\" part)");
    for (const auto &[name, reason] : std::initializer_list<std::pair<QString, QString>>{
             {QStringLiteral("../outside.mp4"), beneath},
             // Beneath the folder as given, without "//".
             {QStringLiteral("abs.mp4"), beneath},
             {QStringLiteral("linked/A.MKV"), QStringLiteral("a folder in its name is a link (links are not followed)")},
             {QStringLiteral("Day 1/./A.MKV"), beneath}}) {
        const QString line = QStringLiteral("Not written %1/%2: %3\n").arg(root, name, reason);
        EXPECT_TRUE(QString::fromUtf8(run.err).contains(line)) << line.toStdString() << run.err.toStdString();
    }
    // The message alone would not prove that the file was left as it was; its bytes do.
    EXPECT_EQ(read_file(QDir(work.path()).filePath(QStringLiteral("outside.mp4"))), outside_before);

    // A name with "/" asks for --recursive.
    const process_result flat = run_program(program, {QStringLiteral("--apply"), report, QStringLiteral("--export-dir"),
                                                      reports, root});
    EXPECT_TRUE(flat.err.contains("Day 1/A.MKV: not a file directly in the folder\n")) << flat.err.toStdString();
}

// Checks a --json document against the CSV report of the same scan, value
// by value, with Python's json and csv modules as a script would.
const char *const json_against_csv = R"(
import base64, csv, json, sys
doc = json.loads(sys.stdin.buffer.read().decode('utf-8'))
with open(doc['report'], encoding='utf-8', newline='') as f:
    rows = list(csv.reader(f))
keys = ['file_name', 'title', 'comment', 'duration_ms', 'duration', 'file_size_bytes', 'file_size_gb', 'format', 'notes']
assert doc['schema'] == 1 and doc['folder'] == sys.argv[1], doc['folder']
assert len(doc['rows']) == len(rows) - 1, (len(doc['rows']), len(rows))
for row, line in zip(doc['rows'], rows[1:]):
    for key, cell in zip(keys, line):
        value = row[key]
        assert value is None or value != '', (key, row)
        if key in ('duration_ms', 'file_size_bytes'):
            assert value is None or type(value) is int, (key, value)
        shown = '' if value is None else str(value)
        assert shown == cell, (key, shown, cell)
    if 'file_name_bytes' in row:
        assert '\ufffd' in row['file_name']
names = sorted(base64.b64decode(r['file_name_bytes']) for r in doc['rows'] if 'file_name_bytes' in r)
print(json.dumps([n.decode('latin-1') for n in names]))
)";

TEST_F(FolderTree, JsonRowsHoldTheReportsValuesWithNullForAbsent)
{
    const QString clips = copy_fixture_folder(work.path(), QStringLiteral("Clips"));
    // Two names that are not valid UTF-8 and look alike once shown.
    const QByteArray video = read_file(fixture(QStringLiteral("complete.mp4")));
    // Both names are shown as bad, U+FFFD and .mp4, so only the separate bytes field can tell them
    // apart. They are created with plain system calls because a QString cannot carry these bytes
    // unchanged.
    for (const char *bad : {"/bad\xff.mp4", "/bad\xfe.mp4"}) {
        const int fd = ::open((QFile::encodeName(clips) + bad).constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::write(fd, video.constData(), size_t(video.size())), video.size());
        ::close(fd);
    }
    const QString varied = QStringLiteral(CLIPVANE_TEST_DATA "/varied");
    const QString reports = make_folder(work.path(), QStringLiteral("reports"));
    for (const QString &folder : {clips, varied}) {
        SCOPED_TRACE(folder.toStdString());
        const process_result run =
            run_program(program, {QStringLiteral("--json"), QStringLiteral("--export-dir"), reports, folder});
        // Both folders hold files with something missing or unreadable, so success without remarks
        // is not expected. Either code comes with a full document.
        EXPECT_TRUE(run.exit_code == 1 || run.exit_code == 4) << run.err.toStdString();
        // The document is handed to the script on standard input, and the script opens the CSV
        // file by the path given in the document's report field. The folder is passed separately
        // so that it can be compared with the one in the document.
        const process_result check =
            run_program(QStringLiteral("python3"), {QStringLiteral("-c"), QLatin1String(json_against_csv), folder}, {},
                        {}, run.out);
        EXPECT_EQ(check.exit_code, 0) << check.err.toStdString();
        // The script decodes each name from base64, sorts by bytes and prints them as Latin-1, so
        // FE comes before FF although the files were created the other way round. The second
        // folder has only valid names and gives an empty list.
        EXPECT_EQ(check.out, folder == clips ? QByteArray("[\"bad\\u00fe.mp4\", \"bad\\u00ff.mp4\"]\n")
                                             : QByteArray("[]\n"));
    }
    // A row's absent values are null.
    const QJsonObject document = json_of(run_program(program, {QStringLiteral("--json"), QStringLiteral("--no-report"),
                                                                clips}));
    // A missing key would be undefined rather than null in Qt, so this also proves that the report
    // key is present when no report was written.
    EXPECT_TRUE(document.value(QStringLiteral("report")).isNull());
    for (const QJsonValue &row : document.value(QStringLiteral("rows")).toArray()) {
        if (row.toObject().value(QStringLiteral("file_name")) == QStringLiteral("no_metadata.mp4")) {
            EXPECT_TRUE(row.toObject().value(QStringLiteral("title")).isNull());
            EXPECT_TRUE(row.toObject().value(QStringLiteral("comment")).isNull());
            EXPECT_EQ(row.toObject().value(QStringLiteral("duration_ms")).toInteger(), 1000);
        }
    }
    // Only a file the read found unwritable says why.
    for (const QJsonValue &row : json_of(run_program(program, {QStringLiteral("--json"), QStringLiteral("--no-report"),
                                                               varied}))
                                     .value(QStringLiteral("rows"))
                                     .toArray()) {
        const QJsonObject object = row.toObject();
        // Here too null and undefined differ, so every row must have this key. Only fragmented.mp4
        // carries a reason; the comparison is made for each row, so a reason given to any other
        // file fails.
        EXPECT_EQ(object.value(QStringLiteral("cannot_write")),
                  object.value(QStringLiteral("file_name")) == QStringLiteral("fragmented.mp4")
                      ? QJsonValue(QStringLiteral("it is a fragmented MP4, as live recorders write them, and those "
                                                  "are not written yet"))
                      : QJsonValue(QJsonValue::Null))
            << object.value(QStringLiteral("file_name")).toString().toStdString();
    }
    // QTemporaryDir cannot name them to remove them.
    for (const char *bad : {"/bad\xff.mp4", "/bad\xfe.mp4"})
        ::unlink((QFile::encodeName(clips) + bad).constData());
}

TEST_F(FolderTree, EveryOutcomeIsOneWholeJsonDocument)
{
    // The folder is not really empty: it holds a text file, which must not be taken for a video.
    const QString empty = make_folder(work.path(), QStringLiteral("empty"), {QStringLiteral("notes.txt")});
    const process_result none = run_program(program, {QStringLiteral("--json"), empty});
    EXPECT_EQ(none.exit_code, 3);
    const QJsonObject nothing = json_of(none);
    EXPECT_EQ(nothing.value(QStringLiteral("rows")).toArray(), QJsonArray());
    EXPECT_TRUE(nothing.value(QStringLiteral("report")).isNull());
    // Finding no videos has its own exit code, 3, but is not an error, so the error key is left
    // out altogether.
    EXPECT_FALSE(nothing.contains(QStringLiteral("error")));

    const QString missing = QDir(work.path()).filePath(QStringLiteral("missing"));
    const process_result failed = run_program(program, {QStringLiteral("--json"), missing});
    EXPECT_EQ(failed.exit_code, 2);
    const QJsonObject failure = json_of(failed);
    // The message is the same sentence the plain output uses for a folder that cannot be listed,
    // with the system's reason at the end.
    EXPECT_EQ(failure.value(QStringLiteral("error")).toString(),
              QStringLiteral("Cannot list folder %1: No such file or directory").arg(missing));
    EXPECT_EQ(failure.value(QStringLiteral("rows")).toArray(), QJsonArray());
    EXPECT_TRUE(failure.value(QStringLiteral("report")).isNull());

    // A usage error: the document holds its first line, and people still
    // read the whole message on standard error.
    const process_result usage = run_program(program, {QStringLiteral("--json"), QStringLiteral("--jobs"), QStringLiteral("0"), empty});
    EXPECT_EQ(usage.exit_code, 2);
    const QJsonObject wrong = json_of(usage);
    // Only the text up to the first line break is compared, so the document stays short while
    // standard error can go on to explain the usage.
    EXPECT_EQ(wrong.value(QStringLiteral("error")).toString(),
              QString::fromUtf8(usage.err.left(usage.err.indexOf('\n'))));
    EXPECT_TRUE(wrong.value(QStringLiteral("error")).toString().contains(QStringLiteral("--jobs needs")));
    // The folder was given on the command line, yet it is null after a usage error: scripts must
    // not rely on it before looking at error.
    EXPECT_TRUE(wrong.value(QStringLiteral("folder")).isNull());
    EXPECT_EQ(wrong.value(QStringLiteral("rows")).toArray(), QJsonArray());
    // After "--", "--json" is a folder's name, not a request for JSON.
    const process_result named = run_program(program, {QStringLiteral("--jobs"), QStringLiteral("0"), QStringLiteral("--"), QStringLiteral("--json")});
    EXPECT_EQ(named.exit_code, 2);
    EXPECT_TRUE(named.out.isEmpty()) << named.out.toStdString();
}

class TreeWindow : public ::testing::Test {
protected:
    // Settings outlive a window and even a test run, so a choice left from earlier would change
    // what the window starts with.
    void SetUp() override { QSettings(maker_full_name, QStringLiteral("Clipvane")).clear(); }
    void TearDown() override
    {
        // The window goes first, so anything it might store while closing is cleared as well.
        delete window.data();
        QSettings(maker_full_name, QStringLiteral("Clipvane")).clear();
    }

    void open_window()
    {
        // The old window is gone before the new one reads the settings, as with a real restart. On
        // the first call the pointer is null and delete does nothing.
        delete window.data();
        window = new main_window(desktop.services, reader_settings(), CLIPVANE_WRITER_PROGRAM, CLIPVANE_CHECK_PROGRAM);
    }

    // Looks the action up by its object name and gives null if there is none, which is why the
    // test checks the pointer before using it.
    QAction *subfolders() const { return window->findChild<QAction *>(QStringLiteral("include_subfolders")); }

    QStringList names() const
    {
        // Reads the model behind the view, so the names come in the order the user sees. Column 0
        // is the file name and column 1 the title.
        const QAbstractItemModel *model = window->findChild<QTreeView *>(QStringLiteral("tree"))->model();
        QStringList cells;
        for (int i = 0; i < model->rowCount(); ++i)
            cells << model->index(i, 0).data().toString();
        return cells;
    }

    // The window is given this object's services, so the fake has to outlive it. It does: TearDown
    // deletes the window before the members are destroyed, and the QPointer itself owns nothing.
    fake_desktop desktop;
    QTemporaryDir work;
    QPointer<main_window> window;
};

TEST_F(TreeWindow, IncludeSubfoldersIsRememberedAndNamesRowsByTheirPath)
{
    const QString root = make_tree(work.path());
    open_window();
    ASSERT_TRUE(subfolders());
    EXPECT_EQ(subfolders()->text(), QStringLiteral("Include Subfolders"));
    // The choice is off until someone turns it on, so a first scan reads just the folder itself.
    EXPECT_FALSE(subfolders()->isChecked());
    ::testing::internal::CaptureStderr();
    // Answers are queued before the button is pressed, because the fake chooser takes the next one
    // as soon as the window asks.
    desktop.chooser_answers.push_back(root);
    ASSERT_TRUE(press_and_wait(*window, "select_folder_button"));
    EXPECT_EQ(names(), QStringList{QStringLiteral("top.mp4")});

    subfolders()->setChecked(true);
    // Nothing is saved by hand between the two windows: ticking the action has to store the choice
    // by itself.
    open_window(); // a later run starts with it
    ASSERT_TRUE(subfolders()->isChecked());
    desktop.chooser_answers.push_back(root);
    ASSERT_TRUE(press_and_wait(*window, "select_folder_button"));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(names(), tree_rows(root));
    // Checked before it is used, since it holds no path until a report has been written.
    ASSERT_TRUE(window->last_csv_path());
    EXPECT_TRUE(QFileInfo(*window->last_csv_path()).fileName().startsWith(QStringLiteral("Delivery_metadata_")));

    // A title from a path is the file's own name.
    QTreeView *tree = window->findChild<QTreeView *>(QStringLiteral("tree"));
    // The row is searched by name because its position depends on the file system's order.
    const int row = int(names().indexOf(QStringLiteral("Day 1/A.MKV")));
    tree->selectionModel()->select(tree->model()->index(row, 0),
                                   QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    desktop.question_answers.push_back(true); // it has a title
    window->findChild<QAction *>(QStringLiteral("title_from_file_name"))->trigger();
    // Both the folder part and the extension are gone: "Day 1/A.MKV" gives "A".
    EXPECT_EQ(tree->model()->index(row, 1).data().toString(), QStringLiteral("A"));

    // Written in its subfolder, even with the menu changed since the scan;
    // the rescan that follows reads the tree again.
    subfolders()->setChecked(false);
    desktop.question_answers.push_back(true);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(press_and_wait(*window, "write_changes_button"));
    ::testing::internal::GetCapturedStderr();
    const QString file = QDir(root).filePath(QStringLiteral("Day 1/A.MKV"));
    EXPECT_EQ(ffprobe_tags(file).value(QStringLiteral("title")).toString(), QStringLiteral("A"));
    // As in the command-line test, the tree already holds a first backup, so this one gets the
    // number 2.
    EXPECT_TRUE(QFileInfo::exists(file + QStringLiteral(".clipvane-orig-2")));
    // The rows still come from the whole tree although the action is now off: the rescan repeats
    // the kind of scan that was shown, not the menu's present state.
    EXPECT_EQ(names(), tree_rows(root));
    // Taking the last element of an empty list would be undefined, so the test stops here if no
    // message box was shown.
    ASSERT_FALSE(desktop.boxes.empty());
    EXPECT_EQ(desktop.boxes.back().title, QStringLiteral("Changes Written")) << desktop.boxes.back().text.toStdString();
}

} // namespace
