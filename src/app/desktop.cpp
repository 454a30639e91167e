#include "app/desktop.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>
#include <QProcess>
#include <QUrl>

#include <cstdio>
#include <exception>
#include <stdexcept>

namespace clipvane {

QString desktop_opener_program()
{
#ifdef Q_OS_MACOS
    return QStringLiteral("open");
#else
    return QStringLiteral("xdg-open");
#endif
}

void run_desktop_opener(const QString &target)
{
    QProcess opener;
    // Output goes where ours goes; the opener may talk on its own.
    opener.setProcessChannelMode(QProcess::ForwardedChannels);
    // The program and one argument, never a shell: the path is data.
    opener.start(desktop_opener_program(), {target});
    if (!opener.waitForStarted(-1))
        throw std::runtime_error(QStringLiteral("Cannot start %1 to open %2: %3")
                                     .arg(desktop_opener_program(), target, opener.errorString())
                                     .toStdString());
    opener.closeWriteChannel();
    opener.waitForFinished(-1);
}

desktop_services native_desktop()
{
    desktop_services services;
    services.choose_directory = [](QWidget *parent) -> std::optional<QString> {
        const QString folder = QFileDialog::getExistingDirectory(parent);
        if (folder.isEmpty())
            return std::nullopt;
        return folder;
    };
    services.information = [](QWidget *parent, const QString &title, const QString &text) {
        QMessageBox::information(parent, title, text);
    };
    services.warning = [](QWidget *parent, const QString &title, const QString &text) {
        QMessageBox::warning(parent, title, text);
    };
    services.error = [](QWidget *parent, const QString &title, const QString &text) {
        QMessageBox::critical(parent, title, text);
    };
    services.open_with_default_app = run_desktop_opener;
    services.open_in_browser = [](const QString &url) {
        QDesktopServices::openUrl(QUrl(url));
    };
    return services;
}

void run_command(const QString &failure_title, const std::function<void()> &command)
{
    try {
        command();
    } catch (const std::exception &failure) {
        const QString reason = QString::fromUtf8(failure.what());
        const QByteArray line = (failure_title + QStringLiteral(": ") + reason + QLatin1Char('\n')).toUtf8();
        std::fwrite(line.constData(), 1, std::size_t(line.size()), stderr);
        std::fflush(stderr);
        desktop().error(QApplication::activeWindow(), failure_title, reason);
    }
}

desktop_services &desktop()
{
    static desktop_services services = native_desktop();
    return services;
}

} // namespace clipvane
