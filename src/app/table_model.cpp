/*
 * Holds the scan's rows for the window's table and gives them sorted and filtered, with edits of
 * titles and comments kept apart from the files' own values. The source model stays in listing
 * order: set_records packs the texts into shared blocks, cells are turned into text when asked
 * for, and ranks works out each column's order once and keeps it until the values change. The
 * proxy over it keeps two maps, shown_ from shown row to source row and place_ back again, with -1
 * for a row filtered out. order_rows rebuilds both maps from the ranks and the filters, so it has
 * to run inside a model reset or a layout change.
 */
#include "app/table_model.h"

#include "app/row_order.h"
#include "fix/tag_values.h"

#include <QGuiApplication>
#include <QBrush>
#include <QFont>
#include <QPalette>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

namespace clipvane {

namespace {

QString none_text()
{
    return QStringLiteral("None");
}

// The file's own text in a column the table keeps as text (column_kind).
std::optional<QString> own_text(const metadata_record &record, int column)
{
    // The columns named here are read straight from the record. The others index record_cells by
    // column number, so its order has to match that of the columns.
    switch (column) {
    case filename_column:
        return record.filename;
    case title_column:
        return record.title;
    case comment_column:
        return record.comment;
    default:
        return record_cells(record)[std::size_t(column)];
    }
}

// How much a file's notes ask for attention, most first: missing both,
// missing the title, missing the comment, all good.
int need(const std::optional<QString> &title, const std::optional<QString> &comment)
{
    // An empty text counts as missing, just as an absent one does: a title with an empty comment
    // gives 2.
    const bool no_title = !title || title->isEmpty();
    const bool no_comment = !comment || comment->isEmpty();
    return no_title && no_comment ? 0 : no_title ? 1 : no_comment ? 2 : 3;
}

// Rows in ascending order of `key` (a number per row), equal keys in
// listing order; as each row's place.
template <typename Key> std::vector<int> places_by(std::size_t count, Key key)
{
    // Each key is paired with its row number, so equal keys fall back to listing order and a plain
    // sort is enough. Keys 5, 3, 5 sort as (3, row 1), (5, row 0), (5, row 2), which gives the
    // places 1, 0, 2.
    std::vector<std::pair<decltype(key(0)), int>> keyed;
    keyed.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        keyed.emplace_back(key(int(i)), int(i));
    std::sort(keyed.begin(), keyed.end());
    std::vector<int> place(count);
    // Turns the sorted list inside out, from "which row is at this place" to "which place has this
    // row". The places are a permutation of 0 to count - 1, and order_rows relies on that.
    for (std::size_t i = 0; i < count; ++i)
        place[std::size_t(keyed[i].second)] = int(i);
    return place;
}

// The contrast ratio of two colours, 1 to 21, as the accessibility
// guidelines define it.
double luminance(const QColor &colour)
{
    // Undoes the sRGB curve of a channel from 0 to 1. The weights below add up to 1, so black
    // gives 0 and white gives 1.
    const auto linear = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) + 0.0722 * linear(colour.blueF());
}

// The order of the two colours does not matter, as the lighter is always divided by the darker.
// White and black give 1.05 / 0.05 = 21, and two equal colours give 1.
double contrast(const QColor &a, const QColor &b)
{
    const double x = luminance(a);
    const double y = luminance(b);
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

} // namespace

// The background and text colours of an edited cell, chosen to suit a light or a dark palette. The
// palette's own text colour is kept if it reaches a contrast of 4.5 on the new background.
// Otherwise white stands on the dark background at about 8.6, or black on the pale one at about
// 18.
std::pair<QColor, QColor> edited_colours(const QPalette &palette)
{
    const QColor base = palette.color(QPalette::Active, QPalette::Base);
    const bool dark = luminance(base) < 0.2;
    const QColor background = dark ? QColor(0x5c, 0x4a, 0x00) : QColor(0xff, 0xf0, 0xb3);
    QColor text = palette.color(QPalette::Active, QPalette::Text);
    if (contrast(text, background) < 4.5)
        text = dark ? QColor(Qt::white) : QColor(Qt::black);
    return {background, text};
}

// The columns that can be edited. They stand side by side, title first, so column - title_column
// is 0 or 1 and picks the slot in a row's edits.
bool is_tag_column(int column)
{
    return column == title_column || column == comment_column;
}

// Replaces all rows, and with them the edits, refusals and kept orders, which go by row number and
// would otherwise point at other files. The reset signals around it make the proxy build its own
// maps again.
void table_model::set_records(metadata_list records)
{
    beginResetModel();
    rows_.clear();
    rows_.shrink_to_fit();
    blocks_.clear();
    used_ = 0;
    long_texts_.clear();
    formats_.clear();
    notes_.clear();
    format_index_.clear();
    notes_index_.clear();
    edits_.clear();
    refusals_.clear();
    edit_count_ = 0;
    // An empty order is how ranks knows that a column has to be sorted again.
    for (std::vector<int> &ranks : ranks_)
        ranks = {};

    rows_.reserve(records.size());
    for (metadata_record &record : records) {
        row r;
        // Only columns with a place among the row's texts are stored as text. The rest are worked
        // out in cell from the numbers and the shared lists.
        for (std::size_t column = 0; column < column_count; ++column) {
            if (text_places[column] >= 0)
                r.texts[std::size_t(text_places[column])] = store(own_text(record, int(column)));
        }
        // Presence is kept beside the number, since 0 is a value of its own: a file of 0 bytes is
        // not one of unknown size.
        r.has_duration = record.duration_ms.has_value();
        r.duration_ms = record.duration_ms.value_or(0);
        r.has_size = record.file_size.has_value();
        r.file_size = record.file_size.value_or(0);
        r.format = intern(formats_, format_index_, record.format);
        r.notes = intern(notes_, notes_index_, record.notes);
        // A file the read found damaged or unusual refuses edits from
        // the start; the few such rows are kept apart.
        if (record.facts.any())
            refusals_.emplace(int(rows_.size()), unwritable_reason(record.facts));
        rows_.push_back(r);
        // Each record is emptied as soon as its row is stored, so the texts of the whole list are
        // not held twice at the peak.
        record = metadata_record();
    }
    metadata_list().swap(records);
    endResetModel();
}

// Copies a text into the current block and returns where it lies. A text never runs over from one
// block into the next, so view can give it as one piece; what is left of a block too full for it
// stays unused. Texts longer than a block are kept whole in long_texts_, and their span's offset
// is then an index into that list. A present but empty text gets length 0, which is not the same
// as absent.
table_model::text_span table_model::store(const std::optional<QString> &text)
{
    if (!text)
        return {};
    const auto length = std::uint32_t(text->size());
    if (length > block_units) {
        long_texts_.push_back(*text);
        return {std::uint32_t(long_texts_.size() - 1), length};
    }
    if (blocks_.empty() || used_ + length > block_units) {
        blocks_.push_back(std::unique_ptr<char16_t[]>(new char16_t[block_units]));
        used_ = 0;
    }
    // The offset counts units across all blocks: block 2 with 10 units used gives 2 * block_units
    // + 10, which view splits again by division and remainder.
    const text_span span{std::uint32_t(blocks_.size() - 1) * block_units + used_, length};
    std::copy_n(reinterpret_cast<const char16_t *>(text->constData()), length, blocks_.back().get() + used_);
    used_ += length;
    return span;
}

// Gives a repeated value a small number, so a row holds 16 bits instead of a text. The list and
// its index have to grow and be cleared together, as the numbers in one are positions in the
// other.
std::uint16_t table_model::intern(std::vector<std::optional<QString>> &values, QHash<QString, std::uint16_t> &index,
                                  const std::optional<QString> &value)
{
    // Absent is always the first; a file whose format is one too many
    // (65,535 different ones) is shown as of no format rather than wrongly.
    if (values.empty())
        values.emplace_back(std::nullopt);
    if (!value)
        return 0;
    const auto found = index.constFind(*value);
    if (found != index.cend())
        return *found;
    // Position 0xffff is the last that fits 16 bits. A new value beyond it gets 0, the absent one,
    // while values already listed are still found above.
    if (values.size() > 0xffff)
        return 0;
    const auto at = std::uint16_t(values.size());
    values.push_back(value);
    index.insert(*value, at);
    return at;
}

// Gives the stored units without a copy. Absent text comes back as a null view, so a caller that
// has to tell it from empty text looks at the span's length.
QStringView table_model::view(text_span span) const
{
    if (span.length == absent)
        return {};
    // The same length test as in store decides how the offset is read, as a position in
    // long_texts_ or as one in the blocks.
    if (span.length > block_units)
        return long_texts_[span.offset];
    return QStringView(blocks_[span.offset / block_units].get() + span.offset % block_units, qsizetype(span.length));
}

std::optional<QString> table_model::text(const row &r, int column) const
{
    const text_span found = span(r, column);
    if (found.length == absent)
        return std::nullopt;
    return view(found).toString();
}

// The file's own value as text, never an edit; shown_value and data put edits in front of it.
// Numbers are formatted on each call, so the two duration columns share one stored number, and so
// do the two size columns.
std::optional<QString> table_model::cell(int row_index, int column) const
{
    const row &r = rows_[std::size_t(row_index)];
    const auto number = [](bool has, std::int64_t value) {
        return has ? std::optional<QString>(QString::number(value)) : std::nullopt;
    };
    switch (kind_of(column_id(column))) {
    case column_kind::text:
        return text(r, column);
    case column_kind::duration_ms:
        return number(r.has_duration, r.duration_ms);
    case column_kind::duration_hms:
        return format_duration(r.has_duration ? std::optional<std::int64_t>(r.duration_ms) : std::nullopt);
    case column_kind::file_size:
        return number(r.has_size, r.file_size);
    case column_kind::file_size_gb:
        return format_gb(r.has_size ? std::optional<std::int64_t>(r.file_size) : std::nullopt);
    case column_kind::format:
        return formats_[r.format];
    case column_kind::notes:
        return notes_[r.notes];
    }
    return std::nullopt;
}

// Points at the edit of a title or comment, or is null if there is none. The pointer leads into
// edits_, so it is for use at once, before an edit is set or dropped.
const std::optional<QString> *table_model::edit_ptr(int row, int column) const
{
    const auto found = edits_.find(row);
    if (found == edits_.end())
        return nullptr;
    const std::optional<QString> &edit = found->second[std::size_t(column - title_column)];
    return edit ? &edit : nullptr;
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
    const int column = index.column();
    // Checked before the column is looked at, so the reason shows on every cell of the row and
    // goes before the tooltip of an edit.
    if (role == Qt::ToolTipRole && !refusals_.empty()) {
        const auto found = refusals_.find(index.row());
        if (found != refusals_.end())
            return QStringLiteral("This file cannot be written: %1.").arg(found->second);
    }
    // The other columns give the same text for both roles, "None" included.
    if (!is_tag_column(column))
        return role == Qt::DisplayRole || role == Qt::EditRole ? QVariant(cell(index.row(), column).value_or(none_text()))
                                                               : QVariant();
    const std::optional<QString> *edit = edit_ptr(index.row(), column);
    switch (role) {
    case Qt::DisplayRole:
        return edit ? **edit : cell(index.row(), column).value_or(none_text());
    case Qt::EditRole:
        // An absent title or comment is empty here rather than "None", so that an editor does not
        // start with a word that could be taken for the file's text.
        return edit ? **edit : cell(index.row(), column).value_or(QString());
    case Qt::FontRole:
        if (edit) {
            QFont bold;
            bold.setBold(true);
            return bold;
        }
        return {};
    case Qt::BackgroundRole:
        return edit ? QVariant(QBrush(edited_colours(QGuiApplication::palette()).first)) : QVariant();
    case Qt::ForegroundRole:
        return edit ? QVariant(QBrush(edited_colours(QGuiApplication::palette()).second)) : QVariant();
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
    // set_edit tells the views that the cell changed; edited() follows once the count of edits is
    // up to date.
    set_edit(index.row(), index.column(), value.toString());
    emit edited();
    return true;
}

Qt::ItemFlags table_model::flags(const QModelIndex &index) const
{
    Qt::ItemFlags flags = QAbstractTableModel::flags(index);
    // A view opens an editor only on a cell with this flag, so a row with a refusal takes no typed
    // edits while its other flags stay.
    if (index.isValid() && is_tag_column(index.column()) && refusals_.find(index.row()) == refusals_.end())
        flags |= Qt::ItemIsEditable;
    return flags;
}

QString table_model::refusal(int row) const
{
    const auto found = refusals_.find(row);
    return found == refusals_.end() ? QString() : found->second;
}

void table_model::set_refusal(int row, const QString &reason)
{
    if (reason.isEmpty())
        refusals_.erase(row);
    else
        refusals_[row] = reason;
    // The whole row is announced, not one cell, since the tooltip appears in each column and the
    // editable flag changes with the refusal.
    emit dataChanged(index(row, 0), index(row, int(column_count) - 1));
}

QVariant table_model::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= int(column_count))
        return {};
    if (role == Qt::DisplayRole)
        return columns[std::size_t(section)];
    // A first click on a header sorts upwards, which puts absent values on top.
    if (role == Qt::InitialSortOrderRole)
        return int(Qt::AscendingOrder);
    return {};
}

