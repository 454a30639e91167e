/*
 * Recognises video files by the last four bytes of their names, with both yes-or-no questions
 * answered through video_extension.
 */
#include "base/video_names.h"

namespace clipvane {

std::string video_extension(const std::string &name)
{
    // The dot must be fourth from the end: ".mp4" alone passes, "a.mpeg" does not.
    if (name.size() < 4 || name[name.size() - 4] != '.')
        return {};
    std::string extension = name.substr(name.size() - 3);
    for (char &c : extension)
        c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (extension == "mp4" || extension == "mov" || extension == "mkv")
        return extension;
    return {};
}

bool is_video_name(const std::string &name)
{
    return !video_extension(name).empty();
}

bool is_matroska_name(const std::string &name)
{
    return video_extension(name) == "mkv";
}

} // namespace clipvane
