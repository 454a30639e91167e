#pragma once

// The results table's rows, compact for a million files, with their
// edits, refusals and sort order by column (table_model), and the view's
// sorted and filtered order of them (table_order).

#include "engine/metadata_record.h"

#include <QAbstractProxyModel>
#include <QAbstractTableModel>
#include <QColor>
#include <QPalette>
#include <QHash>
#include <QItemSelectionModel>
#include <QString>
#include <QStringView>
#include <QVariant>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <unordered_map>
#include <vector>

namespace clipvane {

// True for the Title and Comment columns, the only ones that can be
// edited.
bool is_tag_column(int column);

// The background and text colours of an edited cell under `palette`: an
// amber tint, pale on a light base and deep on a dark one, under the
// palette's text colour, or black or white where that would be hard to
// read (a contrast ratio under 4.5).
std::pair<QColor, QColor> edited_colours(const QPalette &palette);

// How the table keeps and sorts a column: the file's own texts as they
// are (sorted in natural order); a number, and the text made from it when
// shown, both sorted by the number; one of a few values kept once each
// (formats in natural order; notes by need). A column of no other kind is
// kept as its cell's text (record_cells) and sorted as text.
enum class column_kind { text, duration_ms, duration_hms, file_size, file_size_gb, format, notes };

constexpr column_kind kind_of(column_id column)
{
    switch (column) {
    case duration_ms_column:
        return column_kind::duration_ms;
    case duration_hms_column:
        return column_kind::duration_hms;
    case file_size_column:
        return column_kind::file_size;
    case file_size_gb_column:
        return column_kind::file_size_gb;
    case format_column:
        return column_kind::format;
    case notes_column:
        return column_kind::notes;
    default:
        return column_kind::text;
    }
}

// The scanned files: one row per record, in listing order, in the
// columns of `columns`. A Title or Comment cell holds the file's own value and may
// hold an edit not yet written: it then shows the edit, bold in
// edited_colours(), with the tooltip "Edited, not yet written". Its editor opens on the edit, else the file's own value
// (empty for none). Rows sort by the values the scan found, never by
// edits.
//
// Kept small for archives of a million files: the texts of every row lie
// side by side in blocks, the derived columns are made when shown, and
// the few edits are kept apart from the rows.
class table_model : public QAbstractTableModel {
    Q_OBJECT

public:
    using QAbstractTableModel::QAbstractTableModel;

    // Replaces every row by one per record, in their order, unedited; a
    // record with facts that make its file unwritable gets their reason
    // as its refusal (unwritable_reason). Each record is let go of as
    // soon as its row is made: at a million files the records take four
    // times the rows' memory.
    void set_records(metadata_list records);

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
    QString file_name(int row) const;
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
    // Why the row's file cannot be written, for its tooltip and for the
    // status bar when an edit is refused; empty when it can. Its Title
    // and Comment cells cannot be edited.
    QString refusal(int row) const;
    void set_refusal(int row, const QString &reason);

    // True when the row's file name, title or comment as shown (an edit
    // where there is one) holds `text`, ignoring case.
    bool row_contains(int row, QStringView text) const;

    // Each row's place when sorted ascending by `column`: by the column's
    // value (absent first, numbers by value, texts in natural order, the
    // Notes by need: missing both, missing title, missing comment, all
    // good), equal values in listing order; so only a row compares equal
    // to itself, and descending is the exact reverse. Found when the
    // column is first sorted by, kept until the rows are replaced.
    const std::vector<int> &ranks(int column) const;
    // True when row `a` sorts before row `b` by `column` (ranks).
    bool row_less(int column, int a, int b) const;

signals:
    // A cell was edited through setData (the view's editor).
    void edited();

private:
    // A text in the blocks, which it never runs over the end of; one
    // longer than a block is kept whole in long_texts_, `offset` its
    // place there. `absent` as its length for none.
    static constexpr std::uint32_t absent = 0xffffffff;
    // Small enough to be made from memory the records just let go of.
    static constexpr std::uint32_t block_units = 8192;
    struct text_span {
        std::uint32_t offset = 0;
        std::uint32_t length = absent;
    };
    // Each text column's place in a row's texts (-1 for other columns),
    // and how many there are.
    static constexpr std::array<int, column_count> text_places = [] {
        std::array<int, column_count> places{};
        int next = 0;
        for (std::size_t column = 0; column < column_count; ++column)
            places[column] = kind_of(column_id(column)) == column_kind::text ? next++ : -1;
        return places;
    }();
    static constexpr std::size_t text_count = [] {
        std::size_t count = 0;
        for (const int place : text_places)
            count += place >= 0;
        return count;
    }();
    struct row {
        std::array<text_span, text_count> texts; // the text columns', the file's own
        std::int64_t duration_ms = 0;
        std::int64_t file_size = 0;
        std::uint16_t format = 0; // in formats_
        std::uint16_t notes = 0;  // in notes_
        bool has_duration = false;
        bool has_size = false;
    };
    using edits = std::array<std::optional<QString>, 2>; // Title, Comment