QString table_model::file_name(int row) const
{
    // The name is always present: it is the listing's.
    return view(span(rows_[std::size_t(row)], filename_column)).toString();
}

// Goes by the file's own title and comment, not by edits, so a row does not drop out of the
// attention filter while its missing title is being typed in.
bool table_model::needs_attention(int row_index) const
{
    const row &r = rows_[std::size_t(row_index)];
    const auto missing = [&](int column) { return span(r, column).length == absent || span(r, column).length == 0; };
    return missing(title_column) || missing(comment_column);
}

// Looks in the file name, title and comment, which have to be neighbouring columns in that order
// for this loop. An edited cell is searched by its edit alone: with "Beach" typed over "Sea", the
// row is found by "beach" and no longer by "sea".
bool table_model::row_contains(int row, QStringView text) const
{
    const table_model::row &r = rows_[std::size_t(row)];
    const auto edited = edits_.empty() ? edits_.end() : edits_.find(row);
    for (int column = filename_column; column <= comment_column; ++column) {
        if (edited != edits_.end() && column != filename_column) {
            if (const std::optional<QString> &edit = edited->second[std::size_t(column - title_column)]) {
                if (edit->contains(text, Qt::CaseInsensitive))
                    return true;
                continue;
            }
        }
        // Absent text is a null view here, so the word "None" that the table shows for it is not
        // found.
        if (view(span(r, column)).contains(text, Qt::CaseInsensitive))
            return true;
    }
    return false;
}

