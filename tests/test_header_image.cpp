/*
 * Checks the scaling and loading of header images using pictures computed from a formula, so that
 * no image files need to be kept. The scaler is compared byte by byte with stored reference
 * values. The loader is given PNG files written to a temporary directory, and is checked for the
 * size and format it returns, for what it does with alpha, and for the error it throws on a file
 * it cannot read.
 */
#include "app/header_image.h"
#include "test_support.h"

#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

using namespace clipvane;

namespace {

// The stored reference values depend on this formula, so changing it invalidates them. The first
// pixel is 0, 115, 230: for c = 1, 53 * 7 = 371, and 371 % 256 = 115.
QImage formula_image(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB888);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                image.scanLine(y)[x * 3 + c] = uchar((x * 37 + y * 91 + c * 53) * 7 % 256);
    return image;
}

std::vector<int> bytes_of(const QImage &image)
{
    // Goes row by row because QImage pads each row to a multiple of four bytes: a width of 5 uses
    // 15 bytes of 16. Only the used bytes are collected.
    std::vector<int> values;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width() * 3; ++x)
            values.push_back(image.constScanLine(y)[x]);
    return values;
}

// Reference values from an independent Lanczos implementation (Pillow's
// LANCZOS filter), made by tests/data/lanczos_reference.py. Pillow rounds
// its weights to fixed point, so a value may differ by one.
TEST(HeaderImage, LanczosMatchesAnIndependentImplementation)
{
    // The first case shrinks in both directions and the second enlarges in both. Each expects
    // width * height * 3 values, so 4x3 has 36.
    const struct {
        QSize from, to;
        std::vector<int> expected;
    } cases[] = {
        {{9, 7}, {4, 3}, {92, 168, 176, 52, 179, 182, 71, 145, 190, 74, 74, 196, 188, 176, 155, 111, 181, 161, 64, 187, 169, 83, 137, 175, 187, 155, 162, 197, 161, 168, 120, 171, 176, 59, 180, 182}},
        {{5, 4}, {11, 6}, {0, 100, 246, 0, 100, 246, 0, 102, 248, 0, 103, 249, 0, 105, 251, 0, 106, 252, 0, 107, 253, 0, 109, 255, 0, 110, 255, 0, 112, 255, 0, 112, 255, 42, 187, 156, 40, 187, 156, 42, 189, 158, 46, 190, 159, 64, 192, 161, 78, 193, 162, 79, 194, 163, 81, 196, 165, 81, 197, 166, 84, 199, 168, 84, 199, 168, 158, 231, 107, 161, 231, 107, 163, 233, 109, 161, 234, 110, 140, 236, 112, 122, 237, 113, 123, 238, 114, 125, 240, 116, 128, 241, 117, 128, 243, 119, 128, 243, 119, 243, 118, 216, 255, 118, 216, 255, 120, 218, 241, 121, 219, 117, 123, 221, 9, 124, 222, 9, 125, 223, 9, 127, 225, 21, 128, 226, 16, 130, 228, 15, 130, 228, 182, 162, 167, 190, 162, 167, 191, 164, 169, 182, 165, 170, 113, 167, 172, 53, 168, 173, 53, 169, 174, 54, 171, 176, 61, 172, 177, 59, 174, 179, 59, 174, 179, 105, 249, 77, 103, 249, 77, 105, 251, 79, 108, 252, 80, 126, 254, 82, 140, 255, 83, 141, 255, 84, 144, 255, 86, 143, 255, 87, 146, 255, 89, 146, 255, 89}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(QStringLiteral("%1x%2 -> %3x%4").arg(c.from.width()).arg(c.from.height())
                         .arg(c.to.width()).arg(c.to.height()).toStdString());
        const std::vector<int> actual = bytes_of(resize_lanczos(formula_image(c.from.width(), c.from.height()), c.to));
        // Must stop the test on a mismatch, as the loop below indexes both vectors by the size of
        // one.
        ASSERT_EQ(actual.size(), c.expected.size());
        for (std::size_t i = 0; i < actual.size(); ++i)
            EXPECT_LE(std::abs(actual[i] - c.expected[i]), 1) << "byte " << i;
    }
}

TEST(HeaderImage, LoadsToExactlyTheRequestedSizeAsRgb)
{
    QTemporaryDir dir;
    // A single pixel, an exact fit for the first target, a very wide image and a very tall one:
    // the result must have the requested size whatever the source's proportions.
    for (const QSize source : {QSize(1, 1), QSize(720, 80), QSize(2000, 40), QSize(30, 600)}) {
        const QString path = dir.filePath(QStringLiteral("in.png"));
        ASSERT_TRUE(formula_image(source.width(), source.height()).save(path));
        for (const QSize target : {QSize(720, 80), QSize(80, 80)}) {
            const QImage image = load_header_image(path, target);
            EXPECT_EQ(image.size(), target);
            EXPECT_EQ(image.format(), QImage::Format_RGB888);
        }
    }
}

TEST(HeaderImage, AlphaIsDroppedNotBlended)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("rgba.png"));
    QImage rgba(6, 6, QImage::Format_ARGB32);
    // Fully transparent, yet with a colour of its own. Format_ARGB32 is not premultiplied and
    // neither is PNG, so the colour survives saving; blending would replace it with the
    // background, while dropping alpha brings it back unchanged.
    rgba.fill(QColor(200, 100, 50, 0));
    rgba.setPixelColor(0, 0, QColor(10, 20, 30, 128));
    ASSERT_TRUE(rgba.save(path));

    const QImage image = load_header_image(path, QSize(6, 6));
    EXPECT_EQ(image.pixelColor(5, 5), QColor(200, 100, 50));
    EXPECT_FALSE(image.hasAlphaChannel());
}

TEST(HeaderImage, UnreadableFilesFailNamingTheFile)
{
    QTemporaryDir dir;
    const QString junk = dir.filePath(QStringLiteral("junk.png"));
    // A fatal failure inside a helper returns only from the helper; this wrapper makes it end the
    // test too.
    ASSERT_NO_FATAL_FAILURE(clipvane::testing::write_file(junk, "not a png"));
    for (const QString &path : {dir.filePath(QStringLiteral("missing.png")), junk}) {
        // Caught by hand rather than with EXPECT_THROW, because the message has to be searched for
        // the path. Both a missing file and one that is no image must give it.
        try {
            load_header_image(path, QSize(80, 80));
            ADD_FAILURE() << "no failure for " << path.toStdString();
        } catch (const std::runtime_error &failure) {
            EXPECT_TRUE(QString::fromUtf8(failure.what()).contains(path)) << failure.what();
        }
    }
}

} // namespace
