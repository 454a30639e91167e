#pragma once

// The order of texts in the window's table: natural order, and the
// collation keys that sort many texts in it cheaply.

#include <QString>
#include <QStringView>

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

} // namespace clipvane
