#pragma once

// Where an MP4 or MOV file's own tables point into the file: the chunk
// offsets of every track, the fragments' base offsets, the fragment index
// and the auxiliary data offsets. A write that moves the media data must
// move every one of these with it; the media check reads them with this
// box walk of its own, since a demuxer forgives (or never reads) some of
// them. Every size and count comes from an untrusted file: all of it is
// bounds-checked. Plain C++, no media library.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace clipvane::check {

// A file's bytes as the walk reads them: `size` bytes in all; `read`
// returns up to `length` of them from `offset`, fewer only past the end,
// and throws std::runtime_error when the file cannot be read.
struct byte_source {
    std::uint64_t size = 0;
    std::function<std::string(std::uint64_t offset, std::size_t length)> read;
};

// A source over bytes held in memory (`bytes` must outlive it).
byte_source memory_source(const std::string &bytes);

// [start, end) in the file.
struct byte_range {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

struct mp4_layout {
    // Every top-level mdat's payload, clipped to the file.
    std::vector<byte_range> media_data;
    // Where every top-level moof starts, in file order.
    std::vector<std::uint64_t> fragment_starts;
    // Every trak's chunk offsets (stco or co64), tracks in moov order.
    std::vector<std::vector<std::uint64_t>> chunk_offsets;
    // moov holds an mvex: the samples are (also) in fragments.
    bool has_movie_extends = false;
    // A top-level mfra: a fragment index at the end.
    bool has_fragment_index = false;
    // Every tfhd base data offset that is present, fragments in file
    // order (`fragment` counts moofs from 0).
    struct base_offset {
        std::size_t fragment = 0;
        std::uint64_t offset = 0;
    };
    std::vector<base_offset> base_data_offsets;
    // Every tfra entry's moof offset, tfra boxes in file order.
    std::vector<std::uint64_t> fragment_index;
    // Every saio offset made absolute; std::nullopt when it does not fit
    // in 64 bits.
    std::vector<std::optional<std::uint64_t>> aux_offsets;
};

// The file's layout; std::nullopt when it is not laid out in boxes with a
// moov among them. Stops at the first top-level box that does not fit in
// the file (a cut file keeps what comes before). Throws
// std::runtime_error when the file cannot be read or a table it must
// hold is over 64 MiB, or when a box inside moov, a moof or the mfra is
// malformed. `progress` is called every few hundred top-level boxes.
std::optional<mp4_layout> read_mp4_layout(const byte_source &file, const std::function<void()> &progress = {});

// True when the samples are in fragments or the file has a fragment index.
bool is_fragmented(const mp4_layout &layout);

// How the tags of an MP4 or MOV file are laid out where the writer does
// not write them yet ("QuickTime keys that do not match their items");
// std::nullopt where it does: item lists named by four letters, QuickTime
// text boxes in moov/udta, or QuickTime keys (a metadata box with the
// handler "mdta" in moov or moov/udta) whose every item has a key and a
// data box, each beside the others or alone. Reads moov's metadata boxes only. Throws std::runtime_error
// when the file cannot be read or a metadata box is malformed.
std::optional<std::string> unwritten_tag_layout(const byte_source &file);

// The first offset in `copy` that does not land where it must, worded for
// a user ("chunk 3 of track 1 points outside its data in the written
// copy"); std::nullopt when all do. Chunk offsets must lie in an mdat's
// payload and find there the same first bytes (up to 16) as the same
// chunk of the same track in `original`; base data offsets must lie on a
// moof's start or in an mdat's payload; fragment index entries exactly on
// a moof's start; auxiliary data offsets in the file. `progress` is
// called every few hundred chunks read. Throws std::runtime_error when a
// file cannot be read.
std::optional<std::string> layout_difference(const byte_source &original, const mp4_layout &original_layout,
                                             const byte_source &copy, const mp4_layout &copy_layout,
                                             const std::function<void()> &progress = {});

} // namespace clipvane::check
