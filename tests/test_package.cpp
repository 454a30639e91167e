// The Debian package as a user gets it: made by CPack from this build (the
// package_build step runs before these tests), unpacked with dpkg-deb into
// a temporary root and run from there with the system's libraries.

#include "test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <memory>

using namespace clipvane::testing;

namespace {

// A field of /etc/os-release ("VERSION_CODENAME": "bookworm"); empty
// when absent.
QString os_release_field(const QString &name)
{
    // A system without this file gives the same empty answer as one without the field, and the
    // caller treats both as a release it does not know.
    QFile file(QStringLiteral("/etc/os-release"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray &line : file.readAll().split('\n')) {
        const QString text = QString::fromUtf8(line).trimmed();
        // The equals sign is part of the match, so asking for VERSION does not find VERSION_ID.
        // For VERSION_CODENAME, 16 characters long, the value starts at 17, and its quotes, which
        // are optional in this file, are removed.
        if (text.startsWith(name + QLatin1Char('=')))
            return text.mid(name.size() + 1).remove(QLatin1Char('"'));
    }
    return {};
}

// Both values are compiled in by the build, so the tests expect the version that was configured,
// not one read from the package itself.
const QString version = QStringLiteral(CLIPVANE_VERSION);
const QString dpkg_deb = QStringLiteral(CLIPVANE_DPKG_DEB);

// Standard output of a command that must succeed.
QString output_of(const QString &program, const QStringList &arguments)
{
    const process_result run = run_program(program, arguments);
    // Not an ASSERT, which cannot be used in a function that returns a value. The test is marked
    // as failed and goes on with whatever the command printed.
    EXPECT_EQ(run.exit_code, 0) << program.toStdString() << ": " << run.err.toStdString();
    return QString::fromUtf8(run.out);
}

// "Field: value" lines of a control file; continuation lines are left out.
std::map<QString, QString> control_fields(const QString &control)
{
    std::map<QString, QString> fields;
    for (const QString &line : control.split(QLatin1Char('\n'))) {
        const int colon = line.indexOf(QStringLiteral(": "));
        // "Version: 1.2" has its colon at 7, so the name is the first seven characters and the
        // value starts at 9, after the colon and space. Continuation lines start with a space and
        // may hold a colon of their own, hence the second condition.
        if (colon > 0 && !line.startsWith(QLatin1Char(' ')))
            fields[line.left(colon)] = line.mid(colon + 2);
    }
    return fields;
}

// The package is unpacked once and the tests share the tree, so a test that changes something in
// it has to put it back before it ends.
class Package : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The order matters: the architecture is part of the package's file name, and that name is
        // needed to unpack it. The output ends in a line feed, which would otherwise land in the
        // middle of the name.
        architecture = output_of(QStringLiteral("dpkg"), {QStringLiteral("--print-architecture")}).trimmed();
        deb = QStringLiteral(CLIPVANE_PACKAGE_DIR "/clipvane_%1_%2.deb").arg(version, architecture);
        root = std::make_unique<QTemporaryDir>();
        // Only extracts the files, without installing anything, so it needs no root rights. The
        // result is kept and judged in SetUp().
        unpacked = run_program(dpkg_deb, {QStringLiteral("-x"), deb, root->path()});
    }
    // Deletes the tree while main's QCoreApplication still exists; a static object would otherwise
    // be destroyed only after main has returned.
    static void TearDownTestSuite() { root.reset(); }

    void SetUp() override
    {
        // A fatal failure here keeps the test's body from running, so a package that is missing or
        // broken is reported with dpkg-deb's own message instead of as many missing files.
        ASSERT_EQ(unpacked.exit_code, 0) << deb.toStdString() << ": " << unpacked.err.toStdString();
    }

    // Takes paths without a leading slash, since QTemporaryDir::filePath accepts relative names
    // only.
    static QString installed(const QString &path) { return root->filePath(path); }

    static QString architecture;
    static QString deb;
    static std::unique_ptr<QTemporaryDir> root;
    static process_result unpacked;
};

QString Package::architecture;
QString Package::deb;
std::unique_ptr<QTemporaryDir> Package::root;
process_result Package::unpacked;

