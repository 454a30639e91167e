#include "app/row_order.h"

namespace clipvane {

namespace {

bool is_digit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// The end of the run of digits that starts at `at`.
qsizetype digits_end(const QString &text, qsizetype at)
{
    while (at < text.size() && is_digit(text[at]))
        ++at;
    return at;
}

// Two runs of digits by value: leading zeros skipped, then the longer run
// is the larger number, then the first differing digit decides.
int compare_numbers(const QString &a, qsizetype a_begin, qsizetype a_end, const QString &b,
                    qsizetype b_begin, qsizetype b_end)
{
    while (a_begin < a_end && a[a_begin] == QLatin1Char('0'))
        ++a_begin;
    while (b_begin < b_end && b[b_begin] == QLatin1Char('0'))
        ++b_begin;
    if (a_end - a_begin != b_end - b_begin)
        return a_end - a_begin < b_end - b_begin ? -1 : 1;
    for (; a_begin < a_end; ++a_begin, ++b_begin) {
        if (a[a_begin] != b[b_begin])
            return a[a_begin] < b[b_begin] ? -1 : 1;
    }
    return 0;
}

} // namespace

int natural_compare(const QString &a, const QString &b)
{
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < a.size() && j < b.size()) {
        if (is_digit(a[i]) && is_digit(b[j])) {
            const qsizetype a_end = digits_end(a, i);
            const qsizetype b_end = digits_end(b, j);
            if (const int order = compare_numbers(a, i, a_end, b, j, b_end))
                return order;
            i = a_end;
            j = b_end;
            continue;
        }
        const char16_t x = a[i].toCaseFolded().unicode();
        const char16_t y = b[j].toCaseFolded().unicode();
        if (x != y)
            return x < y ? -1 : 1;
        ++i;
        ++j;
    }
    if (i < a.size() || j < b.size())
        return i < a.size() ? 1 : -1;
    return QString::compare(a, b, Qt::CaseSensitive);
}

QVariant sort_key(const metadata_record &record, std::size_t column)
{
    const auto number = [](const std::optional<std::int64_t> &value) {
        return value ? QVariant(qint64(*value)) : QVariant();
    };
    // Column order as in `columns`: the formatted duration and size sort
    // by the numbers they were made from.
    switch (column) {
    case 3:
    case 4:
        return number(record.duration_ms);
    case 5:
    case 6:
        return number(record.file_size);
    default: {
        const std::optional<QString> cell = record_cells(record)[column];
        return cell ? QVariant(*cell) : QVariant();
    }
    }
}

bool sort_key_less(const QVariant &a, const QVariant &b)
{
    if (!a.isValid() || !b.isValid())
        return !a.isValid() && b.isValid();
    if (a.typeId() == QMetaType::LongLong && b.typeId() == QMetaType::LongLong)
        return a.toLongLong() < b.toLongLong();
    return natural_compare(a.toString(), b.toString()) < 0;
}

} // namespace clipvane
