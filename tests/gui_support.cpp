#include "gui_support.h"

#include "app/main_window.h"

#include <QPushButton>
#include <QSignalSpy>

namespace clipvane::testing {

::testing::AssertionResult press_and_wait(main_window &window, const char *button, int limit_ms)
{
    auto *pressed = window.findChild<QPushButton *>(QLatin1String(button));
    if (!pressed)
        return ::testing::AssertionFailure() << "no button " << button;
    QSignalSpy finished(&window, &main_window::scan_finished);
    pressed->click();
    if (window.scanning() && !finished.wait(limit_ms))
        return ::testing::AssertionFailure() << "the job started by " << button << " did not end";
    return ::testing::AssertionSuccess();
}

} // namespace clipvane::testing
