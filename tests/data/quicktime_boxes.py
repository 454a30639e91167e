#!/usr/bin/env python3
"""Moves and adds boxes in the moov of an ffmpeg-made MP4 or MOV, so that
tests/data/make_write_fixtures.sh can lay out its tags as cameras, phones
and editors do where ffmpeg cannot. The moov must be the file's last box:
then nothing it changes moves any media data.

Usage (each reads IN and writes OUT):
  quicktime_boxes.py keys-to-moov IN OUT
      moves the metadata box with QuickTime keys (handler 'mdta') from
      moov/udta to moov, where phones keep it
  quicktime_boxes.py graft-keys IN FROM OUT
      adds FROM's moov/udta metadata box with QuickTime keys to IN's moov
  quicktime_boxes.py items-to-moov IN OUT
      moves the item list's metadata box (handler 'mdir') from moov/udta
      to moov, where some encoders and editors keep it
  quicktime_boxes.py graft-items IN FROM OUT
      adds FROM's moov/udta item list's metadata box to IN's moov
  quicktime_boxes.py add-xmp IN OUT TITLE DESCRIPTION PADDING
      adds a top-level XMP box (uuid BE7ACFCB-97A9-42E8-9C71-999491E3AFAC)
      after the moov: a packet with dc:title and dc:description in the
      x-default language and PADDING bytes of padding
  quicktime_boxes.py add-udta IN OUT TYPE TEXT [TYPE TEXT]...
      adds to moov/udta (made when missing) one box per TYPE: a QuickTime
      text ("\\xa9xyz", "\\xa9nam": a 16-bit length, a language, the text)
      when TYPE starts with \\xa9, else TEXT as the box's bytes
"""
import struct
import sys


def children(data, start, end):
    at = start
    while at + 8 <= end:
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        assert 8 <= size <= end - at, "a box that does not fit"
        yield at, size, kind
        at += size


def only(data, start, end, kind):
    found = [b for b in children(data, start, end) if b[2] == kind]
    assert len(found) == 1, "not one %r" % kind
    return found[0]


def moov_of(data):
    moov = only(data, 0, len(data), b"moov")
    assert moov[0] + moov[1] == len(data), "the moov is not the last box"
    return moov


def box(kind, payload):
    return struct.pack(">I4s", 8 + len(payload), kind) + payload


def keys_box_in_udta(data, handler=b"mdta"):
    moov = moov_of(data)
    udta = only(data, moov[0] + 8, len(data), b"udta")
    meta = only(data, udta[0] + 8, udta[0] + udta[1], b"meta")
    # ffmpeg's has a version and flags, as an ISO meta box; Apple's none.
    hdlr = meta[0] + (8 if data[meta[0] + 12:meta[0] + 16] == b"hdlr" else 12)
    assert data[hdlr + 4:hdlr + 8] == b"hdlr" and data[hdlr + 16:hdlr + 20] == handler
    return moov, udta, meta


def finish(data, moov_start, out):
    struct.pack_into(">I", data, moov_start, len(data) - moov_start)
    with open(out, "wb") as f:
        f.write(data)


def keys_to_moov(path, out, handler=b"mdta"):
    data = bytearray(open(path, "rb").read())
    moov, udta, meta = keys_box_in_udta(data, handler)
    moved = bytes(data[meta[0]:meta[0] + meta[1]])
    del data[meta[0]:meta[0] + meta[1]]
    if udta[1] - meta[1] == 8:
        del data[udta[0]:udta[0] + 8]
    else:
        struct.pack_into(">I", data, udta[0], udta[1] - meta[1])
    data += moved
    finish(data, moov[0], out)


def graft_keys(path, source, out, handler=b"mdta"):
    donor = bytearray(open(source, "rb").read())
    _, _, meta = keys_box_in_udta(donor, handler)
    data = bytearray(open(path, "rb").read())
    moov = moov_of(data)
    data += donor[meta[0]:meta[0] + meta[1]]
    finish(data, moov[0], out)


def add_udta(path, out, pairs):
    data = bytearray(open(path, "rb").read())
    moov = moov_of(data)
    added = b""
    for kind, text in pairs:
        kind = kind.encode("latin-1").decode("unicode_escape").encode("latin-1")
        value = text.encode("utf-8")
        if kind[0] == 0xA9:
            added += box(kind, struct.pack(">HH", len(value), 0x55C4) + value)
        else:
            added += box(kind, value)
    udta = [b for b in children(data, moov[0] + 8, len(data)) if b[2] == b"udta"]
    if udta:
        at, size, _ = udta[0]
        data[at + size:at + size] = added
        struct.pack_into(">I", data, at, size + len(added))
    else:
        data += box(b"udta", added)
    finish(data, moov[0], out)


XMP_UUID = bytes.fromhex("be7acfcb97a942e89c71999491e3afac")


def add_xmp(path, out, title, description, padding):
    data = bytearray(open(path, "rb").read())
    moov_of(data)

    def alt(name, value):
        return ("  <dc:%s>\n   <rdf:Alt>\n    <rdf:li xml:lang='x-default'>%s</rdf:li>\n"
                "   </rdf:Alt>\n  </dc:%s>\n" % (name, value, name))
    packet = ("<?xpacket begin='\ufeff' id='W5M0MpCehiHzreSzNTczkc9d'?>\n"
              "<x:xmpmeta xmlns:x='adobe:ns:meta/'>\n"
              "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>\n"
              " <rdf:Description rdf:about=''\n  xmlns:dc='http://purl.org/dc/elements/1.1/'\n"
              "  xmlns:xmp='http://ns.adobe.com/xap/1.0/'>\n"
              "  <xmp:CreatorTool>Kept tool</xmp:CreatorTool>\n"
              + alt("description", description) + alt("title", title)
              + " </rdf:Description>\n</rdf:RDF>\n</x:xmpmeta>\n"
              + (" " * (padding - 1) + "\n" if padding else "")
              + "<?xpacket end='w'?>").encode("utf-8")
    data += box(b"uuid", XMP_UUID + packet)
    with open(out, "wb") as f:
        f.write(data)


def main(argv):
    if len(argv) == 4 and argv[1] == "keys-to-moov":
        keys_to_moov(argv[2], argv[3])
    elif len(argv) == 5 and argv[1] == "graft-keys":
        graft_keys(argv[2], argv[3], argv[4])
    elif len(argv) == 7 and argv[1] == "add-xmp":
        add_xmp(argv[2], argv[3], argv[4], argv[5], int(argv[6]))
    elif len(argv) == 4 and argv[1] == "items-to-moov":
        keys_to_moov(argv[2], argv[3], b"mdir")
    elif len(argv) == 5 and argv[1] == "graft-items":
        graft_keys(argv[2], argv[3], argv[4], b"mdir")
    elif len(argv) >= 6 and len(argv) % 2 == 0 and argv[1] == "add-udta":
        add_udta(argv[2], argv[3], list(zip(argv[4::2], argv[5::2])))
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
