/*
 * Applies a batch of cell edits as one undo step through the getter and setter it is given. The
 * first redo records each changed cell's edit before and after. Undo puts back the former and a
 * later redo the latter, so whatever the callbacks capture must outlive the step.
 */
#include "app/edit_commands.h"

#include <QSet>

#include <utility>

namespace clipvane {

QString step_name(const QString &action, const std::vector<QString> &files)
{
    if (files.size() == 1)
        return QStringLiteral("%1 of %2").arg(action, files.front());
    return QStringLiteral("%1 of %2 files").arg(action).arg(files.size());
}

cell_edits_command::cell_edits_command(QString action, std::vector<cell_change> changes, cell_getter get,
                                       cell_setter set)
    : action_(std::move(action)), asked_(std::move(changes)), get_(std::move(get)), set_(std::move(set))
{
}

void cell_edits_command::redo()
{
    if (!first_) {
        for (const applied &change : done_)
            set_(change.file, change.column, change.after.value_or(QString()));
        return;
    }
    first_ = false;
    std::vector<QString> files;
    QSet<QString> seen;
    for (const cell_change &change : asked_) {
        applied step{change.file, change.column, get_(change.file, change.column), std::nullopt};
        step.after = set_(change.file, change.column, change.text);
        // The setter may turn the asked text into no edit, so its answer is compared, not the
        // text; an unchanged cell is neither recorded nor counted in the step's name.
        if (step.after == step.before)
            continue;
        if (!seen.contains(change.file)) {
            seen.insert(change.file);
            files.push_back(change.file);
        }
        done_.push_back(std::move(step));
    }
    asked_.clear();
    if (done_.empty())
        setObsolete(true);
    else
        setText(step_name(action_, files));
}

void cell_edits_command::undo()
{
    // Backwards: a cell changed twice in one step ends as it began.
    for (auto change = done_.rbegin(); change != done_.rend(); ++change)
        set_(change->file, change->column, change->before.value_or(QString()));
}

} // namespace clipvane
