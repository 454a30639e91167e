#pragma once

// How much memory the library's processes may take. Long recordings need
// it: the library holds a file's whole index (an MP4's `moov`) in memory,
// in tables that grow by doubling, so that it takes from 1.7 to 4.6 times
// the index's size depending on where that size falls (measured on MP4
// and MOV files with H.264 at 25 and 60 frames per second and AAC, one
// chunk per frame, from 1 to 244 MiB of index; bench/README.md has the
// curve); a 24-hour recording at 25 frames per second has a 48 to 90 MiB
// index and needs up to 230 MiB, a week at 60 frames per second GiBs.

#include <cstdint>
#include <string>

namespace clipvane {

// What any file may take: far more than any short file needs, little
// enough that a damaged file eating memory is stopped soon.
inline constexpr std::uint64_t file_memory_base = std::uint64_t(256) << 20;
// What a file with a large index may take besides 4.5 times its index.
inline constexpr std::uint64_t index_memory_base = std::uint64_t(48) << 20;

// Half of this machine's memory, and at least 1 GiB: what the readers of
// one scan take at most together, and what one checking process may take.
std::uint64_t default_memory_limit();

// What reading a file with an index of `index_bytes` may take: 48 MiB and
// 4.5 times the index, at least file_memory_base; a little more than the
// most measured (a margin of at least a fifth), so that a 24-hour
// recording reads within 512 MiB.
std::uint64_t file_memory_allowance(std::uint64_t index_bytes);

// The address space this process has now, in bytes; 0 where the system
// does not tell. The first call opens what it reads, for good: make it
// before shutting the process in.
std::uint64_t mapped_bytes();

// Bytes in words: whole GiB as "N GiB", else "N MiB" (rounded up).
std::string memory_text(std::uint64_t bytes);

// Caps this process's address space at `bytes` (soft and hard): an
// allocation beyond it fails. Does nothing for 0.
void cap_address_space(std::uint64_t bytes);

// Lowers or raises this process's soft address-space limit to `bytes`,
// never above the hard one.
void set_address_space_allowance(std::uint64_t bytes);

} // namespace clipvane
