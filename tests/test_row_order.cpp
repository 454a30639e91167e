#include "app/row_order.h"
#include "app/table_model.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

using namespace clipvane;

namespace {

int sign(int value)
{
    return (value > 0) - (value < 0);
}

TEST(RowOrder, NaturalCompare)
{
    const struct {
        const char *a;
        const char *b;
        int expected; // sign of natural_compare(a, b)
    } cases[] = {
        {"clip2", "clip10", -1},                 // digits as numbers
        {"Clip2", "clip10", -1},                 // whatever the case
        {"a", "B", -1},                          // case-insensitive, not by code unit
        {"clip 9", "clip 10", -1},
        {"x99999999999999999999", "x100000000000000000000", -1}, // beyond 64 bits
        {"v1.9", "v1.10", -1},
        {"9a", "10", -1},
        {"", "a", -1},
        {"a", "a1", -1},
        {"a1", "ab", -1},                        // a digit sorts as its character beside a letter
        {"z", "\u00e4", -1},                     // no locale: U+00E4 after every ASCII letter
        {"\u00c4rger", "\u00e4rger", -1},        // equal but for case: code units decide
        {"file007", "file7", -1},                // equal but for zeros: code units decide
        {"clip 19", "clip 100", -1},             // a shared start that runs into a number
        {"clip 12", "clip 13", -1},
        {"a12b", "a12c", -1},
        {"x 007", "x 07", -1},                   // equal values: code units decide
        {"Same", "Same", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " <> " + c.b);
        const QString a = QString::fromUtf8(c.a);
        const QString b = QString::fromUtf8(c.b);
        EXPECT_EQ(sign(natural_compare(a, b)), c.expected);
        EXPECT_EQ(sign(natural_compare(b, a)), -c.expected);
    }
}

// Collation keys order texts exactly as natural_compare does: on the
// cases above, and on every pair of many texts made of the characters
// where the two could part: digits and zeros, case, letters beyond
// ASCII, the units 0 and 1, and runs of digits longer than a unit can
// count.
TEST(RowOrder, CollationKeysOrderAsNaturalCompare)
{
    const auto key = [](const std::optional<QString> &text) {
        std::vector<char16_t> units;
        append_collation_key(text ? std::optional<QStringView>(*text) : std::nullopt, units);
        return std::u16string(units.begin(), units.end());
    };
    const auto key_sign = [&](const std::optional<QString> &a, const std::optional<QString> &b) {
        const int order = key(a).compare(key(b));
        return (order > 0) - (order < 0);
    };
    std::vector<QString> texts = {QString(), QStringLiteral("a"), QStringLiteral("A"), QStringLiteral("a0"),
                                  QStringLiteral("a00"), QStringLiteral("0"), QString(70000, QLatin1Char('7')),
                                  QString(70000, QLatin1Char('7')) + QLatin1Char('8'),
                                  QString(QChar(0)) + QLatin1Char('a'), QString(QChar(1)), QString(QChar(2)),
                                  QStringLiteral("x99999999999999999999"), QStringLiteral("x100000000000000000000"),
                                  QStringLiteral("file007"), QStringLiteral("file7"), QStringLiteral("v1.9"),
                                  QStringLiteral("v1.10"), QStringLiteral("clip 19"), QStringLiteral("clip 100")};
    const QString alphabet = QStringLiteral("0019aAb.\u00e4\u00c4 ") + QChar(0) + QChar(1);
    std::mt19937 random(29);
    for (int i = 0; i < 400; ++i) {
        QString text;
        for (std::uint32_t length = random() % 7; length > 0; --length)
            text += alphabet[qsizetype(random() % std::uint32_t(alphabet.size()))];
        texts.push_back(text);
    }
    for (const QString &a : texts)
        for (const QString &b : texts)
            ASSERT_EQ(key_sign(a, b), sign(natural_compare(a, b))) << a.toStdString() << " <> " << b.toStdString();
    for (const QString &text : texts)
        EXPECT_EQ(key_sign(std::nullopt, text), -1);
    EXPECT_EQ(key_sign(std::nullopt, std::nullopt), 0);
}

// The table's own sort: absent values first, numbers by value (the
// formatted duration and size by the numbers they were made from), texts
// in natural order, equal values in listing order.
TEST(TableModel, SortsAbsentValuesFirstAndNumbersByValue)
{
    const metadata_record short_clip = make_record(QStringLiteral("b10.mp4"), QStringLiteral("Title 2"), std::nullopt,
                                                   999, 9, QStringLiteral("MPEG-4"));
    const metadata_record long_clip = make_record(QStringLiteral("b9.mp4"), std::nullopt, QStringLiteral("c"),
                                                  3600000, 1073741824, std::nullopt);
    const metadata_record unknown = make_record(QStringLiteral("a.mp4"), QStringLiteral("title 10"),
                                                QStringLiteral("c"), std::nullopt, std::nullopt, std::nullopt);
    // The rows, in listing order; the last has the first one's values.
    enum { short_row, long_row, unknown_row, short_again_row };
    table_model model;
    model.set_records({short_clip, long_clip, unknown, short_clip});
    // Per column: the rows in ascending order.
    const struct {
        column_id column;
        std::vector<int> ascending;
    } cases[] = {
        {filename_column, {unknown_row, long_row, short_row}},
        {title_column, {long_row, short_row, unknown_row}},
        {duration_ms_column, {unknown_row, short_row, long_row}},
        {duration_hms_column, {unknown_row, short_row, long_row}},
        {file_size_column, {unknown_row, short_row, long_row}},
        {file_size_gb_column, {unknown_row, short_row, long_row}},
        {format_column, {long_row, unknown_row, short_row}}, // the two absent in listing order
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.column);
        for (std::size_t i = 0; i + 1 < c.ascending.size(); ++i) {
            EXPECT_TRUE(model.row_less(c.column, c.ascending[i], c.ascending[i + 1])) << i;
            EXPECT_FALSE(model.row_less(c.column, c.ascending[i + 1], c.ascending[i])) << i;
        }
    }
    // Equal values (absent, numbers, texts) sort in listing order, so
    // only a row compares equal to itself.
    for (int column = 0; column < int(column_count); ++column) {
        SCOPED_TRACE(column);
        EXPECT_TRUE(model.row_less(column, short_row, short_again_row));
        EXPECT_FALSE(model.row_less(column, short_again_row, short_row));
        EXPECT_FALSE(model.row_less(column, short_row, short_row));
    }
    EXPECT_TRUE(model.row_less(comment_column, short_row, long_row)); // absent before "c"
}

} // namespace

