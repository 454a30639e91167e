/*
 * Lets window tests press a button and wait for the job behind it, and judge how well two colours
 * stand apart in a light or a dark palette; the dark one is the light one with five roles
 * replaced.
 */
#include "gui_support.h"

#include "app/main_window.h"

#include <QPushButton>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleFactory>

#include <algorithm>
#include <cmath>
#include <memory>

namespace clipvane::testing {

::testing::AssertionResult press_and_wait(main_window &window, const char *button, int limit_ms)
{
    auto *pressed = window.findChild<QPushButton *>(QLatin1String(button));
    if (!pressed)
        return ::testing::AssertionFailure() << "no button " << button;
    QSignalSpy finished(&window, &main_window::scan_finished);
    pressed->click();
    // Without the scanning() check, a press that starts no job would wait out the whole limit and
    // fail.
    if (window.scanning() && !finished.wait(limit_ms))
        return ::testing::AssertionFailure() << "the job started by " << button << " did not end";
    return ::testing::AssertionSuccess();
}

double contrast_ratio(const QColor &a, const QColor &b)
{
    const auto luminance = [](const QColor &colour) {
        // Undoes the sRGB curve of a channel from 0 to 1, so that the weights below add up linear
        // light. White gives 1 and black 0, hence (1 + 0.05) / (0 + 0.05) = 21.
        const auto linear = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
        return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) + 0.0722 * linear(colour.blueF());
    };
    const double x = luminance(a), y = luminance(b);
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

QPalette light_palette()
{
    // create returns null when the style is not available.
    const std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
    return fusion ? fusion->standardPalette() : QPalette();
}

QPalette dark_palette()
{
    QPalette dark = light_palette();
    for (const auto &[role, colour] : {std::pair{QPalette::Window, QColor(0x35, 0x35, 0x35)},
                                       std::pair{QPalette::Base, QColor(0x2a, 0x2a, 0x2a)},
                                       std::pair{QPalette::AlternateBase, QColor(0x42, 0x42, 0x42)},
                                       std::pair{QPalette::Text, QColor(0xe8, 0xe8, 0xe8)},
                                       std::pair{QPalette::WindowText, QColor(0xe8, 0xe8, 0xe8)}})
        dark.setColor(role, colour);
    return dark;
}

} // namespace clipvane::testing