std::optional<QString> table_model::shown_value(int row, int column) const
{
    if (is_tag_column(column))
        if (const std::optional<QString> *edit = edit_ptr(row, column))
            return *edit;
    return cell(row, column);
}

std::optional<QString> table_model::edit(int row, int column) const
{
    const std::optional<QString> *edit = edit_ptr(row, column);
    return edit ? *edit : std::nullopt;
}

// Empty text, or text whose library_form equals the file's value, is no edit and takes back one
// made before. What is kept is the text as typed, not its library_form.
void table_model::set_edit(int row, int column, const QString &text)
{
    const std::optional<QString> value = cell(row, column);
    const bool edited = !text.isEmpty() && (!value || library_form(text) != *value);
    const auto found = edits_.find(row);
    if (found == edits_.end() && !edited)
        return;
    // A new entry is made only for a real edit, as the check above has returned otherwise. No row
    // is left in edits_ with both slots empty, which edited_rows depends on.
    edits &row_edits = found != edits_.end() ? found->second : edits_[row];
    std::optional<QString> &edit = row_edits[std::size_t(column - title_column)];
    // Counts cells, not rows: a first edit adds 1, typing over it adds 1 - 1 = 0, and taking it
    // back adds 0 - 1.
    edit_count_ += int(edited) - int(edit.has_value());
    edit = edited ? std::optional<QString>(text) : std::nullopt;
    if (!row_edits[0] && !row_edits[1])
        edits_.erase(row);
    emit dataChanged(index(row, column), index(row, column));
}