TEST_F(Package, DependsOnItsLibrariesAndThePlatformPlugins)
{
    const auto fields = control_fields(output_of(dpkg_deb, {QStringLiteral("-f"), deb}));
    // at() throws when a field is missing, which fails the test, whereas operator[] could not be
    // used on this const map.
    EXPECT_EQ(fields.at(QStringLiteral("Package")), QStringLiteral("clipvane"));
    EXPECT_EQ(fields.at(QStringLiteral("Architecture")), architecture);
    EXPECT_EQ(fields.at(QStringLiteral("Recommends")), QStringLiteral("xdg-utils, fonts-noto-color-emoji"));
    EXPECT_EQ(fields.at(QStringLiteral("Suggests")), QStringLiteral("fonts-noto-cjk"));

    // Computed from the programs by dpkg-shlibdeps, plus the one Qt only
    // recommends and the tools the writer runs for MKV files. Libraries
    // change their package names between releases (a new major version,
    // Debian 13's 64-bit time); on a release not named here, any of the
    // names will do.
    const std::map<QString, QStringList> names_by_release = {
        {QStringLiteral("bookworm"),
         {QStringLiteral("qt6-qpa-plugins"), QStringLiteral("mkvtoolnix"), QStringLiteral("libqt6widgets6"),
          QStringLiteral("libqt6core6"), QStringLiteral("libmediainfo0v5"), QStringLiteral("libtag1v5"),
          QStringLiteral("libc6")}},
        {QStringLiteral("trixie"),
         {QStringLiteral("qt6-qpa-plugins"), QStringLiteral("mkvtoolnix"), QStringLiteral("libqt6widgets6"),
          QStringLiteral("libqt6core6t64"), QStringLiteral("libmediainfo0v5"), QStringLiteral("libtag2"),
          QStringLiteral("libc6")}},
    };
    const QString release = os_release_field(QStringLiteral("VERSION_CODENAME"));
    const QStringList depends = fields.at(QStringLiteral("Depends")).split(QStringLiteral(", "));
    // Not found for another release, and also when the codename is absent and the search is for an
    // empty string.
    const auto known = names_by_release.find(release);
    // Goes by position, so the rows of the table must have the same length and order: entry i
    // names the same dependency in each release.
    for (qsizetype i = 0; i < names_by_release.begin()->second.size(); ++i) {
        QStringList names;
        if (known != names_by_release.end())
            names << known->second.at(i);
        else
            for (const auto &[each, row] : names_by_release)
                names << row.at(i);
        // On an unknown release entry 3 gives libqt6core6 and libqt6core6t64, while entry 0 has
        // the same name in both rows and is kept once.
        names.removeDuplicates();
        // The optional group takes a version condition such as "(>= 6.4)". The anchors keep
        // libqt6core6 from matching libqt6core6t64 where only the first name is allowed.
        const QRegularExpression entry(QStringLiteral("^(%1)( \\(.*\\))?$").arg(names.join(QLatin1Char('|'))));
        // Exactly one entry: 0 means the dependency is missing, 2 that it is listed twice or under
        // both of its names.
        EXPECT_EQ(depends.filter(entry).size(), 1)
            << names.join(QLatin1Char('|')).toStdString() << " (release \"" << release.toStdString() << "\") in "
            << depends.join(QStringLiteral(", ")).toStdString();
    }
}

