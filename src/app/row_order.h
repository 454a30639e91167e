#pragma once

#include "engine/metadata_record.h"

#include <QString>
#include <QStringView>
#include <QVariant>

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

namespace clipvane {

// Compares two texts in natural order: runs of ASCII digits by their
// value (any length), everything else case-insensitively by Unicode case
// folding, never by the user's locale. Texts that differ only in case or
// leading zeros are ordered by their code units, so only equal texts
// compare equal. Negative, zero or positive, as `a` sorts before, with or
// after `b`.
int natural_compare(const QString &a, const QString &b);

// Appends to `key` the collation key of `text`: code units that,
// compared one by one (a key that is the beginning of another first),
// order texts exactly as natural_compare does; made once per text, they
// make sorting many texts cheap. Absent text (std::nullopt) comes before
// every text.
void append_collation_key(std::optional<QStringView> text, std::vector<char16_t> &key);

// What a table column sorts by: milliseconds for both duration columns,
// bytes for both size columns, the cell's text otherwise; an invalid
// QVariant when the value is absent.
QVariant sort_key(const metadata_record &record, std::size_t column);

// sort_key() of every column, in column order, given the record's
// `cells` (record_cells(record)).
std::array<QVariant, column_count> sort_keys(const metadata_record &record,
                                             const std::array<std::optional<QString>, column_count> &cells);

// Compares two keys: absent values first, numbers by value, texts in
// natural order. Negative, zero or positive, as `a` sorts before, with or
// after `b`.
int sort_key_compare(const QVariant &a, const QVariant &b);

// True when key `a` sorts before key `b` (sort_key_compare).
bool sort_key_less(const QVariant &a, const QVariant &b);

} // namespace clipvane
