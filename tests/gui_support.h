#pragma once

#include <QColor>
#include <QPalette>

#include <gtest/gtest.h>

namespace clipvane {
class main_window;
}

namespace clipvane::testing {

// Presses the window's button named `button` and returns once the job it
// started (a scan, or writes and the scan after them) has ended and the
// window shows its outcome; at once when the press started none. Fails
// when there is no such button or the job runs longer than `limit_ms`.
::testing::AssertionResult press_and_wait(main_window &window, const char *button, int limit_ms = 120000);

// The contrast ratio of two colours as the web's accessibility rules
// reckon it: from 1 (the same) to 21 (black on white).
double contrast_ratio(const QColor &a, const QColor &b);

// Fusion's own light palette, and a dark one made from it as dark
// desktop themes are: dark window and base, light text.
QPalette light_palette();
QPalette dark_palette();

} // namespace clipvane::testing
