#!/usr/bin/env python3
"""Searches for damaged videos that make a media reader hang, crash or eat memory.

Takes the small videos in tests/data/scan/ (and, when ffmpeg is installed,
a few more seeds it makes itself), writes mutants of them (byte flips,
truncations, bogus MP4 box sizes, bogus Matroska element sizes, duplicated,
nested or looping boxes, bent table counts and offsets), runs a probe
command on each with a time limit, one at a time, and keeps the mutants
that ran longer than a threshold, died of a signal or used much memory.

The probe is any command that reads the file named by its last argument;
the script does not need this program to be built.

Usage:
  tests/data/find_hanging_videos.py --probe "PROBE [ARGS...]" [options]

  --probe CMD        command to run; the mutant's path is appended
  --seed N           random seed; the same seed and seed videos give the
                     same mutants (default 1)
  --count N          number of mutants to try (default 2000)
  --first N          index of the first mutant (default 0)
  --timeout S        kill the probe after S seconds (default 5)
  --threshold S      keep mutants that ran at least S seconds (default 2)
  --memory-mb M      keep mutants whose probe used over M MiB (default 1024)
  --memory-cap-mb M  address-space limit for the probe (default 4096)
  --out DIR          where kept mutants go (default ./hanging-videos)
  --no-ffmpeg        use only the committed seeds, not ffmpeg-made ones
  --write INDEX FILE write mutant INDEX to FILE and exit (no probe run)

Examples:
  tests/data/find_hanging_videos.py --probe "./probe" --seed 1 --count 2000
  tests/data/find_hanging_videos.py --seed 3 --no-ffmpeg --write 1568 mutant.mp4

Mutant INDEX is made from its own random stream (seeded by SEED and INDEX),
so it can be remade alone with --write. Seeds made by ffmpeg depend on the
ffmpeg version; --no-ffmpeg gives mutants that depend only on the repo.
Kept mutants are named CLASS-INDEX-SEEDVIDEO.EXT (CLASS: hang, crash,
memory) and listed with their mutations in DIR/found.tsv. Many "hangs" are
a loop over a damaged 32-bit count that ends after minutes: run a kept
mutant again with a much longer limit before calling it endless.
"""

import argparse
import os
import random
import resource
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
SCAN_DIR = HERE / "scan"
VIDEO_EXTS = (".mp4", ".mov", ".mkv")
# Nesting the mutators look into; deeper levels are left as they are.
MAX_DEPTH = 32

# ---------------------------------------------------------------- seeds


def committed_seeds():
    seeds = []
    for path in sorted(SCAN_DIR.iterdir(), key=lambda p: p.name.encode()):
        if not path.is_file() or path.name.startswith("._"):
            continue
        if path.suffix.lower() in VIDEO_EXTS:
            seeds.append((path.name, path.read_bytes()))
    return seeds


# Extra seeds with the structures the committed ones lack: audio tracks,
# H.264 and VP8, fragments, the index before the data, chapters and tags.
FFMPEG_SEEDS = [
    ("h264_aac.mp4", ["-c:v", "libx264", "-c:a", "aac", "-metadata", "title=Seed"]),
    ("faststart.mp4", ["-c:v", "libx264", "-c:a", "aac", "-movflags", "+faststart"]),
    ("fragmented.mp4", ["-c:v", "libx264", "-c:a", "aac",
                        "-movflags", "frag_keyframe+empty_moov+default_base_moof"]),
    ("pcm.mov", ["-c:v", "mpeg4", "-c:a", "pcm_s16le", "-metadata", "comment=Seed"]),
    ("chapters.mkv", ["-c:v", "libx264", "-c:a", "aac", "-metadata", "title=Seed"]),
    ("vp8.mkv", ["-c:v", "libvpx", "-c:a", "libopus", "-cluster_size_limit", "200"]),
]