// Sets the file's own value and drops the edit of that cell. The column has to be title or
// comment, since it also picks the slot in the row's edits. The row keeps its place on screen,
// because a changed cell does not make the proxy sort again.
void table_model::set_value(int row, int column, const std::optional<QString> &value)
{
    // Appended: the old text stays in the buffer, unused, until the rows
    // are replaced; values are set only for the few files written.
    rows_[std::size_t(row)].texts[std::size_t(text_places[std::size_t(column)])] = store(value);
    // The kept order of this column no longer holds. The notes column is sorted by which of title
    // and comment are missing, so its order goes too.
    ranks_[std::size_t(column)] = {};
    if (column == title_column || column == comment_column)
        ranks_[notes_column] = {};
    const auto found = edits_.find(row);
    if (found != edits_.end()) {
        std::optional<QString> &edit = found->second[std::size_t(column - title_column)];
        edit_count_ -= int(edit.has_value());
        edit.reset();
        if (!found->second[0] && !found->second[1])
            edits_.erase(found);
    }
    emit dataChanged(index(row, column), index(row, column));
}

int table_model::edit_count() const
{
    return edit_count_;
}

std::vector<int> table_model::edited_rows() const
{
    std::vector<int> edited;
    edited.reserve(edits_.size());
    for (const auto &entry : edits_)
        edited.push_back(entry.first);
    // Put into listing order, so that the result does not depend on how edits_ keeps its entries.
    std::sort(edited.begin(), edited.end());
    return edited;
}

