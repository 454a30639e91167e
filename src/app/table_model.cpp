#include "app/table_model.h"

#include "app/row_order.h"
#include "fix/write_back.h"

#include <QBrush>
#include <QColor>
#include <QFont>

#include <algorithm>

namespace clipvane {

namespace {

const QColor edited_background(0xff, 0xf0, 0xb3);

QString none_text()
{
    return QStringLiteral("None");
}

} // namespace

bool is_tag_column(int column)
{
    return column == title_column || column == comment_column;
}

void table_model::set_records(const metadata_list &records)
{
    beginResetModel();
    rows_.clear();
    rows_.reserve(records.size());
    for (const metadata_record &record : records) {
        row r;
        r.cells = record_cells(record);
        r.keys = sort_keys(record, r.cells);
        r.attention = clipvane::needs_attention(record);
        rows_.push_back(std::move(r));
    }
    edit_count_ = 0;
    for (std::vector<int> &ranks : ranks_)
        ranks.clear();
    endResetModel();
}

int table_model::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(rows_.size());
}

int table_model::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(column_count);
}

QVariant table_model::data(const QModelIndex &index, int role) const
{
    if (!index.isValid())
        return {};
    const row &r = rows_[std::size_t(index.row())];
    const int column = index.column();
    const std::optional<QString> &value = r.cells[std::size_t(column)];
    if (!is_tag_column(column))
        return role == Qt::DisplayRole || role == Qt::EditRole ? QVariant(value.value_or(none_text())) : QVariant();
    const std::optional<QString> &edit = r.edits[std::size_t(column - title_column)];
    switch (role) {
    case Qt::DisplayRole:
        return edit ? *edit : value.value_or(none_text());
    case Qt::EditRole:
        return edit ? *edit : value.value_or(QString());
    case Qt::FontRole:
        if (edit) {
            QFont bold;
            bold.setBold(true);
            return bold;
        }
        return {};
    case Qt::BackgroundRole:
        return edit ? QVariant(QBrush(edited_background)) : QVariant();
    case Qt::ToolTipRole:
        return edit ? QVariant(QStringLiteral("Edited, not yet written")) : QVariant();
    default:
        return {};
    }
}

bool table_model::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (!index.isValid() || role != Qt::EditRole || !is_tag_column(index.column()))
        return false;
    set_edit(index.row(), index.column(), value.toString());
    emit edited();
    return true;
}

Qt::ItemFlags table_model::flags(const QModelIndex &index) const
{
    Qt::ItemFlags flags = QAbstractTableModel::flags(index);
    if (index.isValid() && is_tag_column(index.column()))
        flags |= Qt::ItemIsEditable;
    return flags;
}

QVariant table_model::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= int(column_count))
        return {};
    if (role == Qt::DisplayRole)
        return columns[std::size_t(section)];
    if (role == Qt::InitialSortOrderRole)
        return int(Qt::AscendingOrder);
    return {};
}

const QString &table_model::file_name(int row) const
{
    // The name is always present: it is the listing's.
    return *rows_[std::size_t(row)].cells[filename_column];
}

bool table_model::needs_attention(int row) const
{
    return rows_[std::size_t(row)].attention;
}

std::optional<QString> table_model::shown_value(int row, int column) const
{
    if (is_tag_column(column))
        if (std::optional<QString> edited = edit(row, column))
            return edited;
    return rows_[std::size_t(row)].cells[std::size_t(column)];
}

std::optional<QString> table_model::edit(int row, int column) const
{
    return rows_[std::size_t(row)].edits[std::size_t(column - title_column)];
}

std::optional<QString> &table_model::edit_of(int row, int column)
{
    return rows_[std::size_t(row)].edits[std::size_t(column - title_column)];
}

void table_model::set_edit(int row, int column, const QString &text)
{
    const std::optional<QString> &value = rows_[std::size_t(row)].cells[std::size_t(column)];
    const bool edited = !text.isEmpty() && (!value || library_form(text) != *value);
    std::optional<QString> &edit = edit_of(row, column);
    edit_count_ += int(edited) - int(edit.has_value());
    edit = edited ? std::optional<QString>(text) : std::nullopt;
    emit dataChanged(index(row, column), index(row, column));
}

void table_model::set_value(int row, int column, const std::optional<QString> &value)
{
    rows_[std::size_t(row)].cells[std::size_t(column)] = value;
    std::optional<QString> &edit = edit_of(row, column);
    edit_count_ -= int(edit.has_value());
    edit.reset();
    emit dataChanged(index(row, column), index(row, column));
}

int table_model::edit_count() const
{
    return edit_count_;
}

std::vector<int> table_model::edited_rows() const
{
    std::vector<int> edited;
    for (std::size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].edits[0] || rows_[i].edits[1])
            edited.push_back(int(i));
    return edited;
}