    const text_span &span(const row &r, int column) const { return r.texts[std::size_t(text_places[std::size_t(column)])]; }
    std::optional<QString> text(const row &r, int column) const;
    QStringView view(text_span span) const;
    text_span store(const std::optional<QString> &text);
    std::uint16_t intern(std::vector<std::optional<QString>> &values, QHash<QString, std::uint16_t> &index,
                         const std::optional<QString> &value);
    std::optional<QString> cell(int row, int column) const;
    const std::optional<QString> *edit_ptr(int row, int column) const;

    std::vector<row> rows_;
    std::vector<std::unique_ptr<char16_t[]>> blocks_;
    std::uint32_t used_ = 0; // units used in the last block
    std::vector<QString> long_texts_;
    // The few different formats and notes, each kept once.
    std::vector<std::optional<QString>> formats_;
    std::vector<std::optional<QString>> notes_;
    QHash<QString, std::uint16_t> format_index_;
    QHash<QString, std::uint16_t> notes_index_;
    std::unordered_map<int, edits> edits_; // by row
    std::unordered_map<int, QString> refusals_; // by row
    int edit_count_ = 0;
    mutable std::array<std::vector<int>, column_count> ranks_;
    // Keeps `place` as the ranks of every column of kind `a` or `b`;
    // those of `column`.
    const std::vector<int> &keep_ranks(int column, column_kind a, column_kind b, std::vector<int> place) const;
};

// The table as the view shows it: in listing order or sorted by a column
// (table_model::ranks), and only the rows that pass the filters: the
// attention filter and the text to find. Sorting and filtering go over
// the rows once each: the view is told of a new layout, not of every
// row that moves.
class table_order : public QAbstractProxyModel {
    Q_OBJECT

public:
    table_order(table_model *rows, QObject *parent);

    QModelIndex index(int row, int column, const QModelIndex &parent = {}) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    QModelIndex sibling(int row, int column, const QModelIndex &index) const override;
    bool hasChildren(const QModelIndex &parent = {}) const override;
    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QModelIndex mapToSource(const QModelIndex &proxy) const override;
    QModelIndex mapFromSource(const QModelIndex &source) const override;
    QItemSelection mapSelectionToSource(const QItemSelection &selection) const override;
    QItemSelection mapSelectionFromSource(const QItemSelection &selection) const override;
    // Sorts by `column` (-1: listing order).
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;
    int sortColumn() const;
    Qt::SortOrder sortOrder() const;

    // Shows only the rows that need attention, or every row. In
    // `selection` (the view's), the rows still shown stay selected, and
    // rows hidden keep their selection until they are shown again.
    void set_only_attention(bool only, QItemSelectionModel &selection);
    bool only_attention() const;
    // Shows only the rows whose file name, title or comment holds `text`
    // (ignoring case); every row for empty text. The selection is kept
    // as by set_only_attention.
    void set_text_filter(const QString &text, QItemSelectionModel &selection);
    const QString &text_filter() const;
    // The source row shown at `shown_row`.
    int source_row(int shown_row) const;
    // The row where `source_row` is shown; -1 when it is hidden.
    int shown_row(int source_row) const;
    // Puts `source_rows` in the order the view shows them, rows hidden by
    // the filter included.
    void sort_as_shown(std::vector<int> &source_rows) const;
    // Adds to `selection` the rows shown whose source row is `selected`.
    void select_source_rows(QItemSelectionModel &selection, const std::vector<bool> &selected) const;

private:
    bool accepts(int source_row) const;
    // Orders and filters the rows again (order_rows), as a change of
    // layout (arrange).
    void order_rows();
    void arrange();
    void refilter(QItemSelectionModel &selection, const std::function<void()> &change);
    std::vector<bool> selected_rows(const QItemSelectionModel &selection) const;

    table_model *rows_;
    int sort_column_ = -1;
    Qt::SortOrder sort_order_ = Qt::AscendingOrder;
    bool only_attention_ = false;
    QString text_filter_;
    std::vector<int> shown_; // source row of each row shown
    std::vector<int> place_; // shown row of each source row, -1 for hidden
    std::vector<bool> hidden_selected_; // by source row; empty after a reset
};

} // namespace clipvane