// No two rows share a place, so for two different rows exactly one is less than the other, even if
// their values are equal.
bool table_model::row_less(int column, int a, int b) const
{
    const std::vector<int> &place = ranks(column);
    return place[std::size_t(a)] < place[std::size_t(b)];
}

// The place of each source row when the column is sorted upwards, worked out on first use and
// kept. The result refers to the kept list itself, so it is good until rows are replaced or a
// value in the column is set.
const std::vector<int> &table_model::ranks(int column) const
{
    std::vector<int> &place = ranks_[std::size_t(column)];
    if (place.size() == rows_.size())
        return place;
    const std::size_t count = rows_.size();
    switch (kind_of(column_id(column))) {
    case column_kind::duration_ms:
    case column_kind::duration_hms:
        // Both duration columns by the milliseconds, both size columns
        // by the bytes; absent first.
        return keep_ranks(column, column_kind::duration_ms, column_kind::duration_hms, places_by(count, [this](int i) {
                              const row &r = rows_[std::size_t(i)];
                              // False sorts before true, so files without a duration come first,
                              // and stay in listing order since their number is 0.
                              return std::pair<bool, std::int64_t>(r.has_duration, r.duration_ms);
                          }));
    case column_kind::file_size:
    case column_kind::file_size_gb:
        return keep_ranks(column, column_kind::file_size, column_kind::file_size_gb, places_by(count, [this](int i) {
                              const row &r = rows_[std::size_t(i)];
                              return std::pair<bool, std::int64_t>(r.has_size, r.file_size);
                          }));
    case column_kind::format: {
        // The few formats sorted once, then the rows by their format's place.
        std::vector<int> order(formats_.size());
        std::iota(order.begin(), order.end(), 0);
        std::sort(order.begin(), order.end(), [this](int a, int b) {
            const std::optional<QString> &x = formats_[std::size_t(a)];
            const std::optional<QString> &y = formats_[std::size_t(b)];
            // Absent comes before any format, and is not less than itself, as std::sort requires.
            if (!x || !y)
                return !x && y;
            return natural_compare(*x, *y) < 0;
        });
        std::vector<int> format_place(formats_.size());
        // With the formats absent, "MP4", "AVI", the sorted order is 0, 2, 1, so MP4 rows get the
        // key 2 and AVI rows the key 1. Rows of one format then stay in listing order.
        for (std::size_t i = 0; i < order.size(); ++i)
            format_place[std::size_t(order[i])] = int(i);
        return place = places_by(count, [&](int i) { return format_place[rows_[std::size_t(i)].format]; });
    }
    case column_kind::notes:
        return place = places_by(count, [this](int i) {
                   const row &r = rows_[std::size_t(i)];
                   return need(text(r, title_column), text(r, comment_column));
               });
    case column_kind::text:
        break;
    }

    // Texts by their collation keys, made once each: a sort compares
    // every key about twenty times at a million rows. The first eight
    // units of each key sit beside it, so most comparisons read nothing
    // else.
    struct keyed {
        std::uint64_t head[2];
        // A position and not a pointer, because keys may move in memory as it grows.
        std::uint32_t offset;
        std::uint32_t length;
        int row;
    };
    std::vector<char16_t> keys;
    std::vector<keyed> sorted;
    sorted.reserve(count);
    // Room for 24 units a key is a starting size, not a limit.
    keys.reserve(count * 24);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t start = keys.size();
        const text_span text = span(rows_[i], column);
        append_collation_key(text.length == absent ? std::nullopt : std::optional<QStringView>(view(text)), keys);
        keyed k{{0, 0}, std::uint32_t(start), std::uint32_t(keys.size() - start), int(i)};
        // Packs four units into each number with the first unit highest, so comparing the numbers
        // is the same as comparing unit by unit. The key of "A" is 1, 'a', 0, 'A', which makes the
        // first number 0x0001006100000041 and the second 0. A shorter key is filled up with zeros,
        // the lowest unit, so it never sorts after a longer key that begins with it.
        for (std::size_t u = 0; u < 8; ++u)
            k.head[u / 4] = k.head[u / 4] << 16 | (u < k.length ? keys[start + u] : 0);
        sorted.push_back(k);
    }
    std::sort(sorted.begin(), sorted.end(), [&keys](const keyed &a, const keyed &b) {
        if (a.head[0] != b.head[0])
            return a.head[0] < b.head[0];
        if (a.head[1] != b.head[1])
            return a.head[1] < b.head[1];
        const char16_t *x = keys.data() + a.offset;
        const char16_t *y = keys.data() + b.offset;
        const std::uint32_t common = std::min(a.length, b.length);
        // The first eight units are known to be equal by now, so the walk starts behind them. If
        // one key ends here, its length decides.
        for (std::uint32_t u = 8; u < common; ++u)
            if (x[u] != y[u])
                return x[u] < y[u];
        if (a.length != b.length)
            return a.length < b.length;
        // Equal texts stay in listing order, as in places_by, and no two entries compare equal.
        return a.row < b.row;
    });
    place.resize(count);
    for (std::size_t i = 0; i < count; ++i)
        place[std::size_t(sorted[i].row)] = int(i);
    return place;
}

