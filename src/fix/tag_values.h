#pragma once

// The title and comment a write is given, and the form the media
// library gives them back in.

#include <QString>

#include <optional>

namespace clipvane {

// The title and comment to write; an absent value leaves the file's own.
struct tag_values {
    std::optional<QString> title;
    std::optional<QString> comment;
};

// A value as the media library reports it: line breaks at its end left
// out, each other line break (CR LF, LF or CR) shown as " / "
// (fix/verification.cpp).
QString library_form(const QString &value);

} // namespace clipvane
