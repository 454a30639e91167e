/*
 * Loads an image file and resizes it by weighted sums, one axis at a time. compute_weights lists,
 * for each output position, the input pixels it draws on and their shares; the horizontal pass
 * uses one such table to fill an intermediate image and the vertical pass another to finish it.
 * Loading drops alpha before resizing, so the filter handles three bytes a pixel.
 */
#include "app/header_image.h"

#include <QImageReader>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace clipvane {

namespace {

constexpr double lanczos_a = 3.0;

double sinc(double x)
{
    // The limit at zero, where the formula would give 0/0.
    if (x == 0.0)
        return 1.0;
    const double px = M_PI * x;
    return std::sin(px) / px;
}

double lanczos(double x)
{
    if (x <= -lanczos_a || x >= lanczos_a)
        return 0.0;
    return sinc(x) * sinc(x / lanczos_a);
}

// For each output position along one axis: the first input index and
// the normalised weights of the inputs it draws from.
struct axis_weights {
    std::vector<int> first;
    std::vector<std::vector<double>> weights;
};

axis_weights compute_weights(int in_size, int out_size)
{
    const double scale = double(in_size) / out_size;
    // Shrinking widens the kernel; enlarging keeps it at three inputs either side. From 8 pixels
    // to 4, scale is 2 and support 6: output 0 has its centre at 1.0 and draws on inputs 0 to 6,
    // the part below zero being cut off.
    const double filter_scale = std::max(scale, 1.0);
    const double support = lanczos_a * filter_scale;
    axis_weights axis;
    axis.first.resize(std::size_t(out_size));
    axis.weights.resize(std::size_t(out_size));
    for (int out = 0; out < out_size; ++out) {
        const double center = (out + 0.5) * scale;
        const int lo = std::max(int(center - support + 0.5), 0);
        const int hi = std::min(int(center + support + 0.5), in_size);
        std::vector<double> &w = axis.weights[std::size_t(out)];
        double total = 0.0;
        for (int i = lo; i < hi; ++i) {
            w.push_back(lanczos((i - center + 0.5) / filter_scale));
            total += w.back();
        }
        // Dividing by the total keeps a flat colour unchanged, also at the borders, where the cut
        // window would otherwise not sum to the same as elsewhere.
        if (total != 0.0)
            for (double &v : w)
                v /= total;
        axis.first[std::size_t(out)] = lo;
    }
    return axis;
}

std::uint8_t to_byte(double v)
{
    // The kernel has negative lobes, so a sum beside a sharp edge can fall below 0 or pass 255;
    // without the clamp, the cast would wrap -3 to 253.
    return std::uint8_t(std::clamp(std::lround(v), 0L, 255L));
}

} // namespace

QImage resize_lanczos(const QImage &rgb, QSize size)
{
    const QImage source = rgb.convertToFormat(QImage::Format_RGB888);
    const int in_w = source.width();
    const int in_h = source.height();
    const int out_w = size.width();
    const int out_h = size.height();

    // Horizontal pass into an 8-bit image of in_h rows, then vertical.
    const axis_weights horizontal = compute_weights(in_w, out_w);
    QImage wide(out_w, in_h, QImage::Format_RGB888);
    for (int y = 0; y < in_h; ++y) {
        const uchar *in = source.constScanLine(y);
        uchar *out = wide.scanLine(y);
        for (int x = 0; x < out_w; ++x) {
            const auto &w = horizontal.weights[std::size_t(x)];
            const int first = horizontal.first[std::size_t(x)];
            for (int c = 0; c < 3; ++c) {
                double sum = 0.0;
                for (std::size_t k = 0; k < w.size(); ++k)
                    sum += w[k] * in[(first + int(k)) * 3 + c];
                out[x * 3 + c] = to_byte(sum);
            }
        }
    }

    const axis_weights vertical = compute_weights(in_h, out_h);
    QImage result(out_w, out_h, QImage::Format_RGB888);
    for (int y = 0; y < out_h; ++y) {
        const auto &w = vertical.weights[std::size_t(y)];
        const int first = vertical.first[std::size_t(y)];
        uchar *out = result.scanLine(y);
        // Channels need no loop of their own here: byte x of every row belongs to the same column
        // and colour.
        for (int x = 0; x < out_w * 3; ++x) {
            double sum = 0.0;
            for (std::size_t k = 0; k < w.size(); ++k)
                sum += w[k] * wide.constScanLine(first + int(k))[x];
            out[x] = to_byte(sum);
        }
    }
    return result;
}

QImage load_header_image(const QString &path, QSize size)
{
    QImageReader reader(path);
    QImage image = reader.read();
    if (image.isNull())
        throw std::runtime_error(
            QStringLiteral("cannot read %1: %2").arg(path, reader.errorString()).toStdString());
    // Straight (not premultiplied) colour first, so that dropping alpha
    // keeps each pixel's own colour rather than blending it with black.
    if (image.hasAlphaChannel())
        image = image.convertToFormat(QImage::Format_ARGB32);
    return resize_lanczos(image.convertToFormat(QImage::Format_RGB888), size);
}

} // namespace clipvane
