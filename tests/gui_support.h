#pragma once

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

} // namespace clipvane::testing