// Keeps one order for each column of two kinds that sort by the same number, so sorting by the
// second of them costs nothing more.
const std::vector<int> &table_model::keep_ranks(int column, column_kind a, column_kind b, std::vector<int> place) const
{
    for (std::size_t other = 0; other < column_count; ++other) {
        const column_kind kind = kind_of(column_id(other));
        if ((kind == a || kind == b) && int(other) != column)
            ranks_[other] = place;
    }
    // Moved last, after the copies above, since the move leaves the list empty.
    return ranks_[std::size_t(column)] = std::move(place);
}

table_order::table_order(table_model *rows, QObject *parent) : QAbstractProxyModel(parent), rows_(rows)
{
    QAbstractProxyModel::setSourceModel(rows);
    // Rows sort by the values the scan found and are filtered by them:
    // an edit moves no row. Sorted and filtered again only when asked.
    connect(rows, &QAbstractItemModel::modelAboutToBeReset, this, [this] { beginResetModel(); });
    // The remembered selection goes by source row numbers, which now stand for other files, so it
    // is dropped before the rows are put in order. The sort column and the filters stay and apply
    // to the new rows.
    connect(rows, &QAbstractItemModel::modelReset, this, [this] {
        hidden_selected_.clear();
        order_rows();
        endResetModel();
    });
    connect(rows, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex &top_left, const QModelIndex &bottom_right, const QList<int> &roles) {
                // Only single rows change: an edit or a written value.
                for (int row = top_left.row(); row <= bottom_right.row(); ++row) {
                    // A row filtered out has no place here, so its change is not passed on.
                    const int at = place_[std::size_t(row)];
                    if (at >= 0)
                        emit dataChanged(index(at, top_left.column()), index(at, bottom_right.column()), roles);
                }
            });
    connect(rows, &QAbstractItemModel::headerDataChanged, this, &QAbstractItemModel::headerDataChanged);
}

QModelIndex table_order::index(int row, int column, const QModelIndex &parent) const
{
    if (parent.isValid() || row < 0 || column < 0 || row >= int(shown_.size()) || column >= int(column_count))
        return {};
    return createIndex(row, column);
}

QModelIndex table_order::parent(const QModelIndex &) const
{
    return {};
}

// The table is flat, so the cell asked from makes no difference.
QModelIndex table_order::sibling(int row, int column, const QModelIndex &) const
{
    return index(row, column);
}

bool table_order::hasChildren(const QModelIndex &parent) const
{
    return !parent.isValid() && !shown_.empty();
}

int table_order::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(shown_.size());
}

int table_order::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(column_count);
}

