#pragma once

#include <QString>

#include <array>

class QMainWindow;
class QWidget;

namespace clipvane {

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

inline const QString banner_file = QStringLiteral("Clipvane-Banner.png");
inline const QString logo_file = QStringLiteral("Clipvane_app_icon_512x512.png");

// Full path of a shipped resource file: in the macOS bundle's Resources,
// the installed share/clipvane folder or the build tree's resources folder,
// whichever holds it; otherwise resolved against the working directory.
QString resource_path(const QString &relative_path);

// Start-up steps: the menu bar; banner and logo in the header strip (a
// failure is one "Banner error: ..." or "Logo error: ..." line on standard
// output, and start-up goes on); the footer's credit line.
void build_menu_bar(QMainWindow *window);
void place_header_images(QWidget *header);
QWidget *build_footer();

// Menu commands.
void show_help();
void show_about();
// Hands the address to the default web browser; does not wait for it.
void open_url(const QString &url);

// The texts of the Help and About boxes.
QString help_text();
QString about_text();
QString footer_text();

} // namespace clipvane
