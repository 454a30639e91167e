// Times the window's table at archive size: the processor time sorting by
// each kind of column and turning the attention filter on and off take in
// the real window (model, sort proxy and view), with N rows of made-up
// records. Prints figures; asserts nothing.
//   table_bench [ROWS...]     (default: 20000 100000)
#include "app/desktop.h"
#include "app/main_window.h"
#include "app/table_model.h"

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QTreeView>

#include <cstdio>
#include <ctime>
#include <random>

using namespace clipvane;

namespace {

double cpu_seconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Records like a camera card's: numbered clip names in a shuffled listing,
// a third without a title, some without a comment, varied durations and
// sizes.
metadata_list made_up_records(int count)
{
    std::mt19937 random(20261216);
    metadata_list records;
    records.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i) {
        const int n = int(random() % 1000000);
        const auto title = random() % 3 == 0 ? std::nullopt : std::optional<QString>(QStringLiteral("Take %1").arg(n % 500));
        const auto comment = random() % 5 == 0 ? std::nullopt : std::optional<QString>(QStringLiteral("Scene %1").arg(n % 70));
        records.push_back(make_record(QStringLiteral("C%1_clip.MP4").arg(n, 7, 10, QLatin1Char('0')), title, comment,
                                      std::int64_t(random() % 7200000), std::int64_t(random() % 4000000000LL),
                                      QStringLiteral("MPEG-4")));
    }
    return records;
}

// The process's resident memory now and at its peak, in MB (Linux).
std::pair<long, long> resident_mb()
{
    long now = 0;
    long peak = 0;
    if (FILE *status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, status)) {
            std::sscanf(line, "VmRSS: %ld", &now);
            std::sscanf(line, "VmHWM: %ld", &peak);
        }
        std::fclose(status);
    }
    return {now / 1024, peak / 1024};
}

// Runs `step`, then lets the window lay itself out and paint; returns the
// processor seconds both took.
template <typename Step> double timed(QWidget &window, Step step)
{
    QApplication::processEvents();
    const double start = cpu_seconds();
    step();
    window.repaint();
    QApplication::processEvents();
    return cpu_seconds() - start;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i)
        sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty())
        sizes = {20000, 100000};

    desktop_services desktop;
    scan_settings settings;
    auto *window = new main_window(desktop, settings);
    window->show();
    auto *view = window->findChild<QTreeView *>(QStringLiteral("tree"));
    auto *filter = window->findChild<QAction *>(QStringLiteral("attention_filter"));
    auto *order = static_cast<table_order *>(view->model());
    auto *rows = static_cast<table_model *>(order->sourceModel());

    std::printf("%8s %10s %10s %10s %10s %10s %10s %10s %10s %10s\n", "rows", "fill", "name", "name again",
                "duration", "notes", "filter on", "filter off", "find", "find off");
    for (int count : sizes) {
        metadata_list records = made_up_records(count);
        const long records_mb = resident_mb().first;
        view->header()->setSortIndicator(-1, Qt::AscendingOrder);
        // The window, too, lets go of a scan's records once they are in
        // the table.
        const double fill = timed(*window, [&] {
            rows->set_records(std::move(records));
        });
        const double by_name = timed(*window, [&] { view->sortByColumn(filename_column, Qt::AscendingOrder); });
        const double by_name_again = timed(*window, [&] { view->sortByColumn(filename_column, Qt::DescendingOrder); });
        const double by_duration = timed(*window, [&] { view->sortByColumn(3, Qt::AscendingOrder); });
        const double by_notes = timed(*window, [&] { view->sortByColumn(8, Qt::AscendingOrder); });
        view->selectAll();
        const double filter_on = timed(*window, [&] { filter->setChecked(true); });
        const double filter_off = timed(*window, [&] { filter->setChecked(false); });
        // What Find does as a text is typed: a few letters, then none.
        const double find = timed(*window, [&] { order->set_text_filter(QStringLiteral("take 4"), *view->selectionModel()); });
        const double find_off = timed(*window, [&] { order->set_text_filter(QString(), *view->selectionModel()); });
        const auto [now_mb, peak_mb] = resident_mb();
        std::printf("%8d %9.3fs %9.3fs %9.3fs %9.3fs %9.3fs %9.3fs %9.3fs %9.3fs %9.3fs   records made: %ld MB, "
                    "after: %ld MB, peak: %ld MB\n",
                    count, fill, by_name, by_name_again, by_duration, by_notes, filter_on, filter_off, find, find_off,
                    records_mb, now_mb, peak_mb);
    }
    std::printf("Processor seconds per step, the window laid out and painted after each; all rows selected\n"
                "before the filter is turned on (the hardest case). Resident memory of the process (MB)\n"
                "once the records are made, after the last step and at its peak so far.\n");
    delete window;
    return 0;
}
