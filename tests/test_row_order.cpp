#include "app/row_order.h"
#include "test_support.h"

#include <gtest/gtest.h>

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

TEST(RowOrder, KeysPutAbsentValuesFirstAndNumbersByValue)
{
    const metadata_record short_clip = make_record(QStringLiteral("b10.mp4"), QStringLiteral("Title 2"), std::nullopt,
                                                   999, 9, QStringLiteral("MPEG-4"));
    const metadata_record long_clip = make_record(QStringLiteral("b9.mp4"), std::nullopt, QStringLiteral("c"),
                                                  3600000, 1073741824, std::nullopt);
    const metadata_record unknown = make_record(QStringLiteral("a.mp4"), QStringLiteral("title 10"),
                                                QStringLiteral("c"), std::nullopt, std::nullopt, std::nullopt);
    // Per column: the records in ascending order.
    const struct {
        std::size_t column;
        std::vector<const metadata_record *> ascending;
    } cases[] = {
        {0, {&unknown, &long_clip, &short_clip}},
        {1, {&long_clip, &short_clip, &unknown}},
        {3, {&unknown, &short_clip, &long_clip}},
        {4, {&unknown, &short_clip, &long_clip}},
        {5, {&unknown, &short_clip, &long_clip}},
        {6, {&unknown, &short_clip, &long_clip}},
        {7, {&long_clip, &short_clip}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.column);
        for (std::size_t i = 0; i + 1 < c.ascending.size(); ++i) {
            const QVariant lower = sort_key(*c.ascending[i], c.column);
            const QVariant higher = sort_key(*c.ascending[i + 1], c.column);
            EXPECT_TRUE(sort_key_less(lower, higher)) << i;
            EXPECT_FALSE(sort_key_less(higher, lower)) << i;
        }
    }
    EXPECT_FALSE(sort_key_less(QVariant(), QVariant()));
    EXPECT_EQ(sort_key_compare(QVariant(), QVariant()), 0);
    EXPECT_EQ(sort_key_compare(QVariant(qint64(7)), QVariant(qint64(7))), 0);
    EXPECT_EQ(sort_key_compare(QVariant(QStringLiteral("b")), QVariant(QStringLiteral("b"))), 0);
}

} // namespace
