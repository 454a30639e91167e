/*
 * Supplies the brand texts and site list, and builds from them the Help and sites menus, the
 * header strip and the footer. The site table is the one source of addresses: the menu walks it,
 * while the banner, footer and About box pick their entry by position. Banner and footer are plain
 * labels made clickable by an event filter, whose action goes through run_command so that a
 * failure to open the link is reported. The actions and handlers hold their own copy of the
 * desktop services, because they run long after the function that made them has returned.
 */
#include "app/branding.h"

#include "app/desktop.h"
#include "app/header_image.h"
#include "base/sandbox_status.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPixmap>

#include <cstdio>
#include <exception>
#include <functional>

namespace clipvane {

// A const at namespace scope is private to its source file by default; the extern declarations in
// the header are what make these two visible elsewhere.
const QString author_name = QStringLiteral("Vostrel Studio");
const QString maker_full_name = QStringLiteral("Vostrel Brands");

// The list is built on the first call and then lives until the program ends, so references to its
// entries stay valid.
const std::array<web_site, 7> &web_sites()
{
    static const std::array<web_site, 7> sites = [] {
        // The position of a label matters: product_site takes index 1 and maker_site index 2. The
        // number of labels must equal the array's size, since the loop below reads one label per
        // entry.
        const QString labels[] = {
            QStringLiteral("VostrelBrands.com"), QStringLiteral("Clipvane.com"),
            QStringLiteral("Vostrel.com"),       QStringLiteral("VostrelApps.com"),
            QStringLiteral("VostrelStudio.com"), QStringLiteral("VostrelLabs.com"),
            QStringLiteral("VostrelMedia.com"),
        };
        std::array<web_site, 7> list;
        for (std::size_t i = 0; i < list.size(); ++i)
            list[i] = {labels[i], QStringLiteral("https://") + labels[i].toLower()};
        return list;
    }();
    return sites;
}

const web_site &product_site() { return web_sites()[1]; }
const web_site &maker_site() { return web_sites()[2]; }

namespace {

// Runs `on_press` when the left mouse button is pressed on the watched widget.
class press_handler : public QObject {
public:
    // The watched widget becomes the parent and deletes the handler with itself, so callers can
    // create one with new and keep no pointer.
    press_handler(QWidget *watched, std::function<void()> on_press)
        : QObject(watched), on_press_(std::move(on_press))
    {
        watched->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // The type is tested first because only then is the cast to QMouseEvent valid. Returning
        // true ends the handling of a left press here; other buttons and events take their normal
        // way.
        if (event->type() == QEvent::MouseButtonPress
            && static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
            on_press_();
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> on_press_;
};

// Hands `target` to the desktop opener, as a command of its own.
std::function<void()> opener_command(const desktop_services &desktop, QWidget *parent, const QString &target)
{
    // The outer function keeps copies, as it runs at a later click. The inner one may refer to
    // them because run_command calls it before returning. parent stays a bare pointer, so it must
    // live as long as the widget being watched.
    return [desktop, parent, target] {
        run_command(desktop, parent, QStringLiteral("Cannot Open Link"),
                    [&] { desktop.open_with_default_app(target); });
    };
}

QLabel *image_label(const QString &file, QSize size, const char *object_name)
{
    // The image is loaded before the label is created, so an exception from loading leaves no
    // label behind.
    const QImage image = load_header_image(resource_path(file), size);
    auto *label = new QLabel;
    label->setObjectName(QLatin1String(object_name));
    label->setPixmap(QPixmap::fromImage(image));
    label->setFixedSize(size);
    return label;
}

void print_image_error(const char *prefix, const std::exception &failure)
{
    std::printf("%s %s\n", prefix, failure.what());
    // Output to a pipe or file is buffered in blocks; the flush makes the line appear at once.
    std::fflush(stdout);
}

} // namespace

QString resource_path(const QString &relative_path)
{
    // The program's folder is known only once the application object exists. Before that, only the
    // working directory is used.
    if (QCoreApplication::instance()) {
        const QDir app_dir(QCoreApplication::applicationDirPath());
        const QString folders[] = {
            QStringLiteral("../Resources"),                      // macOS bundle
            QStringLiteral(CLIPVANE_INSTALLED_RESOURCES),        // installed
            QStringLiteral("resources"),                         // build tree
        };
        for (const QString &folder : folders) {
            // A relative folder is resolved against the program's folder and an absolute one is
            // kept. From /opt/demo/bin, "../Resources" and "a.png" become
            // /opt/demo/Resources/a.png after cleaning. The first candidate that exists wins, so
            // the order of the list is the order of preference.
            const QString candidate = QDir::cleanPath(app_dir.absoluteFilePath(folder + QLatin1Char('/') + relative_path));
            if (QFileInfo::exists(candidate))
                return candidate;
        }
    }
    // This path is not tested for existence; a missing resource shows up only when the caller
    // tries to load it.
    return QDir::current().absoluteFilePath(relative_path);
}

QString help_text()
{
    // The numbers are part of the texts, so a step put in the middle means renumbering those after
    // it.
    return QStringList{
        QStringLiteral("1. Click 'Select Video Folder' to choose a folder of MP4/MOV/MKV files."),
        QStringLiteral("2. The app will scan and display metadata."),
        QStringLiteral("3. A CSV will be saved into the folder (or your selected export folder)."),
        QStringLiteral("4. Click 'View CSV' to open it in your default viewer."),
        QStringLiteral("5. A long scan shows its progress; click 'Cancel' to stop it (no CSV is saved)."),
        QStringLiteral("6. Files that could not be read are listed when the scan ends; they are not in the CSV."),
        QStringLiteral("7. Click a column heading to sort by that column; click it again to reverse the order."),
        QStringLiteral("8. Choose View > 'Only Files Needing Attention' to hide the files that are all good."),
        QStringLiteral("9. Double-click a Title or Comment cell (or press F2) to edit it; edited cells are marked until written."),
        QStringLiteral("10. Right-click selected rows and choose 'Title from File Name' to use each file's name as its title."),
        QStringLiteral("11. Click 'Write Changes' to write the edits into the files; each original is kept beside it as a backup (\"name.clipvane-orig\"), then the folder is scanned again."),
        QStringLiteral("12. Choose Settings > 'Reading Limits…' to set how much processor time one file may take before it is skipped."),
        QStringLiteral("13. Choose Settings > 'Include Subfolders' to read the folders beneath the chosen one too; each row then names its file by its path in the folder (\"Day 1/Cam A/take1.mov\")."),
    }.join(QLatin1Char('\n'));
}

QString about_text(const QString &sandbox)
{
    // Joining with line feeds turns each empty string into a blank line between blocks.
    return QStringList{
        window_title,
        QStringLiteral("Version " CLIPVANE_VERSION),
        QStringLiteral("sandbox: ") + sandbox,
        QString(),
        QStringLiteral("Created by ") + author_name,
        maker_site().label + QStringLiteral(" \u2013 ") + maker_full_name,
        QString(),
        QStringLiteral("System Requirements:"),
#ifdef Q_OS_MACOS
        QStringLiteral("\u2022 macOS 10.14 Mojave or later"),
        QStringLiteral("\u2022 Everything it needs is built in (no install required)"),
#else
        QStringLiteral("\u2022 Linux with a graphical desktop (X11 or Wayland)"),
        QStringLiteral("\u2022 Qt 6 and the MediaInfo library (installed with the program)"),
#endif
        QStringLiteral("\u2022 Internet connection optional (only for web links)"),
        QString(),
        QStringLiteral("Visit: ") + maker_site().address,
    }.join(QLatin1Char('\n'));
}

QString footer_text()
{
    return QStringLiteral("Created by ") + author_name + QStringLiteral(" \u2013 ") + maker_site().label;
}

void add_help_menu(QMainWindow *window, const desktop_services &desktop, const std::string &reader_program)
{
    QMenu *help = window->menuBar()->addMenu(QStringLiteral("Help"));
    help->setObjectName(QStringLiteral("help_menu"));
    // Keep both entries in this menu on macOS too, where Qt would move an
    // "About" entry into the application menu.
    help->addAction(QStringLiteral("How to Use"), [desktop, window] {
        desktop.information(window, {QStringLiteral("Help \u2013 How to Use"), help_text()});
    })->setMenuRole(QAction::NoRole);
    help->addAction(QStringLiteral("About"), [desktop, window, reader_program] {
        // The sandbox is asked about each time the box opens, not when the menu is built, so
        // start-up does not wait for the answer.
        const std::string in_force = sandbox::summary(reader_program);
        desktop.information(window, {QStringLiteral("About Vostrel's Clipvane"),
                                     about_text(QString::fromStdString(in_force))});
    })->setMenuRole(QAction::NoRole);
}

void add_sites_menu(QMainWindow *window, const desktop_services &desktop)
{
    QMenu *sites = window->menuBar()->addMenu(QStringLiteral("Vostrel Brands"));
    sites->setObjectName(QStringLiteral("sites_menu"));
    // Menu order is table order. These entries call the browser service directly, unlike the
    // banner and footer, which use the default-application opener.
    for (const web_site &site : web_sites()) {
        const QString address = site.address;
        sites->addAction(site.label, [desktop, address] { desktop.open_in_browser(address); })
            ->setMenuRole(QAction::NoRole);
    }
}

void place_header_images(QWidget *header, const desktop_services &desktop)
{
    // Giving the header to the constructor installs the layout on it, and widgets added later
    // become the header's children.
    auto *layout = new QHBoxLayout(header);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(0);
    // Decides the strip's height at the end: one image of 80 with margins of 10 above and below
    // makes 100, while a strip with no image gets 110.
    bool placed = false;
    try {
        QLabel *banner = image_label(banner_file, QSize(720, 80), "banner");
        banner->setCursor(Qt::PointingHandCursor);
        // On a screen narrower than the banner (a laptop at twice the
        // scale) its right end is cut, so that the window fits.
        banner->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
        // image_label fixed both the smallest and largest size at 720 by 80. Lowering the minimum
        // width alone lets the layout shrink the banner, while the maximum still keeps it from
        // growing.
        banner->setMinimumWidth(1);
        new press_handler(banner, opener_command(desktop, header, product_site().address));
        layout->addWidget(banner);
        placed = true;
    } catch (const std::exception &failure) {
        print_image_error("Banner error:", failure);
    }
    // The stretch takes up the free width and pushes the logo to the right edge, even when the
    // banner is missing.
    layout->addStretch();
    // The logo has a try block of its own, so a banner that failed does not keep it from being
    // shown.
    try {
        layout->addWidget(image_label(logo_file, QSize(80, 80), "logo"));
        placed = true;
    } catch (const std::exception &failure) {
        print_image_error("Logo error:", failure);
    }
    // An empty strip keeps its own height; with images it is as high as
    // they are with their margins.
    header->setFixedHeight(placed ? layout->sizeHint().height() : 110);
}

// The label has no parent yet, so the caller must place it in a window or delete it.
QWidget *build_footer(const desktop_services &desktop)
{
    auto *footer = new QLabel(footer_text());
    footer->setObjectName(QStringLiteral("footer"));
    footer->setFont(QFont(QStringLiteral("Arial"), 10));
    // palette() gives a copy; the changed colour takes effect only when it is set back.
    QPalette palette = footer->palette();
    palette.setColor(QPalette::WindowText, QColor(QStringLiteral("gray")));
    footer->setPalette(palette);
    footer->setCursor(Qt::PointingHandCursor);
    new press_handler(footer, opener_command(desktop, footer, maker_site().address));
    return footer;
}

} // namespace clipvane