CHAPTERS = """;FFMETADATA1
title=Seed
[CHAPTER]
TIMEBASE=1/1000
START=0
END=200
title=One
[CHAPTER]
TIMEBASE=1/1000
START=200
END=400
title=Two
"""


def ffmpeg_seeds(workdir):
    if not shutil.which("ffmpeg"):
        print("ffmpeg not found: using the committed seeds only", file=sys.stderr)
        return []
    meta = Path(workdir) / "chapters.txt"
    meta.write_text(CHAPTERS)
    seeds = []
    for name, options in FFMPEG_SEEDS:
        out = Path(workdir) / name
        extra = ["-i", str(meta), "-map", "0", "-map", "1", "-map_chapters", "2"] \
            if name == "chapters.mkv" else ["-map", "0", "-map", "1"]
        cmd = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y",
               "-f", "lavfi", "-i", "color=c=steelblue:s=16x16:r=10:d=0.4",
               "-f", "lavfi", "-i", "sine=f=440:r=8000:d=0.4",
               *extra, "-ac", "1", "-fflags", "+bitexact",
               "-flags:v", "+bitexact", "-flags:a", "+bitexact", *options, str(out)]
        if subprocess.run(cmd).returncode == 0:
            seeds.append(("ff-" + name, out.read_bytes()))
        else:
            print(f"ffmpeg could not make {name}; skipped", file=sys.stderr)
    return seeds


# ---------------------------------------------------------------- MP4 boxes

# Boxes holding other boxes, with the bytes before their first child.
MP4_CHILDREN = {
    b"moov": 0, b"trak": 0, b"mdia": 0, b"minf": 0, b"stbl": 0, b"udta": 0,
    b"edts": 0, b"dinf": 0, b"moof": 0, b"traf": 0, b"mvex": 0, b"ilst": 0,
    b"tref": 0, b"mfra": 0, b"sinf": 0, b"schi": 0, b"gmhd": 0, b"tapt": 0,
    b"meta": 4, b"stsd": 8, b"dref": 8, b"avc1": 78, b"mp4v": 78, b"mp4a": 28,
    b"sowt": 28, b"twos": 28, b"lpcm": 28, b"\xa9nam": 0, b"\xa9cmt": 0,
    b"\xa9too": 0, b"titl": 0,
}
MP4_TYPES = [b"moov", b"trak", b"mdia", b"minf", b"stbl", b"udta", b"meta", b"mdat",
             b"free", b"stsd", b"stco", b"co64", b"stsz", b"stsc", b"stts", b"ftyp",
             b"moof", b"traf", b"trun", b"sidx", b"ilst", b"uuid", b"wide", b"edts"]


class Box:
    def __init__(self, pos, size, header, kind, ancestors):
        self.pos, self.size, self.header, self.kind = pos, size, header, kind
        self.ancestors = ancestors  # enclosing boxes, outermost first

    @property
    def end(self):
        return self.pos + self.size


def plausible_type(kind):
    return all(32 <= c < 127 or c == 0xA9 for c in kind)


def mp4_boxes(data, start=0, end=None, ancestors=(), out=None):
    end = len(data) if end is None else end
    out = [] if out is None else out
    pos = start
    while pos + 8 <= end:
        size, kind = struct.unpack_from(">I4s", data, pos)
        header = 8
        if not plausible_type(kind):
            break
        if size == 1:
            if pos + 16 > end:
                break
            size = struct.unpack_from(">Q", data, pos + 8)[0]
            header = 16
        elif size == 0:
            size = end - pos
        if size < header or pos + size > end:
            break
        box = Box(pos, size, header, kind, ancestors)
        out.append(box)
        skip = MP4_CHILDREN.get(kind)
        if skip is not None and len(ancestors) < MAX_DEPTH:
            mp4_boxes(data, pos + header + skip, pos + size, ancestors + (box,), out)
        pos += size
    return out