namespace {

// The table's rows show every record's nine cells as the record has them,
// however long its texts (beside and beyond the model's blocks) and
// however many rows; Notes sort by need, equal needs in listing order.
TEST(TableModel, ShowsEveryRecordAsItIsAndSortsNotesByNeed)
{
    metadata_list records;
    const std::size_t lengths[] = {0, 1, 8191, 8192, 8193, 20000, 17};
    for (int i = 0; i < 3000; ++i) {
        const std::size_t length = lengths[std::size_t(i) % std::size(lengths)];
        const QString name = QStringLiteral("%1 ").arg(i) + QString(qsizetype(length), QChar(u'\u00e9'));
        const auto title = i % 3 == 0 ? std::nullopt : std::optional<QString>(QString(qsizetype(length), QLatin1Char('t')));
        const auto comment = i % 4 == 0 ? std::nullopt : std::optional<QString>(QStringLiteral("c%1").arg(i));
        records.push_back(make_record(name, title, comment, i % 5 == 0 ? std::nullopt : std::optional<std::int64_t>(i * 1000),
                                      i % 7 == 0 ? std::nullopt : std::optional<std::int64_t>(std::int64_t(i) << 20),
                                      i % 2 ? std::optional<QString>(QStringLiteral("MPEG-4")) : std::nullopt));
    }
    table_model model;
    model.set_records(records);
    ASSERT_EQ(model.rowCount(), int(records.size()));
    for (int row = 0; row < model.rowCount(); ++row) {
        const auto cells = record_cells(records[std::size_t(row)]);
        for (int column = 0; column < int(column_count); ++column)
            ASSERT_EQ(model.index(row, column).data().toString(), cells[std::size_t(column)].value_or(QStringLiteral("None")))
                << row << ", " << column;
        ASSERT_EQ(model.file_name(row), records[std::size_t(row)].filename);
        ASSERT_EQ(model.needs_attention(row), needs_attention(records[std::size_t(row)]));
    }

    const auto need = [](const metadata_record &record) {
        const bool title = record.title && !record.title->isEmpty();
        const bool comment = record.comment && !record.comment->isEmpty();
        return !title && !comment ? 0 : !title ? 1 : !comment ? 2 : 3;
    };
    std::vector<int> by_notes(records.size());
    for (int row = 0; row < model.rowCount(); ++row)
        by_notes[std::size_t(model.ranks(notes_column)[std::size_t(row)])] = row;
    for (std::size_t i = 1; i < by_notes.size(); ++i) {
        const int a = need(records[std::size_t(by_notes[i - 1])]);
        const int b = need(records[std::size_t(by_notes[i])]);
        ASSERT_TRUE(a < b || (a == b && by_notes[i - 1] < by_notes[i])) << i;
    }
    EXPECT_EQ(need(records[std::size_t(by_notes.front())]), 0);
    EXPECT_EQ(need(records[std::size_t(by_notes.back())]), 3);
}

} // namespace
