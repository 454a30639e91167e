#pragma once

#include <QString>

#include <optional>

namespace clipvane {

// The title and comment to write; an absent value leaves the file's own.
struct tag_values {
    std::optional<QString> title;
    std::optional<QString> comment;
};

} // namespace clipvane
