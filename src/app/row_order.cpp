#include "app/row_order.h"

#include <algorithm>

namespace clipvane {

namespace {

bool is_digit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// The end of the run of digits that starts at `at`.
qsizetype digits_end(QStringView text, qsizetype at)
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

// A code unit case-folded; ASCII at once, as it is nearly every one.
char16_t folded(QChar c)
{
    const char16_t unit = c.unicode();
    if (unit < 0x80)
        return unit >= u'A' && unit <= u'Z' ? char16_t(unit + (u'a' - u'A')) : unit;
    return c.toCaseFolded().unicode();
}

} // namespace

int natural_compare(const QString &a, const QString &b)
{
    // Sorting compares many texts that are equal or share a beginning:
    // an equal beginning orders nothing, so the walk starts where the
    // texts differ, or at the start of the number that runs into there.
    if (a == b)
        return 0;
    const qsizetype common = std::min(a.size(), b.size());
    qsizetype same =
        std::mismatch(a.constData(), a.constData() + common, b.constData()).first - a.constData();
    while (same > 0 && is_digit(a[same - 1]))
        --same;
    qsizetype i = same;
    qsizetype j = same;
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
        const char16_t x = folded(a[i]);
        const char16_t y = folded(b[j]);
        if (x != y)
            return x < y ? -1 : 1;
        ++i;
        ++j;
    }
    if (i < a.size() || j < b.size())
        return i < a.size() ? 1 : -1;
    return QString::compare(a, b, Qt::CaseSensitive);
}

void append_collation_key(std::optional<QStringView> text, std::vector<char16_t> &key)
{
    // First a unit for present text: absent text is that unit, 0, alone.
    // Then the text's elements, each compared as natural_compare compares
    // them: a character by its folded unit (0 and 1 spelt as two units,
    // 1 then the unit, to keep 0 for the end), a run of digits as '0',
    // its length without leading zeros (two more units beyond 0xfffe) and
    // those digits: a run beside a character sorts as any digit does,
    // and two runs by their value. Then 0 to end the elements, and the
    // text's own units, which order texts equal but for case or zeros.
    if (!text) {
        key.push_back(0);
        return;
    }
    key.push_back(1);
    const qsizetype size = text->size();
    for (qsizetype i = 0; i < size;) {
        const QChar c = (*text)[i];
        if (!is_digit(c)) {
            const char16_t unit = folded(c);
            if (unit <= 1)
                key.push_back(1);
            key.push_back(unit);
            ++i;
            continue;
        }
        const qsizetype end = digits_end(*text, i);
        while (i < end && (*text)[i] == QLatin1Char('0'))
            ++i;
        const std::uint64_t length = std::uint64_t(end - i);
        key.push_back(u'0');
        if (length < 0xffff) {
            key.push_back(char16_t(length));
        } else {
            key.push_back(0xffff);
            key.push_back(char16_t(length >> 16));
            key.push_back(char16_t(length & 0xffff));
        }
        for (; i < end; ++i)
            key.push_back((*text)[i].unicode());
    }
    key.push_back(0);
    const char16_t *units = reinterpret_cast<const char16_t *>(text->constData());
    key.insert(key.end(), units, units + size);
}

} // namespace clipvane
