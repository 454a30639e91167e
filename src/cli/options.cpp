/*
 * Turns the command line into a checked scan_options, or into an early_exit that ends the run. It
 * works in two passes. parse_options reads the arguments from left to right and keeps the raw text
 * of each option in an array with one slot per row of option_table. check_arguments then checks
 * the folder and calls the take functions in table order, each filling its part of the options or
 * returning a complaint. Rules between two options rely on that order, since the later function
 * reads what the earlier one stored.
 */
#include "cli/options.h"

#include "base/system_text.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace clipvane {

namespace {

// The text has no line feed at its end because the program adds one when it prints it. The limits,
// defaults and exit statuses are written out by hand here, so a change to exit_status or to an
// option has to be repeated in this text.
const char *const help_text =
    "Usage: clipvane-scan [OPTIONS] FOLDER\n"
    "Reads the container metadata of every MP4, MOV and MKV file directly in FOLDER\n"
    "(with --recursive, beneath it), writes the CSV report and prints its path.\n"
    "\n"
    "Options:\n"
    "  --recursive              Read the files of every folder beneath FOLDER too;\n"
    "                           rows are named by their path beneath FOLDER\n"
    "                           (Day 1/Cam A/take1.mov). Links to folders, snapshot\n"
    "                           and system folders and other file systems are left\n"
    "                           out, one line each on standard error.\n"
    "  --cross-mounts           With --recursive, walk folders on other file systems.\n"
    "  --json                   Print one JSON document (rows, skipped and left-out\n"
    "                           files, the report's path; or the error) instead of\n"
    "                           the report's path.\n"
    "  --no-report              With --json, write no CSV report.\n"
    "  --export-dir DIR         Write the report into DIR instead of FOLDER.\n"
    "  --jobs N                 Read N files at a time (default: number of cores).\n"
    "  --file-timeout SECONDS   Skip a file whose reading takes more than SECONDS of\n"
    "                           processor time (default: 30). Time spent waiting\n"
    "                           for a slow disk or share does not count; a file\n"
    "                           that makes no progress for 10 minutes is skipped.\n"
    "  --memory-limit MIB       Let the readers take at most MIB mebibytes of memory\n"
    "                           together (default: half of this machine's memory).\n"
    "                           A long recording needs about 4 times its index; one\n"
    "                           that needs more than a reader's share is read alone.\n"
    "  --apply EDITED.csv       First write the titles and comments of a report of\n"
    "                           ours (edited) into the files of FOLDER it names,\n"
    "                           where a non-empty value differs from the file's;\n"
    "                           then scan and report as usual.\n"
    "  --no-backup              With --apply, keep no <name>.clipvane-orig copy.\n"
    "  --cache FILE             Remember what was read in FILE instead of\n"
    "                           $XDG_CACHE_HOME/clipvane/reads.sqlite: a file\n"
    "                           unchanged since is not read again.\n"
    "  --no-cache               Read every file; remember nothing.\n"
    "  -h, --help               Show this help and exit.\n"
    "  -v, --version            Show the version and exit.\n"
    "\n"
    "Exit status:\n"
    "  0  every file has a title and a comment\n"
    "  1  at least one file lacks a title or a comment\n"
    "  2  usage error or failure (folder cannot be listed, report cannot be written,\n"
    "     with --apply: not a Clipvane report, or a file could not be written)\n"
    "  3  no video files in FOLDER (no report)\n"
    "  4  at least one video file (or, with --recursive, a folder) could not be\n"
    "     read (it is not in the report); takes precedence over 1 and 0";

// Reads a whole number from 1 to `max`, or gives nothing. Only digits pass, so "+5", " 5" and
// "1.5" are refused, while "007" gives 7.
std::optional<int> positive_number(const std::string &text, int max)
{
    // Nine digits at most keep std::stoi from throwing: 999999999 still fits a 32-bit int. A `max`
    // of more than nine digits could therefore not be reached.
    if (text.empty() || text.size() > 9
        || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const int value = std::stoi(text);
    if (value < 1 || value > max)
        return std::nullopt;
    return value;
}

// Each check takes the last value an option was given (nothing when it was
// not given; "" for a flag that was) into `options`, or says what is wrong.
using complaint = std::optional<QString>;

complaint take_jobs(const std::optional<std::string> &given, scan_options &options)
{
    if (!given)
        return std::nullopt;
    // Stored before it is tested, which does no harm: after a complaint check_arguments drops the
    // options altogether.
    options.jobs = positive_number(*given, 1024);
    if (!options.jobs)
        return QStringLiteral("--jobs needs a whole number from 1 to 1024, got '%1'").arg(display_path(*given));
    return std::nullopt;
}

complaint take_file_timeout(const std::optional<std::string> &given, scan_options &options)
{
    if (!given)
        return std::nullopt;
    // 86400 * 365 is 31536000, the limit spelled out in the message below; the two have to change
    // together.
    const std::optional<int> seconds = positive_number(*given, 86400 * 365);
    if (!seconds)
        return QStringLiteral("--file-timeout needs a whole number of seconds from 1 to 31536000, got '%1'")
            .arg(display_path(*given));
    options.file_timeout = std::chrono::seconds(*seconds);
    return std::nullopt;
}

complaint take_memory_limit(const std::optional<std::string> &given, scan_options &options)
{
    if (!given)
        return std::nullopt;
    // 1 << 24 is 16777216 MiB. The lower limit of 512 needs its own test, since positive_number
    // only enforces a minimum of 1.
    const std::optional<int> mib = positive_number(*given, 1 << 24);
    if (!mib || *mib < 512)
        return QStringLiteral("--memory-limit needs a whole number of mebibytes from 512 to 16777216, got '%1'")
            .arg(display_path(*given));
    // Mebibytes to bytes: 512 becomes 536870912. The value is widened before the shift because
    // 4096 << 20 is already 2^32, too much for a 32-bit int.
    options.memory_limit = std::uint64_t(*mib) << 20;
    return std::nullopt;
}

complaint take_export_dir(const std::optional<std::string> &given, scan_options &options)
{
    // An empty value comes from "--export-dir=" or from an empty argument after the option. An
    // option that was not given passes and leaves the field without a value.
    if (given && given->empty())
        return QStringLiteral("--export-dir needs a folder");
    options.export_dir = given;
    return std::nullopt;
}

complaint take_apply(const std::optional<std::string> &given, scan_options &options)
{
    if (given && given->empty())
        return QStringLiteral("--apply needs a report");
    // Stored even when absent, so that take_no_backup can tell from this field whether --apply was
    // given.
    options.apply_path = given;
    return std::nullopt;
}

// After take_apply.
complaint take_no_backup(const std::optional<std::string> &given, scan_options &options)
{
    if (!given)
        return std::nullopt;
    // Tests the stored option, not the place on the command line, so "--no-backup --apply
    // edited.csv" is accepted as well.
    if (!options.apply_path)
        return QStringLiteral("--no-backup goes with --apply");
    options.keep_backup = false;
    return std::nullopt;
}

complaint take_recursive(const std::optional<std::string> &given, scan_options &options)
{
    options.recursive = given.has_value();
    return std::nullopt;
}

// After take_recursive.
complaint take_cross_mounts(const std::optional<std::string> &given, scan_options &options)
{
    // Without --recursive there are no folders beneath FOLDER to walk, so the flag is refused
    // rather than ignored.
    if (given && !options.recursive)
        return QStringLiteral("--cross-mounts goes with --recursive");
    options.cross_mounts = given.has_value();
    return std::nullopt;
}

complaint take_json(const std::optional<std::string> &given, scan_options &options)
{
    options.json = given.has_value();
    return std::nullopt;
}

// After take_json.
complaint take_no_report(const std::optional<std::string> &given, scan_options &options)
{
    if (given && !options.json)
        return QStringLiteral("--no-report goes with --json");
    // The report is written unless the flag was given; the test above makes sure that a run
    // without a report at least prints JSON.
    options.write_report = !given;
    return std::nullopt;
}

complaint take_cache(const std::optional<std::string> &given, scan_options &options)
{
    if (given && given->empty())
        return QStringLiteral("--cache needs a file");
    options.cache_file = given;
    return std::nullopt;
}

// After take_cache.
complaint take_no_cache(const std::optional<std::string> &given, scan_options &options)
{
    if (!given)
        return std::nullopt;
    // cache_file is set only by an explicit --cache, so the default cache does not count as a
    // conflict.
    if (options.cache_file)
        return QStringLiteral("--cache and --no-cache do not go together");
    options.no_cache = true;
    return std::nullopt;
}

// The kind decides how parse_options reads the argument: `value` takes text after "=" or from the
// next argument, `flag` takes none, and `help` and `version` end the run as soon as they are met.
enum class option_kind { value, flag, help, version };

// One option as typed, dashes included. `take` is nullptr for help and version, which never reach
// the second pass, so it has to be tested before it is called.
struct option_row {
    const char *name;
    const char *short_name; // or nullptr
    option_kind kind;
    complaint (*take)(const std::optional<std::string> &given, scan_options &options);
};

// Every option. Values and flags are checked in this order, after FOLDER:
// the first complaint is the one reported.
const option_row option_table[] = {
    {"--jobs", nullptr, option_kind::value, take_jobs},
    {"--file-timeout", nullptr, option_kind::value, take_file_timeout},
    {"--memory-limit", nullptr, option_kind::value, take_memory_limit},
    {"--export-dir", nullptr, option_kind::value, take_export_dir},
    {"--apply", nullptr, option_kind::value, take_apply},
    {"--no-backup", nullptr, option_kind::flag, take_no_backup},
    {"--recursive", nullptr, option_kind::flag, take_recursive},
    {"--cross-mounts", nullptr, option_kind::flag, take_cross_mounts},
    {"--json", nullptr, option_kind::flag, take_json},
    {"--no-report", nullptr, option_kind::flag, take_no_report},
    {"--cache", nullptr, option_kind::value, take_cache},
    {"--no-cache", nullptr, option_kind::flag, take_no_cache},
    {"--help", "-h", option_kind::help, nullptr},
    {"--version", "-v", option_kind::version, nullptr},
};
// Sizes the array of given values too: slot i there belongs to row i of the table, so a new row
// gets its slot without further changes.
constexpr std::size_t option_count = std::size(option_table);

// The option called `name`; nullptr when there is none.
const option_row *find_option(const std::string &name)
{
    // Names must match in full, so "--job" does not stand for "--jobs". short_name is tested first
    // because a std::string must not be compared with a null pointer.
    const auto row = std::find_if(std::begin(option_table), std::end(option_table), [&name](const option_row &r) {
        return name == r.name || (r.short_name && name == r.short_name);
    });
    // The result points into option_table itself, which lets parse_options work out the row's
    // index by subtraction.
    return row == std::end(option_table) ? nullptr : row;
}

// Wraps a message for standard error with the exit status `failed`, which is 2.
early_exit usage_error(const QString &message)
{
    return {QStringLiteral("clipvane-scan: ") + message
                + QStringLiteral("\nTry 'clipvane-scan --help' for more information."),
            true, failed};
}

// FOLDER, then each value in the table's order.
std::variant<scan_options, early_exit> check_arguments(const std::vector<std::string> &folders,
                                                       const std::optional<std::string> (&given)[option_count])
{
    if (folders.empty())
        return usage_error(QStringLiteral("missing FOLDER"));
    // An empty argument counts as a folder in parse_options, so it can arrive here. This test
    // comes before the count: with two folders of which the first is empty, the empty one is
    // reported.
    if (folders.front().empty())
        return usage_error(QStringLiteral("FOLDER is empty"));
    if (folders.size() > 1)
        return usage_error(QStringLiteral("one FOLDER only, got %1").arg(folders.size()));
    scan_options options;
    options.folder = folders.front();
    // Options that were not given are passed on as well, as an empty optional; functions such as
    // take_recursive rely on that to set their field to false.
    for (std::size_t i = 0; i < option_count; ++i)
        if (option_table[i].take)
            if (const complaint wrong = option_table[i].take(given[i], options))
                return usage_error(*wrong);
    return options;
}

} // namespace

std::variant<scan_options, early_exit> parse_options(int argc, const char *const *argv)
{
    std::optional<std::string> given[option_count];
    std::vector<std::string> folders;
    bool options_done = false;
    // Starts at 1 because argv[0] is the program's name.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A lone "-" and an empty argument are folders here, and the test for empty comes before
        // the look at arg[0]. After "--" everything is a folder, so "-- -clips" names a folder
        // called "-clips".
        if (options_done || arg.empty() || arg[0] != '-' || arg == "-") {
            folders.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        // "--name=value" for an option that takes a value; anything else whole.
        const std::size_t eq = arg.find('=');
        // Without "=", eq is npos and substr gives the whole argument; "--jobs=4" is looked up as
        // "--jobs".
        const option_row *row = find_option(arg.substr(0, eq));
        // A flag with a value, such as "--json=1", is reported as unknown, in full.
        if (!row || (eq != std::string::npos && row->kind != option_kind::value))
            return usage_error(QStringLiteral("unknown option '%1'").arg(display_path(arg)));
        // The distance from the table's start is the slot's index. Assigning to it replaces an
        // earlier value, so with "--jobs 2 --jobs 8" the 8 counts.
        std::optional<std::string> &value = given[std::size_t(row - option_table)];
        switch (row->kind) {
        // Returns at once, so "--help --bogus" shows the help while "--bogus --help" is a usage
        // error.
        case option_kind::help:
            return early_exit{QString::fromUtf8(help_text), false, all_good};
        case option_kind::version:
            return early_exit{QStringLiteral("clipvane-scan " CLIPVANE_VERSION), false, all_good, true};
        case option_kind::flag:
            // An empty string marks the flag as given; the take functions test only whether there
            // is a value.
            value = std::string();
            break;
        case option_kind::value:
            // Only the first "=" separates, so "--export-dir=a=b" gives "a=b". Otherwise the next
            // argument is consumed whatever it looks like: in "--cache --json" the cache file is
            // "--json".
            if (eq != std::string::npos)
                value = arg.substr(eq + 1);
            else if (i + 1 < argc)
                value = std::string(argv[++i]);
            else
                return usage_error(QStringLiteral("%1 needs a value").arg(QLatin1String(row->name)));
            break;
        }
    }
    return check_arguments(folders, given);
}

} // namespace clipvane
