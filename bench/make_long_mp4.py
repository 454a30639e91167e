#!/usr/bin/env python3
"""A long recording's MP4 (or MOV) with a real index (moov) and a sparse
media box: H.264 video at FPS with a key frame a second and B-frames (a
composition offset per frame), AAC audio at 48 kHz, one chunk per frame
with 64-bit offsets: an index as heavy as any camera's for its length.
Prints the index's size in bytes.
Usage: make_long_mp4.py OUT SECONDS FPS [mov]"""
import struct, sys

out, seconds, fps = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
quicktime = len(sys.argv) > 4 and sys.argv[4] == "mov"

def box(kind, *parts):
    body = b"".join(parts)
    return struct.pack(">I", 8 + len(body)) + kind + body

def full(kind, version, flags, *parts):
    return box(kind, struct.pack(">I", (version << 24) | flags), *parts)

video_samples = int(seconds * fps)
audio_samples = int(seconds * 48000 / 1024)
video_size, audio_size = 20000, 400
mdat_header = 16
media_start = 0  # filled below

def stbl(sample_count, sample_size_of, entry_stsd, delta, offsets, sync=None, ctts=False):
    parts = [entry_stsd, full(b"stts", 0, 0, struct.pack(">III", 1, sample_count, delta))]
    if sync is not None:
        parts.append(full(b"stss", 0, 0, struct.pack(">I", len(sync)), struct.pack(">%dI" % len(sync), *sync)))
    if ctts:
        pattern = [2 * delta, 0, delta]
        entries = b"".join(struct.pack(">II", 1, pattern[i % 3]) for i in range(sample_count))
        parts.append(full(b"ctts", 0, 0, struct.pack(">I", sample_count), entries))
    parts.append(full(b"stsc", 0, 0, struct.pack(">IIII", 1, 1, 1, 1)))
    sizes = [sample_size_of(i) for i in range(sample_count)]
    parts.append(full(b"stsz", 0, 0, struct.pack(">II", 0, sample_count), struct.pack(">%dI" % sample_count, *sizes)))
    parts.append(full(b"co64", 0, 0, struct.pack(">I", sample_count), struct.pack(">%dQ" % sample_count, *offsets)))
    return box(b"stbl", *parts)

avcc = box(b"avcC", bytes([1, 0x64, 0, 0x28, 0xff, 0xe1]) + struct.pack(">H", 4) + b"\x67\x64\x00\x28"
           + b"\x01" + struct.pack(">H", 4) + b"\x68\xee\x3c\x80")
avc1 = box(b"avc1", b"\0" * 6 + struct.pack(">H", 1) + b"\0" * 16 + struct.pack(">HH", 1920, 1080)
           + struct.pack(">II", 0x480000, 0x480000) + b"\0" * 4 + struct.pack(">H", 1) + b"\0" * 32
           + struct.pack(">Hh", 24, -1), avcc)
esds = full(b"esds", 0, 0, bytes([3, 25, 0, 1, 0, 4, 17, 0x40, 0x15]) + b"\0" * 3 + struct.pack(">II", 128000, 128000)
            + bytes([5, 2, 0x11, 0x90, 6, 1, 2]))
mp4a = box(b"mp4a", b"\0" * 6 + struct.pack(">H", 1) + b"\0" * 8 + struct.pack(">HHHHI", 2, 16, 0, 0, 48000 << 16), esds)

# Interleaved: each second of video, then its audio.
def offsets(start):
    v, a, at = [], [], start
    per_second_audio = 48000 / 1024
    ai = 0
    for s in range(video_samples):
        v.append(at); at += video_size
        while ai < audio_samples and ai < (s + 1) / fps * per_second_audio:
            a.append(at); at += audio_size; ai += 1
    while ai < audio_samples:
        a.append(at); at += audio_size; ai += 1
    return v, a, at

def moov(start):
    v_off, a_off, end = offsets(start)
    duration_ms = int(seconds * 1000)
    def trak(track_id, handler, timescale, duration, minf_head, stbl_box):
        tkhd = full(b"tkhd", 0, 3, struct.pack(">IIIII", 0, 0, track_id, 0, duration_ms) + b"\0" * 8
                    + struct.pack(">hhhH", 0, 0, 0x100 if handler == b"soun" else 0, 0)
                    + struct.pack(">9I", 0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000)
                    + struct.pack(">II", (1920 << 16) if handler == b"vide" else 0, (1080 << 16) if handler == b"vide" else 0))
        mdhd = full(b"mdhd", 1, 0, struct.pack(">QQIQ", 0, 0, timescale, duration) + struct.pack(">HH", 0x55c4, 0))
        hdlr = full(b"hdlr", 0, 0, b"\0" * 4 + handler + b"\0" * 12 + b"handler\0")
        dinf = box(b"dinf", full(b"dref", 0, 0, struct.pack(">I", 1), full(b"url ", 0, 1)))
        return box(b"trak", tkhd, box(b"mdia", mdhd, hdlr, box(b"minf", minf_head, dinf, stbl_box)))
    vstbl = stbl(video_samples, lambda i: video_size, full(b"stsd", 0, 0, struct.pack(">I", 1), avc1), 1000,
                 v_off, sync=list(range(1, video_samples + 1, fps)), ctts=True)
    astbl = stbl(audio_samples, lambda i: audio_size, full(b"stsd", 0, 0, struct.pack(">I", 1), mp4a), 1024, a_off)
    mvhd = full(b"mvhd", 0, 0, struct.pack(">IIII", 0, 0, 1000, duration_ms) + struct.pack(">IH", 0x10000, 0x100)
                + b"\0" * 10 + struct.pack(">9I", 0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000) + b"\0" * 24
                + struct.pack(">I", 3))
    udta = box(b"udta", box(b"\xa9nam", struct.pack(">HH", 9, 0) + b"long take"))
    return box(b"moov", mvhd,
               trak(1, b"vide", fps * 1000, video_samples * 1000, full(b"vmhd", 0, 1, b"\0" * 8), vstbl),
               trak(2, b"soun", 48000, audio_samples * 1024, full(b"smhd", 0, 0, b"\0" * 4), astbl), udta), end

ftyp = box(b"ftyp", (b"qt  " + b"\0\0\0\0" + b"qt  ") if quicktime else (b"isom" + b"\0\0\2\0" + b"isomiso2avc1mp41"))
# The offsets depend on the index's size, which does not depend on them.
probe, _ = moov(0)
start = len(ftyp) + len(probe) + mdat_header
index, end = moov(start)
with open(out, "wb") as f:
    f.write(ftyp + index)
    f.write(struct.pack(">I", 1) + b"mdat" + struct.pack(">Q", end - start + mdat_header))
    f.truncate(end)
print(len(index))