def grow_mp4_ancestors(data, box, delta):
    # Keeps the enclosing boxes' 32-bit sizes right after bytes were added.
    for parent in box.ancestors:
        if parent.header == 8:
            size = struct.unpack_from(">I", data, parent.pos)[0]
            if size and size + delta < 2**32:
                struct.pack_into(">I", data, parent.pos, size + delta)


def mut_box_size(rng, data, boxes):
    box = rng.choice(boxes)
    remaining = len(data) - box.pos
    parent_end = box.ancestors[-1].end if box.ancestors else len(data)
    new = rng.choice([0, 1, rng.randint(2, 7), 8, box.size - 1, box.size + 1,
                      box.size + rng.randint(2, 256), max(8, box.size - rng.randint(2, 64)),
                      box.size * 2, parent_end - box.pos + 8, remaining + rng.randint(1, 64),
                      0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, rng.getrandbits(32)])
    new &= 0xFFFFFFFF
    struct.pack_into(">I", data, box.pos, new)
    return f"box_size {box.kind.decode('latin-1')}@{box.pos} {box.size}->{new}"


def mut_box_largesize(rng, data, boxes):
    # A 64-bit size, possibly one that wraps the reader's position back to
    # an earlier box, the start of the box or of the file, or before it.
    box = rng.choice(boxes)
    earlier = rng.choice([b.pos for b in boxes if b.pos <= box.pos])
    new = rng.choice([2**64 - 1, 2**63, 2**64 - box.pos, 2**64 - (box.pos - earlier) if
                      box.pos != earlier else 2**64 - 8, box.size + 8 + rng.randint(1, 2**40),
                      2**64 - box.pos - rng.randint(1, 4096), rng.getrandbits(64),
                      2**64 - 16, 16]) & (2**64 - 1)
    payload = data[box.pos + box.header:box.end]
    new_box = struct.pack(">I4sQ", 1, box.kind, new) + payload
    data[box.pos:box.end] = new_box
    if rng.random() < 0.5:
        grow_mp4_ancestors(data, box, len(new_box) - box.size)
    return f"box_largesize {box.kind.decode('latin-1')}@{box.pos} ->{new:#x}"


def mut_box_dup(rng, data, boxes):
    box = rng.choice(boxes)
    copies = rng.choice([1, 1, 2, 16, 200])
    chunk = bytes(data[box.pos:box.end])
    data[box.end:box.end] = chunk * copies
    fixed = rng.random() < 0.7
    if fixed:
        grow_mp4_ancestors(data, box, len(chunk) * copies)
    return f"box_dup {box.kind.decode('latin-1')}@{box.pos} x{copies} fixed={fixed}"


def mut_box_nest(rng, data, boxes):
    # Wraps a box in many boxes of a container type: deep nesting.
    box = rng.choice(boxes)
    kind = rng.choice([box.kind if box.kind in MP4_CHILDREN else b"moov", b"udta", b"trak",
                       b"moov", b"meta", b"ilst"])
    depth = rng.choice([8, 64, 500, 3000])
    inner = bytes(data[box.pos:box.end])
    extra = 4 if kind == b"meta" else 0
    for _ in range(depth):
        inner = struct.pack(">I4s", len(inner) + 8 + extra, kind) + b"\0" * extra + inner
    data[box.pos:box.end] = inner
    grow_mp4_ancestors(data, box, len(inner) - box.size)
    return f"box_nest {box.kind.decode('latin-1')}@{box.pos} in {kind.decode('latin-1')} x{depth}"


def mut_box_type(rng, data, boxes):
    box = rng.choice(boxes)
    new = rng.choice(MP4_TYPES)
    data[box.pos + 4:box.pos + 8] = new
    return f"box_type {box.kind.decode('latin-1')}@{box.pos} ->{new.decode('latin-1')}"


