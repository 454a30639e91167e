// Reads every video of the given folders twice, with the library's default
// parsing options and with the options the program uses, and prints any
// value that differs and the time each took.
//   options_check READER FOLDER...
#include "engine/media_scan.h"

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <map>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: options_check READER FOLDER...\n");
        return 2;
    }
    using clock = std::chrono::steady_clock;
    const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    clipvane::scan_settings fast;
    // The program and the single job are set before the copy below, so both runs share them and
    // differ in library_defaults alone.
    fast.reader_program = argv[1];
    fast.jobs = 1;
    clipvane::scan_settings defaults = fast;
    defaults.library_defaults = true;
    int differences = 0;
    std::size_t files = 0;
    for (int f = 2; f < argc; ++f) {
        const std::string folder = argv[f];
        const auto t0 = clock::now();
        const clipvane::scan_result by_defaults = clipvane::scan_folder(folder, defaults);
        const auto t1 = clock::now();
        const clipvane::scan_result by_fast = clipvane::scan_folder(folder, fast);
        const auto t2 = clock::now();
        // The map points into by_fast.records, which is const and outlives it within this round of
        // the loop. If two records share a filename, the later one stays.
        std::map<QString, const clipvane::metadata_record *> fast_rows;
        for (const auto &r : by_fast.records)
            fast_rows[r.filename] = &r;
        // Unequal counts add one difference however large the gap, because a row with no partner
        // of the same name is passed over in the loop below.
        if (by_defaults.records.size() != by_fast.records.size()) {
            std::printf("%s: %zu files read with the defaults, %zu with the fast options\n",
                        folder.c_str(), by_defaults.records.size(), by_fast.records.size());
            ++differences;
        }
        for (const auto &row : by_defaults.records) {
            const auto found = fast_rows.find(row.filename);
            if (found == fast_rows.end())
                continue;
            const auto a = clipvane::record_cells(row);
            const auto b = clipvane::record_cells(*found->second);
            // a, b and columns share one index. The cells are optional, so an absent value and an
            // empty string count as different; "(absent)" makes that visible in the output.
            for (std::size_t c = 0; c < a.size(); ++c) {
                if (a[c] != b[c]) {
                    ++differences;
                    std::printf("%s/%s %s: defaults '%s', fast '%s'\n", folder.c_str(),
                                qPrintable(row.filename), qPrintable(clipvane::columns[c]),
                                qPrintable(a[c].value_or(QStringLiteral("(absent)"))),
                                qPrintable(b[c].value_or(QStringLiteral("(absent)"))));
                }
            }
        }
        files += by_defaults.video_files;
        // The last figure is the speed-up: 300 ms with the defaults against 100 ms prints 3.0x. A
        // fast time of zero prints 0.0x and avoids the division.
        std::printf("%-32s %5zu files  defaults %9.1f ms  fast %9.1f ms  (%.1fx)\n", folder.c_str(),
                    by_defaults.video_files, ms(t1 - t0), ms(t2 - t1),
                    ms(t2 - t1) > 0 ? ms(t1 - t0) / ms(t2 - t1) : 0.0);
    }
    std::printf("%zu files, %d differences\n", files, differences);
    // The exit status is 0 when all compared values agree, 1 on any difference and 2 for wrong
    // usage.
    return differences == 0 ? 0 : 1;
}