bool table_model::row_less(int column, int a, int b) const
{
    const std::vector<int> &place = ranks(column);
    return place[std::size_t(a)] < place[std::size_t(b)];
}

const std::vector<int> &table_model::ranks(int column) const
{
    std::vector<int> &place = ranks_[std::size_t(column)];
    if (place.size() == rows_.size())
        return place;
    // Sorted once, the keys side by side with their rows: a sort reads
    // each key many times, and the rows lie far apart.
    std::vector<std::pair<QVariant, int>> keyed;
    keyed.reserve(rows_.size());
    for (std::size_t i = 0; i < rows_.size(); ++i)
        keyed.emplace_back(rows_[i].keys[std::size_t(column)], int(i));
    std::sort(keyed.begin(), keyed.end(), [](const auto &x, const auto &y) {
        if (const int order = sort_key_compare(x.first, y.first))
            return order < 0;
        return x.second < y.second;
    });
    place.resize(rows_.size());
    for (std::size_t i = 0; i < keyed.size(); ++i)
        place[std::size_t(keyed[i].second)] = int(i);
    return place;
}

table_order::table_order(table_model *rows, QObject *parent) : QSortFilterProxyModel(parent), rows_(rows)
{
    // Rows sort by the values the scan found and are filtered by them:
    // an edit moves no row. Sorted and filtered again only when asked.
    setDynamicSortFilter(false);
    setSourceModel(rows);
    connect(rows, &QAbstractItemModel::modelReset, this, [this] { hidden_selected_.clear(); });
}

void table_order::set_only_attention(bool only, QItemSelectionModel &selection)
{
    refilter(selection, [&] { only_attention_ = only; });
}

void table_order::set_text_filter(const QString &text, QItemSelectionModel &selection)
{
    refilter(selection, [&] { find_text_ = text; });
}

void table_order::refilter(QItemSelectionModel &selection, const std::function<void()> &change)
{
    const std::vector<bool> selected = selected_rows(selection);
    // Cleared first: as rows come and go under it, the selection model
    // keeps every index one by one, or may drop a whole selection.
    selection.clearSelection();
    change();
    // Mapped again from scratch: showing many scattered rows one by one
    // costs far more than sorting them all.
    invalidate();
    hidden_selected_ = selected;
    for (std::size_t row = 0; row < selected.size(); ++row)
        if (filterAcceptsRow(int(row), {}))
            hidden_selected_[row] = false;
    select_rows(selection, selected);
}

std::vector<bool> table_order::selected_rows(const QItemSelectionModel &selection) const
{
    std::vector<bool> selected = hidden_selected_;
    selected.resize(std::size_t(rows_->rowCount()));
    for (const QItemSelectionRange &range : selection.selection())
        for (int row = range.top(); row <= range.bottom(); ++row)
            selected[std::size_t(mapToSource(index(row, 0)).row())] = true;
    return selected;
}

void table_order::select_rows(QItemSelectionModel &selection, const std::vector<bool> &selected) const
{
    const auto is_selected = [&](int row) { return selected[std::size_t(mapToSource(index(row, 0)).row())]; };
    QItemSelection rows;
    const int shown = rowCount();
    for (int first = 0; first < shown; ++first) {
        if (!is_selected(first))
            continue;
        int last = first;
        while (last + 1 < shown && is_selected(last + 1))
            ++last;
        rows.append(QItemSelectionRange(index(first, 0), index(last, columnCount() - 1)));
        first = last;
    }
    selection.select(rows, QItemSelectionModel::Select);
    // Settled at once: while a selection is still being made, the model
    // merges its every range again each time a row is asked about.
    selection.select(QItemSelection(), QItemSelectionModel::Select);
}

void table_order::sort_as_shown(std::vector<int> &source_rows) const
{
    const int column = sortColumn();
    if (column < 0) {
        std::sort(source_rows.begin(), source_rows.end());
        return;
    }
    const bool ascending = sortOrder() == Qt::AscendingOrder;
    std::sort(source_rows.begin(), source_rows.end(), [&](int a, int b) {
        return ascending ? rows_->row_less(column, a, b) : rows_->row_less(column, b, a);
    });
}

bool table_order::lessThan(const QModelIndex &left, const QModelIndex &right) const
{
    return rows_->row_less(left.column(), left.row(), right.row());
}

bool table_order::filterAcceptsRow(int source_row, const QModelIndex &) const
{
    if (only_attention_ && !rows_->needs_attention(source_row))
        return false;
    if (find_text_.isEmpty())
        return true;
    for (const int column : {filename_column, title_column, comment_column})
        if (rows_->shown_value(source_row, column).value_or(QString()).contains(find_text_, Qt::CaseInsensitive))
            return true;
    return false;
}

} // namespace clipvane
