#pragma once

// Where our worker programs are: beside the running program, in the
// install layout or in the app bundle; and the command lines they are
// started with, each built here and nowhere else.

#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace clipvane {

// A program of ours named `name`; empty when it is nowhere to be found.
std::string find_helper_program(const QString &name);

// clipvane-reader, clipvane-writer and clipvane-check, likewise.
std::string find_reader_program();
std::string find_writer_program();
std::string find_check_program();
// clipvane-launch, which runs mkvtoolnix for a write.
std::string find_launch_program();

// A file name handed to a program started in the file's folder: a name
// that starts with "-" becomes "./-…", so that it is not taken for an
// option.
std::string as_operand(const std::string &name);

// Every command line below but the sandbox's summary names this process
// with --parent, so that the program dies with it; file names are
// operands as `as_operand` makes them.

// What a reader is started for. With `folder` (the descriptor it has the
// scan's folder at) it greets and serves requests for the files beneath
// it; with `all_fields_of` it dumps every field of that one file; with
// neither, it greets and ends when its input does.
struct reader_arguments {
    std::optional<int> folder;                 // --folder FD
    std::optional<std::uint64_t> memory_limit; // --memory-limit BYTES; absent: the reader's default
    bool library_defaults = false;             // --library-defaults
    bool subfolders = false;                   // --subfolders: it may follow links beneath the folder
    std::optional<std::string> all_fields_of;  // --all FILE
    bool sandbox_summary = false;              // --sandbox, alone: what its sandbox does here, one line
};
std::vector<std::string> reader_command(const std::string &program, const reader_arguments &arguments);

// The writer's steps: the whole write (MP4, or an MKV's check that it can
// be written), and an MKV's steps around mkvpropedit (see
// writer/clipvane_writer.cpp).
enum class writer_step { write, mkv_tags, mkv_finish };
// clipvane-writer writing `file`, a `container` ("mp4" or "mkv"); its
// values go on its standard input (protocol/writer_protocol.h).
std::vector<std::string> writer_command(const std::string &program, const std::string &container,
                                        const std::string &file, writer_step step = writer_step::write);

// clipvane-check: whether a copy of `file` can be proven (--writable), or
// with `copy`, whether the copy's media are the file's (--compare), and
// with `show_tags` the copy's title and comment as FFmpeg reads them.
std::vector<std::string> check_command(const std::string &program, const std::string &file,
                                       const std::optional<std::string> &copy = std::nullopt,
                                       bool show_tags = false);

// clipvane-launch running `tool` (a full path) with `arguments`, allowed
// to read `file` or, with `write`, to read and write it.
std::vector<std::string> launch_command(const std::string &launcher, const std::string &file, bool write,
                                        const std::string &tool, const std::vector<std::string> &arguments);

} // namespace clipvane
