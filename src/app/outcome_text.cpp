#include "app/outcome_text.h"

#include "base/system_text.h"

#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <iterator>

namespace clipvane {

namespace {

// Files with their reasons as "name: reason" lines: the first ten and a
// count of the rest for a box's text, and every one for its details.
struct listed_lines {
    QString shown;
    QString all;
};

listed_lines list_lines(const QStringList &lines)
{
    constexpr qsizetype shown_at_most = 10;
    QStringList shown = lines.mid(0, shown_at_most);
    if (lines.size() > shown_at_most)
        shown << QStringLiteral("and %1 more").arg(lines.size() - shown_at_most);
    return {shown.join(QLatin1Char('\n')), lines.join(QLatin1Char('\n'))};
}

// Each file or folder by its name in the scanned folder: its path beneath
// it in a scan of a tree, its own name otherwise.
listed_lines list_skipped(const scan_result &scan)
{
    QStringList lines;
    const std::string beneath = join_path(scan.folder, std::string());
    for (const skipped_file &file : scan.skipped) {
        const QString name = !scan.folder.empty() && file.path.size() > beneath.size()
                && file.path.compare(0, beneath.size(), beneath) == 0
            ? display_path(file.path.substr(beneath.size()))
            : QFileInfo(display_path(file.path)).fileName();
        lines << escaped(name) + QStringLiteral(": ") + escaped(file.reason);
    }
    return list_lines(lines);
}

// What came of a job's writes: how many were written and the files that
// were not, with their reasons.
struct write_summary {
    std::size_t written = 0;
    listed_lines failed;
    QString text;
};

write_summary summarize(const job_writes &writes)
{
    write_summary summary;
    QStringList failed;
    for (const write_attempt &attempt : writes.tried) {
        if (attempt.written)
            ++summary.written;
        else
            failed << escaped(attempt.name) + QStringLiteral(": ") + escaped(attempt.reason);
    }
    summary.failed = list_lines(failed);
    summary.text = failed.isEmpty()
        ? QStringLiteral("Wrote the changes to %1.").arg(files_text(summary.written))
        : QStringLiteral("Wrote the changes to %1 of %2. Not written:\n")
                  .arg(summary.written)
                  .arg(files_text(writes.asked))
              + summary.failed.shown;
    // A killed write's copy removed, or a name found free beside one, is
    // told before anything else.
    if (!writes.swept.empty()) {
        QStringList swept;
        for (const QString &line : writes.swept)
            swept << escaped(line);
        summary.text = swept.join(QLatin1Char('\n')) + QStringLiteral("\n\n") + summary.text;
    }
    return summary;
}

// The box about the writes alone, shown before the scan's own (if any):
// none when nothing was written or tried.
std::optional<outcome_box> writes_box(const job_writes &writes, const write_summary &summary)
{
    if (!summary.failed.all.isEmpty())
        return outcome_box{box_kind::warning,
                           {QStringLiteral("Some Changes Not Written"), summary.text, summary.failed.all}};
    // A job that failed before its first write has nothing to say here,
    // unless it cleared up after a killed write.
    if (!writes.tried.empty() || !writes.swept.empty())
        return outcome_box{writes.swept.empty() ? box_kind::information : box_kind::warning,
                           {QStringLiteral("Changes Written"), summary.text}};
    return std::nullopt;
}

// The box naming the new report and the files left out of it; after
// writes, one box for both.
outcome_box report_box(const scan_result &scan, const job_writes &writes, const write_summary &summary,
                       const QString &report)
{
    const listed_lines skipped = list_skipped(scan);
    QString text = QStringLiteral("CSV saved as:\n") + escaped(report);
    if (!scan.skipped.empty()) {
        text += scan.skipped.size() == 1
            ? QStringLiteral("\n\n1 video file could not be read and is not in the report:\n")
            : QStringLiteral("\n\n%1 video files could not be read and are not in the report:\n")
                  .arg(scan.skipped.size());
        text += skipped.shown;
    }
    if (writes.asked == 0)
        return {box_kind::information, {QStringLiteral("Export Complete"), text, skipped.all}};
    QStringList details;
    for (const QString &part : {summary.failed.all, skipped.all})
        if (!part.isEmpty())
            details << part;
    const bool all_written = summary.failed.all.isEmpty();
    return {all_written && writes.swept.empty() ? box_kind::information : box_kind::warning,
            {all_written ? QStringLiteral("Changes Written") : QStringLiteral("Some Changes Not Written"),
             summary.text + QStringLiteral("\n\n") + text, details.join(QStringLiteral("\n\n"))}};
}

// The box for a scan that gave no rows.
outcome_box no_rows_box(const scan_result &scan)
{
    const listed_lines skipped = list_skipped(scan);
    if (scan.video_files == 0 && scan.skipped.empty())
        return {box_kind::information, {QStringLiteral("Scan Complete"), QStringLiteral("No video files found.")}};
    if (scan.video_files == 0) // folders beneath that could not be listed
        return {box_kind::warning,
                {QStringLiteral("Scan Complete"),
                 QStringLiteral("No video files found in the folders that could be listed:\n") + skipped.shown,
                 skipped.all}};
    return {box_kind::warning,
            {QStringLiteral("Scan Complete"),
             (scan.video_files == 1 ? QStringLiteral("The video file could not be read:\n")
                                    : QStringLiteral("None of the %1 video files could be read:\n")
                                          .arg(scan.video_files))
                 + skipped.shown,
             skipped.all}};
}

} // namespace

QString files_text(std::size_t count)
{
    return count == 1 ? QStringLiteral("1 file") : QStringLiteral("%1 files").arg(count);
}

QString status_text(const scan_result &result)
{
    const auto attention = std::count_if(result.records.cbegin(), result.records.cend(), needs_attention);
    QString text = files_text(result.records.size())
        + (attention == 1 ? QStringLiteral(" \u00b7 1 needs attention")
                          : QStringLiteral(" \u00b7 %1 need attention").arg(attention));
    if (!result.skipped.empty())
        text += QStringLiteral(" \u00b7 %1 skipped").arg(result.skipped.size());
    return text;
}

job_outcome outcome_of(const scan_result &scan, const job_writes &writes, const std::optional<QString> &failure,
                       const std::optional<QString> &report)
{
    const write_summary summary = writes.asked > 0 ? summarize(writes) : write_summary{};
    job_outcome outcome;
    const auto add_writes_box = [&] {
        if (std::optional<outcome_box> box = writes_box(writes, summary))
            outcome.boxes.push_back(std::move(*box));
    };
    if (scan.cancelled) {
        // The table stays; only writes that failed have a box.
        outcome.status = writes.asked > 0
            ? QStringLiteral("Cancelled \u00b7 %1 written").arg(files_text(summary.written))
            : QStringLiteral("Scan cancelled");
        if (!summary.failed.all.isEmpty())
            add_writes_box();
        return outcome;
    }
    const auto failure_box = [&] {
        return outcome_box{box_kind::error, {QStringLiteral("Scan Failed"), escaped(*failure)}};
    };
    if (scan.records.empty()) {
        add_writes_box();
        outcome.boxes.push_back(failure ? failure_box() : no_rows_box(scan));
        return outcome;
    }
    outcome.refill = true;
    outcome.status = status_text(scan);
    if (failure) {
        add_writes_box();
        outcome.boxes.push_back(failure_box());
        return outcome;
    }
    outcome.boxes.push_back(report_box(scan, writes, summary, report.value_or(QString())));
    return outcome;
}

} // namespace clipvane