QModelIndex table_order::mapToSource(const QModelIndex &proxy) const
{
    // An index of another model is turned away, as its row would be looked up in shown_ as if it
    // were a shown one.
    if (!proxy.isValid() || proxy.model() != this)
        return {};
    return rows_->index(shown_[std::size_t(proxy.row())], proxy.column());
}

QModelIndex table_order::mapFromSource(const QModelIndex &source) const
{
    if (!source.isValid())
        return {};
    const int at = place_[std::size_t(source.row())];
    return at < 0 ? QModelIndex() : createIndex(at, source.column());
}

QItemSelection table_order::mapSelectionToSource(const QItemSelection &selection) const
{
    // Rows one by one, neighbours in the source joined into one range.
    QItemSelection mapped;
    for (const QItemSelectionRange &range : selection) {
        std::vector<int> rows;
        for (int row = range.top(); row <= range.bottom(); ++row)
            rows.push_back(shown_[std::size_t(row)]);
        std::sort(rows.begin(), rows.end());
        // Shown rows that stand for source rows 7, 3 and 4 are sorted to 3, 4, 7 and give two
        // ranges, 3 to 4 and 7 alone. Columns are the same on both sides and pass through.
        for (std::size_t i = 0; i < rows.size();) {
            std::size_t j = i;
            while (j + 1 < rows.size() && rows[j + 1] == rows[j] + 1)
                ++j;
            mapped.append(QItemSelectionRange(rows_->index(rows[i], range.left()),
                                              rows_->index(rows[j], range.right())));
            i = j + 1;
        }
    }
    return mapped;
}

QItemSelection table_order::mapSelectionFromSource(const QItemSelection &selection) const
{
    QItemSelection mapped;
    for (const QItemSelectionRange &range : selection) {
        // Rows filtered out are left aside, so a source range may come back as fewer rows, or as
        // none at all.
        std::vector<int> rows;
        for (int row = range.top(); row <= range.bottom(); ++row)
            if (const int at = place_[std::size_t(row)]; at >= 0)
                rows.push_back(at);
        std::sort(rows.begin(), rows.end());
        for (std::size_t i = 0; i < rows.size();) {
            std::size_t j = i;
            while (j + 1 < rows.size() && rows[j + 1] == rows[j] + 1)
                ++j;
            mapped.append(QItemSelectionRange(index(rows[i], range.left()), index(rows[j], range.right())));
            i = j + 1;
        }
    }
    return mapped;
}

// A negative column means listing order; one past the last is ignored and leaves the present order
// as it is. The rows are arranged again even if the column is the same, which takes in values
// written since.
void table_order::sort(int column, Qt::SortOrder order)
{
    if (column >= int(column_count))
        return;
    sort_column_ = column < 0 ? -1 : column;
    sort_order_ = order;
    arrange();
}

int table_order::sortColumn() const
{
    return sort_column_;
}

Qt::SortOrder table_order::sortOrder() const
{
    return sort_order_;
}

// A row has to pass both filters; an empty text lets every row through.
bool table_order::accepts(int source_row) const
{
    if (only_attention_ && !rows_->needs_attention(source_row))
        return false;
    return text_filter_.isEmpty() || rows_->row_contains(source_row, text_filter_);
}

// Fills shown_ and place_ so that place_[shown_[i]] is i. With ranks 2, 0, 1 the order is 1, 2, 0;
// if row 2 is filtered out, shown_ is 1, 0 and place_ is 1, 0, -1. No signal is sent from here,
// which is why the callers wrap it in a reset or a layout change.
void table_order::order_rows()
{
    const int count = rows_->rowCount();
    std::vector<int> order(static_cast<std::size_t>(count));
    if (sort_column_ >= 0) {
        const std::vector<int> &ranks = rows_->ranks(sort_column_);
        for (int row = 0; row < count; ++row)
            order[std::size_t(ranks[std::size_t(row)])] = row;
        // Reversing turns rows of equal value around too, so they run from last listed to first;
        // sort_as_shown matches this by swapping its comparison.
        if (sort_order_ == Qt::DescendingOrder)
            std::reverse(order.begin(), order.end());
    } else {
        std::iota(order.begin(), order.end(), 0);
    }
    shown_.clear();
    place_.assign(std::size_t(count), -1);
    for (const int row : order)
        if (accepts(row)) {
            place_[std::size_t(row)] = int(shown_.size());
            shown_.push_back(row);
        }
}

