#!/usr/bin/python3
"""Prints reference Lanczos resizes, computed by Pillow, for test_header_image.cpp.

The input is the same formula the test uses: channel c of pixel (x, y) is
(x * 37 + y * 91 + c * 53) * 7 % 256. Run with Debian's python3-pil:
    /usr/bin/python3 tests/data/lanczos_reference.py
"""
from PIL import Image


def source(w, h):
    img = Image.new("RGB", (w, h))
    img.putdata([tuple((x * 37 + y * 91 + c * 53) * 7 % 256 for c in range(3))
                 for y in range(h) for x in range(w)])
    return img


for (sw, sh), (dw, dh) in [((9, 7), (4, 3)), ((5, 4), (11, 6))]:
    out = source(sw, sh).resize((dw, dh), Image.LANCZOS)
    values = [v for px in out.getdata() for v in px]
    print(f"// {sw}x{sh} -> {dw}x{dh}")
    print("{" + ", ".join(map(str, values)) + "}")
