#include "app/branding.h"
#include "app/main_window.h"

#include <QApplication>
#include <QIcon>
#include <QMainWindow>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Clipvane"));
    QApplication::setOrganizationName(clipvane::maker_full_name);
    QApplication::setDesktopFileName(QStringLiteral("clipvane"));
    QApplication::setWindowIcon(QIcon(clipvane::resource_path(clipvane::logo_file)));

    QMainWindow *root = clipvane::build_main_window();
    root->show();
    return app.exec();
}
