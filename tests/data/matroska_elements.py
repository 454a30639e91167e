#!/usr/bin/env python3
"""Changes the elements of an ffmpeg-made MKV, so that
tests/data/make_write_fixtures.sh can lay it out as other muxers do where
ffmpeg and mkvmerge cannot.

Usage (reads IN and writes OUT):
  matroska_elements.py unknown-size-clusters IN OUT
      marks the size of the segment and of every cluster unknown, as live
      recorders write them (each size keeps its width: nothing moves)
"""
import sys

SEGMENT, CLUSTER = 0x18538067, 0x1F43B675


def element_id(data, at):
    first = data[at]
    width = 1 if first & 0x80 else 2 if first & 0x40 else 3 if first & 0x20 else 4
    return int.from_bytes(data[at:at + width], "big"), width


def size_of(data, at):
    first = data[at]
    width = next(w for w in range(1, 9) if first & (0x80 >> (w - 1)))
    value = first & (0xFF >> width)
    for b in data[at + 1:at + width]:
        value = (value << 8) | b
    return value, width


def unknown(data, at, width):
    data[at] = 0xFF >> (width - 1)
    for i in range(1, width):
        data[at + i] = 0xFF


def unknown_size_clusters(path, out):
    data = bytearray(open(path, "rb").read())
    at, clusters = 0, 0
    while at < len(data):
        kind, id_width = element_id(data, at)
        size, size_width = size_of(data, at + id_width)
        body = at + id_width + size_width
        if kind == SEGMENT:
            unknown(data, at + id_width, size_width)
            at = body  # into the segment
            continue
        if kind == CLUSTER:
            unknown(data, at + id_width, size_width)
            clusters += 1
        at = body + size
    assert clusters, "no cluster"
    with open(out, "wb") as f:
        f.write(data)


def main(argv):
    if len(argv) == 4 and argv[1] == "unknown-size-clusters":
        unknown_size_clusters(argv[2], argv[3])
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