TEST_F(Package, HoldsExactlyTheInstalledFilesOwnedByRoot)
{
    // Compared as a whole map at the end, so an extra file fails the test just as a missing one or
    // a wrong mode does. A newly installed file must be added here.
    std::map<QString, QString> expected = {
        {QStringLiteral("./usr/bin/clipvane"), QStringLiteral("-rwxr-xr-x")},
        {QStringLiteral("./usr/bin/clipvane-scan"), QStringLiteral("-rwxr-xr-x")},
        {QStringLiteral("./usr/share/applications/clipvane.desktop"), QStringLiteral("-rw-r--r--")},
        {QStringLiteral("./usr/share/clipvane/Clipvane-Banner.png"), QStringLiteral("-rw-r--r--")},
        {QStringLiteral("./usr/share/clipvane/Clipvane_app_icon_512x512.png"), QStringLiteral("-rw-r--r--")},
        {QStringLiteral("./usr/share/doc/clipvane/changelog.gz"), QStringLiteral("-rw-r--r--")},
        {QStringLiteral("./usr/share/doc/clipvane/copyright"), QStringLiteral("-rw-r--r--")},
        {QStringLiteral("./usr/share/icons/hicolor/512x512/apps/clipvane.png"), QStringLiteral("-rw-r--r--")},
        {QStringLiteral("./usr/share/man/man1/clipvane-scan.1.gz"), QStringLiteral("-rw-r--r--")},
        {QStringLiteral("./usr/share/man/man1/clipvane.1.gz"), QStringLiteral("-rw-r--r--")},
    };
    // The four helper programs are expected only when the build has the reader.
    if (CLIPVANE_HAS_READER) {
        expected[QStringLiteral("./usr/libexec/clipvane/clipvane-reader")] = QStringLiteral("-rwxr-xr-x");
        expected[QStringLiteral("./usr/libexec/clipvane/clipvane-writer")] = QStringLiteral("-rwxr-xr-x");
        expected[QStringLiteral("./usr/libexec/clipvane/clipvane-check")] = QStringLiteral("-rwxr-xr-x");
        expected[QStringLiteral("./usr/libexec/clipvane/clipvane-launch")] = QStringLiteral("-rwxr-xr-x");
    }

    // dpkg-deb -c lists "mode owner/group size date time path".
    std::map<QString, QString> files;
    for (const QString &line : output_of(dpkg_deb, {QStringLiteral("-c"), deb}).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList parts = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        // The columns are padded with runs of spaces, which the split skips. A path with a space,
        // or a link shown with its target, would give more than six parts and stop the test here
        // instead of being recorded under a wrong name.
        ASSERT_EQ(parts.size(), 6) << line.toStdString();
        EXPECT_EQ(parts[1], QStringLiteral("root/root")) << line.toStdString();
        // Folders are held to one mode but not collected, so `expected` names files only.
        if (parts[0].startsWith(QLatin1Char('d')))
            EXPECT_EQ(parts[0], QStringLiteral("drwxr-xr-x")) << line.toStdString();
        else
            files[parts[5]] = parts[0];
    }
    EXPECT_EQ(files, expected);
}

TEST_F(Package, OneVersionEverywhere)
{
    const auto fields = control_fields(output_of(dpkg_deb, {QStringLiteral("-f"), deb}));
    EXPECT_EQ(fields.at(QStringLiteral("Version")), version);
    // With the sandbox its own reader has, found where the package put it.
    const QString scan_version = output_of(installed(QStringLiteral("usr/bin/clipvane-scan")), {QStringLiteral("--version")});
    EXPECT_TRUE(scan_version.startsWith(QStringLiteral("clipvane-scan %1\nsandbox: ").arg(version))) << scan_version.toStdString();
    EXPECT_FALSE(scan_version.contains(QStringLiteral("sandbox: unknown"))) << scan_version.toStdString();

    const auto unzipped = [](const QString &path) {
        // -c writes to standard output and leaves the unpacked file as it is for the other tests.
        return output_of(QStringLiteral("gzip"), {QStringLiteral("-dc"), path});
    };
    // The newest entry of a Debian changelog stands first, so its version must be the one being
    // built.
    EXPECT_TRUE(unzipped(installed(QStringLiteral("usr/share/doc/clipvane/changelog.gz")))
                    .startsWith(QStringLiteral("clipvane (%1) ").arg(version)));
    for (const char *page : {"clipvane.1.gz", "clipvane-scan.1.gz"}) {
        const QString text = unzipped(installed(QStringLiteral("usr/share/man/man1/") + QLatin1String(page)));
        // The version is escaped because its dots would otherwise match any character. Multiline
        // mode lets ^ match at the start of the .TH line even when other lines precede it.
        const QRegularExpression title(
            QStringLiteral("^\\.TH \\S+ 1 \"\\d{4}-\\d\\d-\\d\\d\" \"Clipvane %1\" ").arg(QRegularExpression::escape(version)),
            QRegularExpression::MultilineOption);
        EXPECT_TRUE(title.match(text).hasMatch()) << page;
    }
}

