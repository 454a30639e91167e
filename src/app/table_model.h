#pragma once

#include "engine/metadata_record.h"

#include <QAbstractTableModel>
#include <QItemSelectionModel>
#include <QSortFilterProxyModel>
#include <QString>
#include <QVariant>

#include <array>
#include <functional>
#include <optional>
#include <vector>

namespace clipvane {

inline constexpr int filename_column = 0;
inline constexpr int title_column = 1;
inline constexpr int comment_column = 2;

// True for the Title and Comment columns, the only ones that can be
// edited.
bool is_tag_column(int column);

// The scanned files: one row per record, in listing order, in the nine
// columns. A Title or Comment cell holds the file's own value and may
// hold an edit not yet written: it then shows the edit, bold on pale
// yellow with the tooltip "Edited, not yet written". Its editor opens on
// the edit, else the file's own value (empty for none). Rows sort by the
// values the scan found, never by edits.
class table_model : public QAbstractTableModel {
    Q_OBJECT

public:
    using QAbstractTableModel::QAbstractTableModel;

    // Replaces every row by one per record, in their order, unedited.
    void set_records(const metadata_list &records);

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    // The edit role of a Title or Comment cell sets its edit (see
    // set_edit), then edited() is emitted; nothing else can be set.
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    // The column names; the first click on any heading sorts ascending.
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // The row's file name as the Filename cell shows it.
    const QString &file_name(int row) const;
    bool needs_attention(int row) const;
    // What a cell shows: its edit, else the file's own value; absent for
    // none.
    std::optional<QString> shown_value(int row, int column) const;
    // The edit of a Title or Comment cell; absent for none.
    std::optional<QString> edit(int row, int column) const;
    // Edits a Title or Comment cell: text that is empty or reads as the
    // file's own value (once the library has stored it) is no edit.
    void set_edit(int row, int column, const QString &text);
    // Gives a Title or Comment cell the file's new own value, no edit.
    void set_value(int row, int column, const std::optional<QString> &value);
    // The edited cells.
    int edit_count() const;
    // The rows with an edit, in listing order.
    std::vector<int> edited_rows() const;

    // True when row `a` sorts before row `b` by `column`: by the column's
    // sort_key, equal keys in listing order; so only a row compares equal
    // to itself, and descending is the exact reverse.
    bool row_less(int column, int a, int b) const;

signals:
    // A cell was edited through setData (the view's editor).
    void edited();

private:
    struct row {
        std::array<std::optional<QString>, column_count> cells; // Title, Comment: the file's own
        std::array<QVariant, column_count> keys;
        std::array<std::optional<QString>, 2> edits; // Title, Comment
        bool attention = false;
    };

    std::optional<QString> &edit_of(int row, int column);
    const std::vector<int> &ranks(int column) const;

    std::vector<row> rows_;
    int edit_count_ = 0;
    // Per column, each row's place in ascending order; found when the
    // column is first sorted by, kept until the rows are replaced.
    mutable std::array<std::vector<int>, column_count> ranks_;
};

// The table as the view shows it: in listing order or sorted by a
// column (table_model::row_less), and, with the attention filter on,
// only the rows that need attention.
class table_order : public QSortFilterProxyModel {
public:
    table_order(table_model *rows, QObject *parent);

    // Shows only the rows that need attention, or every row. In
    // `selection` (the view's), the rows still shown stay selected, and
    // rows hidden keep their selection until they are shown again.
    void set_only_attention(bool only, QItemSelectionModel &selection);
    // Shows only the rows whose file name, title or comment (as shown)
    // holds `text`, case-insensitively; every row for empty text. The
    // selection is kept as set_only_attention keeps it.
    void set_text_filter(const QString &text, QItemSelectionModel &selection);
    // Puts `source_rows` in the order the view shows them, rows hidden by
    // the filter included.
    void sort_as_shown(std::vector<int> &source_rows) const;

protected:
    bool lessThan(const QModelIndex &left, const QModelIndex &right) const override;
    bool filterAcceptsRow(int source_row, const QModelIndex &source_parent) const override;

private:
    void refilter(QItemSelectionModel &selection, const std::function<void()> &change);
    std::vector<bool> selected_rows(const QItemSelectionModel &selection) const;
    void select_rows(QItemSelectionModel &selection, const std::vector<bool> &selected) const;

    table_model *rows_;
    bool only_attention_ = false;
    QString find_text_;
    std::vector<bool> hidden_selected_; // by source row; empty after a reset
};

} // namespace clipvane
