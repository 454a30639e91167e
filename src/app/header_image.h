#pragma once

// The header images, resized with a Lanczos-3 filter of our own.

#include <QImage>
#include <QSize>
#include <QString>

namespace clipvane {

// Resizes an RGB888 image to exactly `size` with Lanczos-3 resampling,
// aspect ratio not kept. The kernel is widened when shrinking, so a
// downscale is filtered, not sampled.
QImage resize_lanczos(const QImage &rgb, QSize size);

// Reads the image at `path`, converts it to three-channel RGB (any alpha
// dropped, not blended) and resizes it to exactly `size`. Throws
// std::runtime_error naming the file and the reason when it cannot.
QImage load_header_image(const QString &path, QSize size);

} // namespace clipvane
