#pragma once

// The table's edits as undo steps: one step per user action, naming its
// cells by file name, never by row.

#include <QString>
#include <QUndoCommand>

#include <functional>
#include <optional>
#include <vector>

namespace clipvane {

// One Title or Comment cell to change: its row named by the file's name
// as the table shows it (a file in a subfolder by its path beneath the
// scanned folder), never by its place, which sorting moves.
struct cell_change {
    QString file;
    int column = 0;
    QString text; // the new edit; empty for none
};

// Sets a cell's edit to `text` (empty: no edit) and returns the edit the
// cell then holds (the table's rule: text that reads as the file's own
// value is no edit); std::nullopt also when no row has that name.
using cell_setter = std::function<std::optional<QString>(const QString &file, int column, const QString &text)>;
// Reads a cell's edit.
using cell_getter = std::function<std::optional<QString>(const QString &file, int column)>;

// A change to the table's edits that can be undone, as one step: the
// first redo (QUndoStack::push runs it) applies every change and keeps
// only those that changed a cell; with none left the step is obsolete and
// the stack drops it. Its text names it: `action` and the files, "Title
// of clip.mp4", "Title of 3 files".
class cell_edits_command : public QUndoCommand {
public:
    cell_edits_command(QString action, std::vector<cell_change> changes, cell_getter get, cell_setter set);

    void redo() override;
    void undo() override;

private:
    struct applied {
        QString file;
        int column;
        std::optional<QString> before, after;
    };

    QString action_;
    std::vector<cell_change> asked_;
    std::vector<applied> done_;
    cell_getter get_;
    cell_setter set_;
    bool first_ = true;
};

// The name of a step that changed `files` (distinct names, at least one):
// "<action> of <name>" for one, "<action> of N files" for more.
QString step_name(const QString &action, const std::vector<QString> &files);

} // namespace clipvane