TEST_F(Package, UnpackedScanWritesTheReportFromAnotherFolder)
{
    QTemporaryDir work;
    const QString clips = copy_fixture_folder(work.path(), QStringLiteral("Clips"));
    const QString elsewhere = make_folder(work.path(), QStringLiteral("elsewhere"));
    // Keeps the second report out of Clips, so that it cannot clash with the first one.
    const QString reference = make_folder(work.path(), QStringLiteral("reference"));

    // The folder is given relative to the working folder, so the checks below can tell the two
    // apart: the report belongs beside the clips, not where the program was started.
    const process_result run = run_program(installed(QStringLiteral("usr/bin/clipvane-scan")),
                                           {QStringLiteral("../Clips")}, {}, elsewhere);
    EXPECT_EQ(run.exit_code, 4) << run.err.toStdString();
    // The program prints the path of its report and a line feed, which has to go before the path
    // is used.
    const QString report = QString::fromUtf8(run.out).trimmed();
    EXPECT_EQ(QFileInfo(report).absolutePath(), clips);
    EXPECT_EQ(reports_in(clips), QStringList{QFileInfo(report).fileName()});
    EXPECT_TRUE(reports_in(elsewhere).isEmpty());

    // The same bytes as the build tree's program gives for the same folder.
    const process_result built = run_program(QStringLiteral(CLIPVANE_SCAN_PROGRAM),
                                             {QStringLiteral("--export-dir"), reference, clips});
    ASSERT_EQ(built.exit_code, 4) << built.err.toStdString();
    const QByteArray bytes = read_file(report);
    // The header and one known row are checked first, because two empty reports would also be
    // equal.
    EXPECT_TRUE(bytes.startsWith("Filename,Title,Comment,")) << bytes.toStdString();
    EXPECT_TRUE(bytes.contains("\ncomplete.mp4,")) << bytes.toStdString();
    EXPECT_EQ(bytes, read_file(QString::fromUtf8(built.out).trimmed()));
}

TEST_F(Package, UnpackedWindowFindsItsImagesAndTheDesktopEntryStartsIt)
{
    const QString program = installed(QStringLiteral("usr/bin/clipvane"));
    const QString banner = installed(QStringLiteral("usr/share/clipvane/Clipvane-Banner.png"));
    // Without the banner the program says so: it got as far as loading it,
    // so that silence with both images means both were found.
    ASSERT_TRUE(QFile::rename(banner, banner + QStringLiteral(".away")));
    EXPECT_TRUE(window_startup_output(program, QStringLiteral("Banner error"))
                    .startsWith(QStringLiteral("Banner error: ")));
    // Needed by the start below, and by any other test, as the unpacked tree is shared.
    ASSERT_TRUE(QFile::rename(banner + QStringLiteral(".away"), banner));
    EXPECT_EQ(window_startup_output(program, QStringLiteral("error")), QString());

    const QString entry = QString::fromUtf8(read_file(installed(QStringLiteral("usr/share/applications/clipvane.desktop"))));
    // Takes a single word up to the end of the line, so an Exec with arguments would not match.
    // The word is then looked up in usr/bin.
    const QRegularExpression exec(QStringLiteral("^Exec=(\\S+)$"), QRegularExpression::MultilineOption);
    // A bare icon name without folder or ending; the check below adds .png and looks for it among
    // the 512x512 icons.
    const QRegularExpression icon(QStringLiteral("^Icon=(\\S+)$"), QRegularExpression::MultilineOption);
    ASSERT_TRUE(exec.match(entry).hasMatch()) << entry.toStdString();
    ASSERT_TRUE(icon.match(entry).hasMatch()) << entry.toStdString();
    EXPECT_EQ(installed(QStringLiteral("usr/bin/") + exec.match(entry).captured(1)), program);
    EXPECT_TRUE(QFileInfo::exists(
        installed(QStringLiteral("usr/share/icons/hicolor/512x512/apps/%1.png").arg(icon.match(entry).captured(1)))));
}

} // namespace

// Stands in for GoogleTest's own main so that a QCoreApplication exists for as long as the tests
// run.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
