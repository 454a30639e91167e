/*
 * Checks how the clipvane-scan command line is read, with one table of argument lists that end the
 * run early and one of lists that describe a scan. Each row of the first table goes through
 * parse_options in this process and then through the built program in a child process, so the
 * parser's answer, the printed bytes and the exit status are held to the same expectation. Rows of
 * the second table are only parsed and compared field by field; no scan is started for them.
 * Arguments travel as raw bytes, because a folder name on Unix need not be valid UTF-8.
 */
#include "cli/options.h"
#include "base/sandbox_status.h"
#include "test_support.h"

#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace clipvane;
using namespace clipvane::testing;

namespace {

using arguments = std::vector<std::string>;

// Builds the argument array the way main receives it: program name, arguments, then a null pointer
// that argc leaves out. For {"a"} the vector holds three entries and argc is 2. The pointers
// borrow the strings in `given`, which therefore must outlive the call.
std::variant<scan_options, early_exit> parse(const arguments &given)
{
    std::vector<const char *> argv{"clipvane-scan"};
    for (const std::string &argument : given)
        argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    return parse_options(int(argv.size() - 1), argv.data());
}

// Runs clipvane-scan with `given`, bytes unchanged (QProcess would decode
// them), from an empty folder.
process_result run_scan(const arguments &given)
{
    QTemporaryDir where;
    // The paths and the argument array are made before the fork, so that the child has only system
    // calls left to make. If another thread held a lock at the fork, such as the allocator's, it
    // would stay locked in the child.
    const std::string folder = bytes(where.path());
    const std::string out = bytes(where.filePath(QStringLiteral("out")));
    const std::string err = bytes(where.filePath(QStringLiteral("err")));
    std::vector<const char *> argv{CLIPVANE_SCAN_PROGRAM};
    for (const std::string &argument : given)
        argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        // A failure here ends the child with 126 and a failed execv with 127, neither of which is
        // a status the table expects. _exit skips the exit handlers and unflushed buffers the
        // child copied from the test process, which would otherwise run or print a second time.
        if (out_fd < 0 || err_fd < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0 || ::chdir(folder.c_str()) != 0)
            ::_exit(126);
        ::execv(argv[0], const_cast<char *const *>(argv.data()));
        ::_exit(127);
    }
    int status = 0;
    process_result result;
    // Waiting comes before the files are read, since the child has finished writing only then.
    // After a failed fork or a death by signal there is no exit status to decode, and exit_code
    // keeps its default.
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    result.out = read_file(where.filePath(QStringLiteral("out")));
    result.err = read_file(where.filePath(QStringLiteral("err")));
    return result;
}

// Builds the whole of standard error for a wrong command line: the message behind the program
// name, then the hint, each on a line of its own.
QByteArray usage(const char *message)
{
    return QByteArray("clipvane-scan: ") + message + "\nTry 'clipvane-scan --help' for more information.\n";
}