def mut_box_field(rng, data, boxes):
    # A count, offset or size inside a box set to an extreme value.
    leaves = [b for b in boxes if b.kind not in MP4_CHILDREN and b.size > b.header + 4] or boxes
    box = rng.choice(leaves)
    start = box.pos + box.header
    words = max(1, (box.end - start) // 4)
    # Full boxes keep their entry count just after version and flags.
    word = rng.choice([1, 1, 0, 2, 3, rng.randrange(words)]) if words > 1 else 0
    at = start + 4 * min(word, words - 1)
    if at + 4 > len(data):
        return mut_flip(rng, data, boxes)
    new = rng.choice([0, 1, 0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, 0x10000000, 0xFFFF,
                      rng.getrandbits(32), rng.randint(2, 64), box.pos, len(data) + 1])
    struct.pack_into(">I", data, at, new)
    return f"box_field {box.kind.decode('latin-1')}@{box.pos}+{at - box.pos} ->{new:#x}"


def mut_chunk_offsets(rng, data, boxes):
    tables = [b for b in boxes if b.kind in (b"stco", b"co64", b"tfhd", b"trun", b"sidx", b"tfra")]
    if not tables:
        return mut_box_field(rng, data, boxes)
    box = rng.choice(tables)
    target = rng.choice([0, box.pos, rng.choice(boxes).pos, len(data), 2**32 - 1,
                         rng.getrandbits(32)])
    start = box.pos + box.header + 8
    count = 0
    for at in range(start, box.end - 3, 8 if box.kind == b"co64" else 4):
        if box.kind == b"co64" and at + 8 <= box.end:
            struct.pack_into(">Q", data, at, target)
        else:
            struct.pack_into(">I", data, at, target & 0xFFFFFFFF)
        count += 1
    return f"offsets {box.kind.decode('latin-1')}@{box.pos} x{count} ->{target:#x}"


# ---------------------------------------------------------------- Matroska elements

EBML_MASTERS = {
    0x1A45DFA3, 0x18538067, 0x114D9B74, 0x4DBB, 0x1549A966, 0x1654AE6B, 0xAE, 0xE0,
    0xE1, 0x1F43B675, 0xA0, 0x1C53BB6B, 0xBB, 0xB7, 0x1043A770, 0x45B9, 0xB6, 0x80,
    0x1254C367, 0x7373, 0x63C0, 0x67C8, 0x6D80, 0x6240, 0x5034, 0x5035, 0x75A1,
    0x8E, 0xE8, 0x6924, 0x69BF, 0x7E5B, 0x7E7B, 0x55B0, 0x55D0, 0x7670, 0xE2, 0xE3,
}
EBML_UNIT_IDS = {0x53AC: "SeekPosition", 0xF1: "CueClusterPosition", 0x2AD7B1: "TimestampScale",
                 0x23E383: "DefaultDuration", 0xE7: "ClusterTimestamp", 0xB3: "CueTime",
                 0xB0: "PixelWidth", 0xBA: "PixelHeight", 0xD7: "TrackNumber"}
EBML_IDS = [0x18538067, 0x114D9B74, 0x1F43B675, 0x1C53BB6B, 0x1654AE6B, 0x1549A966,
            0x1043A770, 0x1254C367, 0xAE, 0xA3, 0xA0, 0xEC, 0x4DBB, 0xBB, 0xB6]


class Element:
    def __init__(self, pos, ident, size_pos, size_len, size, body, end, ancestors):
        self.pos, self.ident, self.size_pos, self.size_len = pos, ident, size_pos, size_len
        self.size, self.body, self.end, self.ancestors = size, body, end, ancestors


def read_vint(data, pos, keep_marker):
    if pos >= len(data) or data[pos] == 0:
        return None
    length = 9 - data[pos].bit_length()
    if pos + length > len(data):
        return None
    value = data[pos] if keep_marker else data[pos] & (0xFF >> length)
    for byte in data[pos + 1:pos + length]:
        value = (value << 8) | byte
    return value, length


def ebml_elements(data, start=0, end=None, ancestors=(), out=None):
    end = len(data) if end is None else end
    out = [] if out is None else out
    pos = start
    while pos < end:
        ident = read_vint(data, pos, True)
        if not ident or ident[1] > 4:
            break
        size = read_vint(data, pos + ident[1], False)
        if not size:
            break
        size_pos, size_len = pos + ident[1], size[1]
        body = size_pos + size_len
        unknown = size[0] == (1 << (7 * size_len)) - 1
        stop = end if unknown else body + size[0]
        if stop > end:
            break
        element = Element(pos, ident[0], size_pos, size_len, size[0], body, stop, ancestors)
        out.append(element)
        if ident[0] in EBML_MASTERS and len(ancestors) < MAX_DEPTH:
            ebml_elements(data, body, stop, ancestors + (element,), out)
        pos = stop
    return out


def write_vint(data, pos, length, value):
    value |= 1 << (7 * length)
    data[pos:pos + length] = value.to_bytes(length, "big")


def grow_ebml_ancestors(data, element, delta):
    for parent in element.ancestors:
        limit = (1 << (7 * parent.size_len)) - 1
        if parent.size != limit and parent.size + delta < limit:
            write_vint(data, parent.size_pos, parent.size_len, parent.size + delta)


def mut_ebml_size(rng, data, elements):
    el = rng.choice(elements)
    limit = (1 << (7 * el.size_len)) - 1
    parent_end = el.ancestors[-1].end if el.ancestors else len(data)
    new = rng.choice([0, limit, 1, el.size - 1, el.size + 1, el.size + rng.randint(2, 300),
                      limit - 1, parent_end - el.body + rng.randint(1, 16),
                      rng.getrandbits(7 * el.size_len), max(0, el.size - rng.randint(2, 40))])
    new = max(0, min(new, limit))
    write_vint(data, el.size_pos, el.size_len, new)
    return f"ebml_size {el.ident:#x}@{el.pos} {el.size}->{new}"


def mut_ebml_size_length(rng, data, elements):
    el = rng.choice(elements)
    new = rng.choice([0x00, 0x01, 0x01, 0xFF, 0x08 | (data[el.size_pos] & 0x07)])
    data[el.size_pos] = new
    return f"ebml_size_length {el.ident:#x}@{el.pos} first byte ->{new:#x}"


def mut_ebml_dup(rng, data, elements):
    el = rng.choice(elements)
    copies = rng.choice([1, 1, 2, 16, 200])
    chunk = bytes(data[el.pos:el.end])
    data[el.end:el.end] = chunk * copies
    fixed = rng.random() < 0.7
    if fixed:
        grow_ebml_ancestors(data, el, len(chunk) * copies)
    return f"ebml_dup {el.ident:#x}@{el.pos} x{copies} fixed={fixed}"


def mut_ebml_nest(rng, data, elements):
    el = rng.choice(elements)
    ident = rng.choice([el.ident if el.ident in EBML_MASTERS else 0x18538067,
                        0x18538067, 0x1F43B675, 0x114D9B74, 0xB6, 0x1254C367])
    depth = rng.choice([8, 64, 500, 3000])
    inner = bytes(data[el.pos:el.end])
    id_bytes = ident.to_bytes((ident.bit_length() + 7) // 8, "big")
    for _ in range(depth):
        inner = id_bytes + (len(inner) | (1 << 56)).to_bytes(8, "big") + inner
    data[el.pos:el.end] = inner
    grow_ebml_ancestors(data, el, len(inner) - (el.end - el.pos))
    return f"ebml_nest {el.ident:#x}@{el.pos} in {ident:#x} x{depth}"


def mut_ebml_id(rng, data, elements):
    el = rng.choice(elements)
    old_len = el.size_pos - el.pos
    new = rng.choice(EBML_IDS)
    new_bytes = new.to_bytes((new.bit_length() + 7) // 8, "big")
    data[el.pos:el.size_pos] = new_bytes
    grow_ebml_ancestors(data, el, len(new_bytes) - old_len)
    return f"ebml_id {el.ident:#x}@{el.pos} ->{new:#x}"


def mut_ebml_uint(rng, data, elements):
    # Seek targets, cue positions, scales and counts set to extreme values,
    # a seek possibly pointing back at the seek table itself.
    uints = [e for e in elements if e.ident in EBML_UNIT_IDS and 0 < e.end - e.body <= 8]
    uints = uints or [e for e in elements if e.ident not in EBML_MASTERS and 0 < e.end - e.body <= 8]
    if not uints:
        return mut_ebml_size(rng, data, elements)
    el = rng.choice(uints)
    width = el.end - el.body
    segment = next((a for a in el.ancestors if a.ident == 0x18538067), None)
    back = [e.pos - segment.body for e in elements if segment and segment.body <= e.pos < el.pos]
    new = rng.choice([0, 1, (1 << (8 * width)) - 1, rng.getrandbits(8 * width),
                      rng.choice(back) if back else 0, len(data)])
    new &= (1 << (8 * width)) - 1
    data[el.body:el.end] = new.to_bytes(width, "big")
    name = EBML_UNIT_IDS.get(el.ident, hex(el.ident))
    return f"ebml_uint {name}@{el.pos} ->{new:#x}"


# ---------------------------------------------------------------- any file


def mut_flip(rng, data, _):
    flips = []
    for _ in range(rng.choice([1, 1, 2, 4, 8, 16])):
        at = rng.randrange(len(data))
        data[at] = rng.choice([data[at] ^ (1 << rng.randrange(8)), rng.getrandbits(8),
                               0x00, 0xFF, 0x7F, 0x80])
        flips.append(str(at))
    return "flip " + ",".join(flips)


def mut_truncate(rng, data, _):
    at = rng.randint(1, len(data) - 1)
    del data[at:]
    return f"truncate {at}"


def mut_splice(rng, data, _):
    # Copies a stretch of the file over or into another place.
    a = rng.randrange(len(data))
    length = rng.randint(1, min(256, len(data) - a))
    chunk = bytes(data[a:a + length])
    b = rng.randrange(len(data))
    if rng.random() < 0.5:
        data[b:b + length] = chunk
        return f"splice copy {a}+{length} over {b}"
    data[b:b] = chunk * rng.choice([1, 2, 8])
    return f"splice insert {a}+{length} at {b}"


STRUCTURAL = {
    "mp4": [(mut_box_size, 6), (mut_box_largesize, 3), (mut_box_dup, 3), (mut_box_nest, 1),
            (mut_box_type, 2), (mut_box_field, 6), (mut_chunk_offsets, 2)],
    "mkv": [(mut_ebml_size, 6), (mut_ebml_size_length, 2), (mut_ebml_dup, 3),
            (mut_ebml_nest, 1), (mut_ebml_id, 2), (mut_ebml_uint, 5)],
}
GENERIC = [(mut_flip, 5), (mut_truncate, 2), (mut_splice, 2)]


def make_mutant(seeds, seed, index):
    rng = random.Random(f"{seed}/{index}")
    name, original = seeds[rng.randrange(len(seeds))]
    family = "mkv" if original[:4] == b"\x1a\x45\xdf\xa3" else "mp4"
    data = bytearray(original)
    steps = []
    for _ in range(rng.choice([1, 1, 1, 2, 2, 3])):
        parts = mp4_boxes(data) if family == "mp4" else ebml_elements(data)
        table = GENERIC + (STRUCTURAL[family] if parts else [])
        funcs, weights = zip(*table)
        func = rng.choices(funcs, weights)[0]
        if len(data) < 2:
            break
        steps.append(func(rng, data, parts))
    return name, bytes(data), "; ".join(steps)


# ---------------------------------------------------------------- running the probe


def run_probe(command, path, timeout, memory_cap_mb):
    def limit():
        cap = memory_cap_mb * 1024 * 1024
        resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))

    start = time.monotonic()
    proc = subprocess.Popen(command + [str(path)], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            start_new_session=True, preexec_fn=limit)
    os.set_blocking(proc.stderr.fileno(), False)
    err = b""
    delay = 0.001
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        try:
            err += proc.stderr.read() or b""
        except BlockingIOError:
            pass
        if pid:
            break
        if time.monotonic() - start > timeout:
            os.killpg(proc.pid, signal.SIGKILL)
            pid, status, usage = os.wait4(proc.pid, 0)
            elapsed = time.monotonic() - start
            proc.stderr.close()
            return elapsed, None, usage.ru_maxrss // 1024, err
        time.sleep(delay)
        delay = min(delay * 2, 0.05)
    elapsed = time.monotonic() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    proc.stderr.close()
    return elapsed, proc.returncode, usage.ru_maxrss // 1024, err


def classify(args, elapsed, code, rss_mb, err):
    if b"bad_alloc" in err or rss_mb > args.memory_mb:
        return "memory"
    if code is not None and code < 0:
        return "crash"
    if code is None or elapsed >= args.threshold:
        return "hang"
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--probe")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--count", type=int, default=2000)
    parser.add_argument("--first", type=int, default=0)
    parser.add_argument("--timeout", type=float, default=5.0)
    parser.add_argument("--threshold", type=float, default=2.0)
    parser.add_argument("--memory-mb", type=int, default=1024)
    parser.add_argument("--memory-cap-mb", type=int, default=4096)
    parser.add_argument("--out", default="hanging-videos")
    parser.add_argument("--no-ffmpeg", action="store_true")
    parser.add_argument("--write", nargs=2, metavar=("INDEX", "FILE"))
    args = parser.parse_args()
    if not args.write and not args.probe:
        parser.error("--probe is required unless --write is given")

    with tempfile.TemporaryDirectory(prefix="mutants-") as work:
        seeds = committed_seeds() + ([] if args.no_ffmpeg else ffmpeg_seeds(work))
        if args.write:
            name, data, steps = make_mutant(seeds, args.seed, int(args.write[0]))
            Path(args.write[1]).write_bytes(data)
            print(f"{args.write[1]}: {len(data)} bytes from {name}: {steps}")
            return 0

        command = shlex.split(args.probe)
        out = Path(args.out)
        out.mkdir(parents=True, exist_ok=True)
        found = 0
        with open(out / "found.tsv", "a", encoding="utf-8") as log:
            for index in range(args.first, args.first + args.count):
                name, data, steps = make_mutant(seeds, args.seed, index)
                ext = Path(name).suffix.lower()
                path = Path(work) / f"mutant{ext}"
                path.write_bytes(data)
                elapsed, code, rss_mb, err = run_probe(command, path, args.timeout,
                                                       args.memory_cap_mb)
                kind = classify(args, elapsed, code, rss_mb, err)
                if kind:
                    found += 1
                    stem = Path(name).stem.replace(" ", "_")
                    kept = out / f"{kind}-{index}-{stem}{ext}"
                    kept.write_bytes(data)
                    status = "killed" if code is None else f"exit {code}"
                    line = (f"{kind}\t{index}\t{args.seed}\t{name}\t{len(data)}\t"
                            f"{elapsed:.2f}s\t{status}\t{rss_mb}MiB\t{steps}")
                    log.write(line + "\n")
                    log.flush()
                    print(line, flush=True)
                if (index - args.first + 1) % 100 == 0:
                    print(f"... {index - args.first + 1}/{args.count} tried, {found} kept",
                          file=sys.stderr, flush=True)
    print(f"{found} of {args.count} mutants kept in {out}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