// Sorts and filters again while views keep their current cell and selection, by moving the
// persistent indexes to where their rows have gone.
void table_order::arrange()
{
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    const QModelIndexList before = persistentIndexList();
    std::vector<int> sources;
    sources.reserve(std::size_t(before.size()));
    // Noted as source rows while shown_ still holds the old order; afterwards the old row numbers
    // would lead to other files.
    for (const QModelIndex &index : before)
        sources.push_back(shown_[std::size_t(index.row())]);

    order_rows();

    QModelIndexList after;
    after.reserve(before.size());
    for (qsizetype i = 0; i < before.size(); ++i) {
        const int at = place_[std::size_t(sources[std::size_t(i)])];
        // An index whose row is now filtered out becomes invalid, which tells its holder that the
        // cell is gone.
        after.append(at < 0 ? QModelIndex() : createIndex(at, before[i].column()));
    }
    changePersistentIndexList(before, after);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

void table_order::set_only_attention(bool only, QItemSelectionModel &selection)
{
    refilter(selection, [&] { only_attention_ = only; });
}

bool table_order::only_attention() const
{
    return only_attention_;
}

void table_order::set_text_filter(const QString &text, QItemSelectionModel &selection)
{
    refilter(selection, [&] { text_filter_ = text; });
}

const QString &table_order::text_filter() const
{
    return text_filter_;
}

// Changes a filter without losing the selection. Rows that become hidden are remembered in
// hidden_selected_ and selected again once a later filter shows them.
void table_order::refilter(QItemSelectionModel &selection, const std::function<void()> &change)
{
    // Read before the change, since the selection's rows only make sense with the present shown_.
    const std::vector<bool> selected = selected_rows(selection);
    // Cleared first: as rows come and go under it, the selection model
    // keeps every index one by one, or may drop a whole selection.
    selection.clearSelection();
    change();
    arrange();
    hidden_selected_ = selected;
    // Only rows that stay out of sight are remembered. A shown row is left to the selection model,
    // so taking it out of the selection there does not leave it selected here.
    for (std::size_t row = 0; row < selected.size(); ++row)
        if (place_[row] >= 0)
            hidden_selected_[row] = false;
    select_source_rows(selection, selected);
}

int table_order::source_row(int shown_row) const
{
    return shown_[std::size_t(shown_row)];
}

int table_order::shown_row(int source_row) const
{
    return place_[std::size_t(source_row)];
}

// One flag for each source row: those selected on screen and those selected before a filter hid
// them. A row counts if any of its cells is selected.
std::vector<bool> table_order::selected_rows(const QItemSelectionModel &selection) const
{
    std::vector<bool> selected = hidden_selected_;
    // After a reset the remembered list is empty, so this makes it one false for each row.
    selected.resize(std::size_t(rows_->rowCount()));
    for (const QItemSelectionRange &range : selection.selection())
        for (int row = range.top(); row <= range.bottom(); ++row)
            selected[std::size_t(shown_[std::size_t(row)])] = true;
    return selected;
}

// Adds to the selection and clears nothing. Neighbouring shown rows are joined into one range over
// the full width: flags 1, 1, 0, 1 give rows 0 to 1 and row 3. Few ranges keep the selection model
// quick on a large table.
void table_order::select_source_rows(QItemSelectionModel &selection, const std::vector<bool> &selected) const
{
    const auto is_selected = [&](int row) { return bool(selected[std::size_t(shown_[std::size_t(row)])]); };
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

// Puts source rows in the order the table would show them. It uses the ranks and not place_, so
// rows that are filtered out get their proper position as well.
void table_order::sort_as_shown(std::vector<int> &source_rows) const
{
    if (sort_column_ < 0) {
        std::sort(source_rows.begin(), source_rows.end());
        return;
    }
    const std::vector<int> &ranks = rows_->ranks(sort_column_);
    const bool ascending = sort_order_ == Qt::AscendingOrder;
    std::sort(source_rows.begin(), source_rows.end(), [&](int a, int b) {
        return ascending ? ranks[std::size_t(a)] < ranks[std::size_t(b)] : ranks[std::size_t(b)] < ranks[std::size_t(a)];
    });
}

} // namespace clipvane
