#pragma once

// Whether a Matroska file's clusters say how long they are. Live
// recorders write each cluster before they know its length and mark its
// size unknown; mkvpropedit then writes a file that players warn about or
// misread, so such a file is not written. Read from the element headers
// before the first cluster: a handful of reads, whatever the file's size.
// Every size comes from an untrusted file and is checked.

namespace clipvane {

// True when the Matroska file open on `fd` has a first cluster of
// unknown size. False for any other file, one whose elements cannot be
// followed up to a cluster, or one that cannot be read.
bool has_unsized_clusters(int fd);

} // namespace clipvane
