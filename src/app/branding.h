#pragma once

// The maker's and the product's names, web sites and images, and the
// window's banner, footer and About box that show them.

#include <QString>

#include <array>
#include <string>

class QMainWindow;
class QWidget;

namespace clipvane {

struct desktop_services;

struct web_site {
    QString label;   // the domain name in mixed case
    QString address; // "https://" + label in lower case
};

// The maker's web sites, in menu order. Entry 2 is the product's own site
// (the banner's target), entry 3 the maker's main site (footer, About).
const std::array<web_site, 7> &web_sites();
const web_site &product_site();
const web_site &maker_site();

extern const QString author_name;
extern const QString maker_full_name;

inline const QString window_title = QStringLiteral("Vostrel's Clipvane \u2013 Video Metadata Scanner");

inline const QString banner_file = QStringLiteral("Clipvane-Banner.png");
inline const QString logo_file = QStringLiteral("Clipvane_app_icon_512x512.png");

// Full path of a shipped resource file: in the macOS bundle's Resources,
// the installed share/clipvane folder or the build tree's resources folder,
// whichever holds it; otherwise resolved against the working directory.
QString resource_path(const QString &relative_path);

// Start-up steps, each reaching the desktop through a copy of `desktop`:
// the Help menu (its About box asks `reader_program` what the sandbox of
// the reading and writing programs does here); the menu of web sites; banner and logo in the header
// strip (a failure is one "Banner error: ..." or "Logo error: ..." line on
// standard output, and start-up goes on); the footer's credit line. The
// banner and the footer hand their address to the desktop opener.
void add_help_menu(QMainWindow *window, const desktop_services &desktop, const std::string &reader_program);
void add_sites_menu(QMainWindow *window, const desktop_services &desktop);
void place_header_images(QWidget *header, const desktop_services &desktop);
QWidget *build_footer(const desktop_services &desktop);

// The texts of the Help and About boxes.
QString help_text();
// `sandbox` is the worker programs' sandbox in words (base/sandbox_status.h),
// shown as "sandbox: ..." under the version.
QString about_text(const QString &sandbox);
QString footer_text();

} // namespace clipvane
