#pragma once

// Where our worker programs are: beside the running program, in the
// install layout or in the app bundle.

#include <QString>

#include <string>

namespace clipvane {

// A program of ours named `name`; empty when it is nowhere to be found.
std::string find_helper_program(const QString &name);

// clipvane-reader, clipvane-writer and clipvane-check, likewise.
std::string find_reader_program();
std::string find_writer_program();
std::string find_check_program();
// clipvane-launch, which runs mkvtoolnix for a write.
std::string find_launch_program();

} // namespace clipvane