// Arguments that end the run before any work, and what the program prints
// then, byte for byte, as it did before its parser was a table.
TEST(ScanOptions, ArgumentsThatEndTheRunPrintExactlyThis)
{
    // read_file gives empty bytes for a file it cannot open, so the start of the text is checked
    // before any row relies on it.
    const QByteArray help = read_file(QStringLiteral(CLIPVANE_TEST_DATA "/golden/clipvane-scan-help.txt"));
    ASSERT_TRUE(help.startsWith("Usage: clipvane-scan [OPTIONS] FOLDER\n"));
    const QByteArray version("clipvane-scan " CLIPVANE_VERSION "\n");
    // An empty `err` marks a run that should succeed. The checks below derive the rest from it:
    // standard output and status 0 when it is empty, standard error and status 2 when it is not.
    const struct {
        // Arguments are taken from left to right: --help before --frobnicate prints the help, the
        // other order is an error. An option that needs a value takes the next argument whatever
        // it looks like, so "--jobs", "--help" complains about the number '--help'. Values are
        // judged after the folder count, which is why "--jobs", "0" alone reports the missing
        // FOLDER.
        arguments given;
        QByteArray out;
        // The bytes \xff and \xfe cannot occur in UTF-8. Each comes back in the message as
        // \xef\xbf\xbd, the UTF-8 form of the replacement character U+FFFD.
        QByteArray err;
    } cases[] = {
        {{"--help"}, help, {}},
        {{"-h", "a", "b"}, help, {}},
        {{"--help", "--frobnicate"}, help, {}},
        {{"--jobs", "0", "--help"}, help, {}}, // values are checked later
        {{"--version"}, version, {}},
        {{"-v"}, version, {}},
        {{"--version", "--help"}, version, {}},

        {{}, {}, usage("missing FOLDER")},
        {{"--jobs", "0"}, {}, usage("missing FOLDER")},
        {{"--no-backup"}, {}, usage("missing FOLDER")},
        {{""}, {}, usage("FOLDER is empty")},
        {{"--", ""}, {}, usage("FOLDER is empty")},
        {{"a", "b", "c"}, {}, usage("one FOLDER only, got 3")},
        {{"-", "a"}, {}, usage("one FOLDER only, got 2")},
        {{"--", "--", "a"}, {}, usage("one FOLDER only, got 2")},

        {{"--frobnicate", "a"}, {}, usage("unknown option '--frobnicate'")},
        {{"--frobnicate", "--help"}, {}, usage("unknown option '--frobnicate'")},
        {{"-x", "a"}, {}, usage("unknown option '-x'")},
        {{"-hv"}, {}, usage("unknown option '-hv'")},
        {{"---", "a"}, {}, usage("unknown option '---'")},
        {{"--JOBS", "1", "a"}, {}, usage("unknown option '--JOBS'")},
        {{"--help=1"}, {}, usage("unknown option '--help=1'")},
        {{"-h=1"}, {}, usage("unknown option '-h=1'")},
        {{"--no-backup=1", "a"}, {}, usage("unknown option '--no-backup=1'")},
        {{"--=x", "a"}, {}, usage("unknown option '--=x'")},
        {{"--\xff"}, {}, usage("unknown option '--\xef\xbf\xbd'")},
        {{"--jobs\xfe=1", "a"}, {}, usage("unknown option '--jobs\xef\xbf\xbd=1'")},

        {{"--jobs"}, {}, usage("--jobs needs a value")},
        {{"--jobs", "1", "--jobs"}, {}, usage("--jobs needs a value")},
        {{"a", "--file-timeout"}, {}, usage("--file-timeout needs a value")},
        {{"--export-dir"}, {}, usage("--export-dir needs a value")},
        {{"--apply"}, {}, usage("--apply needs a value")},

        {{"--jobs", "0", "a"}, {}, usage("--jobs needs a whole number from 1 to 1024, got '0'")},
        {{"--jobs=", "a"}, {}, usage("--jobs needs a whole number from 1 to 1024, got ''")},
        {{"--jobs", "1025", "a"}, {}, usage("--jobs needs a whole number from 1 to 1024, got '1025'")},
        {{"--jobs", "1234567890", "a"}, {}, usage("--jobs needs a whole number from 1 to 1024, got '1234567890'")},
        {{"--jobs", "+1", "a"}, {}, usage("--jobs needs a whole number from 1 to 1024, got '+1'")},
        {{"--jobs", "-1", "a"}, {}, usage("--jobs needs a whole number from 1 to 1024, got '-1'")},
        {{"--jobs", " 1", "a"}, {}, usage("--jobs needs a whole number from 1 to 1024, got ' 1'")},
        {{"--jobs", "1 ", "a"}, {}, usage("--jobs needs a whole number from 1 to 1024, got '1 '")},
        {{"--jobs=many", "a"}, {}, usage("--jobs needs a whole number from 1 to 1024, got 'many'")},
        {{"--jobs=1=2", "a"}, {}, usage("--jobs needs a whole number from 1 to 1024, got '1=2'")},
        {{"--jobs", "\xff", "a"}, {}, usage("--jobs needs a whole number from 1 to 1024, got '\xef\xbf\xbd'")},
        {{"--jobs", "--help", "a"}, {}, usage("--jobs needs a whole number from 1 to 1024, got '--help'")},
        {{"--jobs", "2", "--jobs", "0", "a"}, {}, usage("--jobs needs a whole number from 1 to 1024, got '0'")},
        {{"--file-timeout", "0", "a"},
         {},
         usage("--file-timeout needs a whole number of seconds from 1 to 31536000, got '0'")},
        {{"--file-timeout=31536001", "a"},
         {},
         usage("--file-timeout needs a whole number of seconds from 1 to 31536000, got '31536001'")},
        {{"--file-timeout=x\xffy", "a"},
         {},
         usage("--file-timeout needs a whole number of seconds from 1 to 31536000, got 'x\xef\xbf\xbdy'")},
        {{"--memory-limit", "511", "a"},
         {},
         usage("--memory-limit needs a whole number of mebibytes from 512 to 16777216, got '511'")},
        {{"--memory-limit=16777217", "a"},
         {},
         usage("--memory-limit needs a whole number of mebibytes from 512 to 16777216, got '16777217'")},
        {{"--export-dir=", "a"}, {}, usage("--export-dir needs a folder")},
        {{"--export-dir", "", "a"}, {}, usage("--export-dir needs a folder")},
        {{"--apply=", "a"}, {}, usage("--apply needs a report")},
        {{"--no-backup", "a"}, {}, usage("--no-backup goes with --apply")},
        {{"--cache=", "a"}, {}, usage("--cache needs a file")},
        {{"--no-cache", "--cache", "r.sqlite", "a"}, {}, usage("--cache and --no-cache do not go together")},

        // Of several wrong values, the first in the order: jobs, file
        // timeout, export folder, report, backup.
        {{"--no-backup", "--apply=", "--export-dir=", "--file-timeout=0", "--jobs=0", "a"},
         {},
         usage("--jobs needs a whole number from 1 to 1024, got '0'")},
        {{"--no-backup", "--apply=", "--export-dir=", "--file-timeout=0", "a"},
         {},
         usage("--file-timeout needs a whole number of seconds from 1 to 31536000, got '0'")},
        {{"--no-backup", "--apply=", "--export-dir=", "a"}, {}, usage("--export-dir needs a folder")},
        {{"--no-backup", "--apply=", "a"}, {}, usage("--apply needs a report")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.given));
        const std::variant<scan_options, early_exit> parsed = parse(c.given);
        const early_exit *stop = std::get_if<early_exit>(&parsed);
        // An ASSERT, since the lines after it dereference the pointer. It ends the whole test, so
        // later rows are not tried once it fails.
        ASSERT_TRUE(stop);
        EXPECT_EQ(stop->to_standard_error, !c.err.isEmpty());
        // The parser's text has no final newline, while the expected bytes are those the program
        // prints, so one is added before comparing.
        EXPECT_EQ((stop->text + QLatin1Char('\n')).toUtf8(), c.err.isEmpty() ? c.out : c.err);
        EXPECT_EQ(stop->status, c.err.isEmpty() ? 0 : 2);

        const process_result run = run_scan(c.given);
        EXPECT_EQ(run.exit_code, stop->status);
        // The version has a line on the sandbox under it, as the reader says.
        const QByteArray sandbox_line = "sandbox: " + QByteArray::fromStdString(sandbox::summary(CLIPVANE_READER_PROGRAM)) + '\n';
        // The parser's text holds the version line alone and the program prints the sandbox line
        // after it. The expectation therefore grows only for rows where the parser has set
        // `version`.
        EXPECT_EQ(run.out, stop->version ? c.out + sandbox_line : c.out);
        EXPECT_EQ(run.err, c.err);
    }
}

