// Writes a title and a comment into every video file of a folder, one at
// a time as the window does, and prints how long each write took and how
// much extra disk space the folder's file system used at the peak. With
// backups kept, it then runs the media check alone on each backup and
// written file, to show what proving the copy costs of the write.
//   write_bench READER WRITER CHECK FOLDER [--no-backup]
// It changes the files: run it on copies.

#include "base/video_names.h"
#include "fix/write_back.h"

#include <QProcess>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <string>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Covers the whole file system that holds the folder, so writing by other programs during a run
// shows up too. Blocks are counted in units of f_frsize: 1000 blocks with 400 free at 4096 bytes
// give 600 * 4096 = 2457600. A failed call gives 0.
std::uint64_t used_bytes(const std::string &folder)
{
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0)
        return 0;
    return std::uint64_t(info.f_blocks - info.f_bfree) * info.f_frsize;
}

// "12.3 MB" or, below 10 MB, "240 KB".
std::string amount(std::uint64_t bytes)
{
    char text[32];
    // The limit is 10485760 bytes: one byte less prints "10240 KB", the limit itself "10.0 MB".
    if (bytes < 10u * 1024 * 1024)
        std::snprintf(text, sizeof text, "%.0f KB", double(bytes) / 1024.0);
    else
        std::snprintf(text, sizeof text, "%.1f MB", double(bytes) / (1024.0 * 1024.0));
    return text;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: write_bench READER WRITER CHECK FOLDER [--no-backup]\n");
        return 2;
    }
    clipvane::write_settings settings;
    settings.reader_program = argv[1];
    settings.writer_program = argv[2];
    settings.check_program = argv[3];
    // The launcher that runs mkvtoolnix, beside the writer as built.
    const std::string writer = argv[2];
    // Keeps everything up to the last slash: "out/writer" gives "out/clipvane-launch". Without a
    // slash rfind returns npos, and adding 1 wraps to 0, so the prefix is empty and the bare name
    // remains.
    settings.launch_program = writer.substr(0, writer.rfind('/') + 1) + "clipvane-launch";
    settings.timeout = std::chrono::minutes(30);
    const std::string folder = argv[4];
    // Only the fifth argument is looked at, and anything but the exact option keeps the backups.
    settings.keep_backup = !(argc > 5 && std::string(argv[5]) == "--no-backup");

    std::vector<std::string> names;
    // A folder that cannot be opened leaves the list empty, and the run then ends with "no file
    // written".
    if (DIR *dir = ::opendir(folder.c_str())) {
        while (const dirent *entry = ::readdir(dir))
            if (clipvane::is_video_name(entry->d_name))
                names.emplace_back(entry->d_name);
        ::closedir(dir);
    }
    // readdir gives no fixed order; sorting makes the order of writes, and the number put in each
    // title, the same from run to run.
    std::sort(names.begin(), names.end());

    struct timing {
        std::string name;
        double ms;
        double check_ms; // the media check alone; 0 when not run
        std::uint64_t peak_extra;
        std::uint64_t kept_extra;
    };
    std::vector<timing> timings;
    int failed = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string path = folder + '/' + names[i];
        // The file is identified before its write, as write_tags takes the result. A file that
        // cannot be identified counts as failed and is left alone.
        const auto scanned = clipvane::identify(path);
        if (!scanned) {
            ++failed;
            continue;
        }
        clipvane::tag_values values;
        values.title = QStringLiteral("Benchmark title %1").arg(i);
        values.comment = QStringLiteral("Written by the benchmark");

        // The file system's use, sampled while the write runs.
        const std::uint64_t before = used_bytes(folder);
        // Both values are shared with the sampler thread, which holds them by reference; hence the
        // atomics, and the join before any path leaves this round of the loop.
        std::atomic<bool> done{false};
        std::atomic<std::uint64_t> peak{before};
        std::thread sampler([&] {
            while (!done) {
                const std::uint64_t now = used_bytes(folder);
                // Only the sampler stores to peak once it runs, so a plain compare and store loses
                // no update.
                if (now > peak)
                    peak = now;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        const auto start = std::chrono::steady_clock::now();
        const clipvane::write_result result = clipvane::write_tags(path, values, *scanned, settings);
        const auto end = std::chrono::steady_clock::now();
        // The flag must be set before the join, or the sampler would never leave its loop. Neither
        // step falls inside the measured time.
        done = true;
        sampler.join();
        const std::uint64_t after = used_bytes(folder);
        if (!result.written) {
            std::fprintf(stderr, "not written %s: %s\n", path.c_str(), result.reason.toUtf8().constData());
            ++failed;
            continue;
        }
        double check_ms = 0;
        if (!result.backup_path.empty()) {
            QProcess check;
            const auto check_start = std::chrono::steady_clock::now();
            // The check gets this process's id and the two paths as separate arguments, with no
            // shell between, so spaces in a path need no quoting.
            check.start(QString::fromLocal8Bit(settings.check_program.c_str()),
                        {QStringLiteral("--parent"), QString::number(::getpid()), QStringLiteral("--compare"),
                         QString::fromLocal8Bit(result.backup_path.c_str()),
                         QString::fromLocal8Bit(path.c_str())});
            check.waitForFinished(-1);
            check_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - check_start).count();
            if (check.exitCode() != 0)
                std::fprintf(stderr, "the check failed on %s: %s\n", path.c_str(), check.readAllStandardError().constData());
        }
        // The use after the write is taken into the peak because the last sample may have missed
        // it. With 100 before, a sampled peak of 180 and 150 after, the extra is 80 at the peak
        // and 50 kept. The comparison guards the unsigned subtraction when space was freed
        // meanwhile.
        timings.push_back({names[i], std::chrono::duration<double, std::milli>(end - start).count(), check_ms,
                           std::max(peak.load(), after) - before, after > before ? after - before : 0});
    }
    // The median and maximum below index into the lists, so they need at least one entry.
    if (timings.empty()) {
        std::fprintf(stderr, "no file written\n");
        return 1;
    }
    std::vector<double> ms, check_ms;
    std::uint64_t peak = 0, kept = 0;
    for (const timing &t : timings) {
        ms.push_back(t.ms);
        check_ms.push_back(t.check_ms);
        // Each peak is measured from the start of its own write, so the largest one counts, while
        // the space kept adds up over the files.
        peak = std::max(peak, t.peak_extra);
        kept += t.kept_extra;
    }
    std::sort(ms.begin(), ms.end());
    std::sort(check_ms.begin(), check_ms.end());
    double total = 0, check_total = 0;
    for (double m : ms)
        total += m;
    for (double m : check_ms)
        check_total += m;
    // With an even number of files the median is the upper of the two middle values: of four
    // sorted times, index 2, the third.
    std::printf("%zu files written%s, %d not: median %.0f ms, max %.0f ms, total %.1f s; "
                "peak extra disk %s; kept after all writes %s\n",
                timings.size(), settings.keep_backup ? " (backups kept)" : " (no backups)", failed,
                ms[ms.size() / 2], ms.back(), total / 1000.0, amount(peak).c_str(), amount(kept).c_str());
    // The sum stays 0 when no check ran, as without backups, and the line is left out.
    if (check_total > 0)
        std::printf("    media check alone: median %.0f ms, max %.0f ms, %.0f %% of the write's total time\n",
                    check_ms[check_ms.size() / 2], check_ms.back(), 100.0 * check_total / total);
    // timings itself was not sorted, only the copied figures, so short runs are listed in name
    // order.
    if (timings.size() <= 4)
        for (const timing &t : timings)
            std::printf("    %s: %.0f ms (media check %.0f ms), peak extra disk %s\n", t.name.c_str(), t.ms,
                        t.check_ms, amount(t.peak_extra).c_str());
    return failed == 0 ? 0 : 1;
}
