// Reads every video of the given folders twice, with the library's default
// parsing options and with the options the program uses, and prints any
// value that differs and the time each took.
//   options_check FOLDER...
#include "media/media_scan.h"

#include <QCoreApplication>

#include <chrono>
#include <filesystem>
#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList folders = QCoreApplication::arguments().mid(1);
    if (folders.isEmpty()) {
        std::fprintf(stderr, "usage: options_check FOLDER...\n");
        return 2;
    }
    using clock = std::chrono::steady_clock;
    const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    int differences = 0;
    std::size_t files = 0;
    for (const QString &folder : folders) {
        double defaults_ms = 0, fast_ms = 0;
        std::size_t in_folder = 0;
        for (const auto &entry : std::filesystem::directory_iterator(folder.toStdString())) {
            const QString path = QString::fromStdString(entry.path().string());
            if (!clipvane::is_video_name(QString::fromStdString(entry.path().filename().string())))
                continue;
            // Alternate, file by file, so that neither reading warms the
            // cache for the other one more than the other way round.
            const auto t0 = clock::now();
            const auto defaults = clipvane::extract_metadata(path, clipvane::parse_options::library_defaults);
            const auto t1 = clock::now();
            const auto fast = clipvane::extract_metadata(path, clipvane::parse_options::fast);
            const auto t2 = clock::now();
            defaults_ms += ms(t1 - t0);
            fast_ms += ms(t2 - t1);
            ++in_folder;
            if (defaults.has_value() != fast.has_value()) {
                std::printf("%s: read by one and not the other\n", qPrintable(path));
                ++differences;
                continue;
            }
            if (!defaults)
                continue;
            const auto a = clipvane::record_cells(*defaults);
            const auto b = clipvane::record_cells(*fast);
            for (std::size_t c = 0; c < a.size(); ++c) {
                if (a[c] != b[c]) {
                    ++differences;
                    std::printf("%s %s: defaults '%s', fast '%s'\n", qPrintable(path),
                                qPrintable(clipvane::columns[c]),
                                qPrintable(a[c].value_or(QStringLiteral("(absent)"))),
                                qPrintable(b[c].value_or(QStringLiteral("(absent)"))));
                }
            }
        }
        files += in_folder;
        std::printf("%-32s %5zu files  defaults %9.1f ms  fast %9.1f ms  (%.1fx)\n", qPrintable(folder),
                    in_folder, defaults_ms, fast_ms, fast_ms > 0 ? defaults_ms / fast_ms : 0.0);
    }
    std::printf("%zu files, %d differences\n", files, differences);
    return differences == 0 ? 0 : 1;
}