// Lists that ask for a scan must come back as scan_options. A lone "-" is a folder name, what
// follows "--" is a folder even if it looks like an option, and an option splits from its value at
// the first "=", so --export-dir=a=b gives "a=b".
TEST(ScanOptions, ArgumentsThatAskForAScan)
{
    using std::nullopt;
    using seconds = std::chrono::seconds;
    // The memory limit is given in mebibytes and kept in bytes. The smallest, 512, becomes 512 <<
    // 20 = 536870912, and the largest, 16777216 or 2^24, becomes 2^44, which no longer fits 32
    // bits.
    const struct {
        // When an option is repeated, the last value counts and the earlier one is not even
        // checked: "--jobs", "0", "--jobs", "1024" gives 1024, although 0 by itself is refused.
        arguments given;
        // Filled by position, so a field inserted in the middle of scan_options shifts the values
        // in these rows. The cache fields come last, and a row that sets them has to spell out the
        // four values before them as well.
        scan_options expected;
    } cases[] = {
        {{"clips"}, {"clips", nullopt, nullopt, nullopt, nullopt, true, nullopt}},
        {{"-"}, {"-", nullopt, nullopt, nullopt, nullopt, true, nullopt}},
        {{"\xff\xfe/b"}, {"\xff\xfe/b", nullopt, nullopt, nullopt, nullopt, true, nullopt}},
        {{"--", "-v"}, {"-v", nullopt, nullopt, nullopt, nullopt, true, nullopt}},
        {{"--", "--"}, {"--", nullopt, nullopt, nullopt, nullopt, true, nullopt}},
        {{"--", "--help"}, {"--help", nullopt, nullopt, nullopt, nullopt, true, nullopt}},
        {{"--export-dir", "-out", "clips"}, {"clips", "-out", nullopt, nullopt, nullopt, true, nullopt}},
        {{"--export-dir=a=b", "--", "-clips"}, {"-clips", "a=b", nullopt, nullopt, nullopt, true, nullopt}},
        {{"--export-dir", "\xfe", "clips"}, {"clips", "\xfe", nullopt, nullopt, nullopt, true, nullopt}},
        {{"--jobs", "0001", "--file-timeout=31536000", "c"}, {"c", nullopt, 1, seconds(31536000), nullopt, true, nullopt}},
        {{"--jobs", "0", "--jobs", "1024", "c"}, {"c", nullopt, 1024, nullopt, nullopt, true, nullopt}},
        {{"c", "--jobs=5", "--file-timeout", "1"}, {"c", nullopt, 5, seconds(1), nullopt, true, nullopt}},
        {{"--apply", "edited.csv", "c"}, {"c", nullopt, nullopt, nullopt, "edited.csv", true, nullopt}},
        {{"--apply", "-e.csv", "--no-backup", "c"}, {"c", nullopt, nullopt, nullopt, "-e.csv", false, nullopt}},
        {{"--no-backup", "--no-backup", "--apply=\xff.csv", "c"}, {"c", nullopt, nullopt, nullopt, "\xff.csv", false, nullopt}},
        {{"--memory-limit", "512", "c"}, {"c", nullopt, nullopt, nullopt, nullopt, true, std::uint64_t(512) << 20}},
        {{"--memory-limit=16777216", "c"}, {"c", nullopt, nullopt, nullopt, nullopt, true, std::uint64_t(1) << 44}},
        {{"--cache", "r.sqlite", "c"}, {"c", nullopt, nullopt, nullopt, nullopt, true, nullopt, false, false, false, true, "r.sqlite", false}},
        {{"--no-cache", "c", "--no-cache"}, {"c", nullopt, nullopt, nullopt, nullopt, true, nullopt, false, false, false, true, nullopt, true}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.given));
        const std::variant<scan_options, early_exit> parsed = parse(c.given);
        const scan_options *options = std::get_if<scan_options>(&parsed);
        // The message is evaluated only when the assertion fails. That matters because std::get
        // would throw for a row that was parsed as it should be.
        ASSERT_TRUE(options) << std::get<early_exit>(parsed).text.toStdString();
        EXPECT_EQ(options->folder, c.expected.folder);
        EXPECT_EQ(options->export_dir, c.expected.export_dir);
        // The optionals themselves are compared, so an option that was not given must stay nullopt
        // and may not turn into some default number.
        EXPECT_EQ(options->jobs, c.expected.jobs);
        EXPECT_EQ(options->file_timeout, c.expected.file_timeout);
        EXPECT_EQ(options->apply_path, c.expected.apply_path);
        EXPECT_EQ(options->keep_backup, c.expected.keep_backup);
        EXPECT_EQ(options->memory_limit, c.expected.memory_limit);
        EXPECT_EQ(options->cache_file, c.expected.cache_file);
        EXPECT_EQ(options->no_cache, c.expected.no_cache);
    }
}

} // namespace
