#!/usr/bin/python3
"""The installer's pictures, drawn from the icon artwork: the welcome and finish pages' side
picture (164 x 314) and the other pages' header picture (150 x 57), as 24-bit BMP files, which
is what NSIS takes, and the installer's own icon with every size Windows shows it in (16 to 48
pixels drawn, 256 as the PNG itself). Standard library only.

Usage: make_bitmaps.py assets/icon.png OUT_DIR   (writes side.bmp, header.bmp and setup.ico)"""
import os
import struct
import sys
import zlib

LIGHT = (234, 242, 253)  # a pale tone of the icon's blue
WHITE = (255, 255, 255)


def read_png(path):
    """(width, height, rows of RGBA tuples) of an 8-bit RGBA PNG without interlacing."""
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit("not a PNG: " + path)
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour != 6 or interlace:
        sys.exit("the artwork must be 8-bit RGBA without interlacing")
    raw, stride, rows, prev = zlib.decompress(idat), width * 4, [], bytearray(width * 4)
    for y in range(height):
        f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 4] if i >= 4 else 0
            b = prev[i]
            c = prev[i - 4] if i >= 4 else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x * 4:x * 4 + 4]) for x in range(width)])
        prev = line
    return width, height, rows


def scaled(art, size):
    """The artwork scaled to size x size by averaging, alpha-weighted."""
    width, height, rows = art
    out = []
    for ty in range(size):
        y0, y1 = ty * height // size, max((ty + 1) * height // size, ty * height // size + 1)
        line = []
        for tx in range(size):
            x0, x1 = tx * width // size, max((tx + 1) * width // size, tx * width // size + 1)
            r = g = b = a = n = 0
            for y in range(y0, y1):
                for x in range(x0, x1):
                    pr, pg, pb, pa = rows[y][x]
                    r, g, b, a, n = r + pr * pa, g + pg * pa, b + pb * pa, a + pa, n + 1
            line.append((r // a, g // a, b // a, a // n) if a else (0, 0, 0, 0))
        out.append(line)
    return out


def canvas(width, height, colour):
    return [[colour] * width for _ in range(height)]


def paste(dst, src, left, top):
    for y, line in enumerate(src):
        for x, (r, g, b, a) in enumerate(line):
            br, bg, bb = dst[top + y][left + x]
            dst[top + y][left + x] = ((r * a + br * (255 - a)) // 255, (g * a + bg * (255 - a)) // 255,
                                      (b * a + bb * (255 - a)) // 255)


def write_bmp(path, pixels):
    height, width = len(pixels), len(pixels[0])
    pad = (4 - width * 3 % 4) % 4
    body = b"".join(b"".join(bytes((b, g, r)) for r, g, b in line) + b"\0" * pad for line in reversed(pixels))
    header = struct.pack("<2sIHHI", b"BM", 54 + len(body), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(body), 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(header + info + body)


def icon_image(pixels):
    """One ICO image as a 32-bit DIB: colour with alpha, bottom-up, then an all-clear AND mask."""
    size = len(pixels)
    colour = b"".join(bytes((b, g, r, a)) for line in reversed(pixels) for r, g, b, a in line)
    mask = b"\0" * (((size + 31) // 32) * 4 * size)
    info = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(colour) + len(mask), 0, 0, 0, 0)
    return info + colour + mask


def write_ico(path, art, png):
    images = [(s, icon_image(scaled(art, s))) for s in (16, 24, 32, 48)] + [(256, png)]
    head = struct.pack("<HHH", 0, 1, len(images))
    offset, entries, bodies = 6 + 16 * len(images), b"", b""
    for size, body in images:
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(body), offset)
        offset += len(body)
        bodies += body
    with open(path, "wb") as f:
        f.write(head + entries + bodies)


def main():
    art = read_png(sys.argv[1])
    out = sys.argv[2]
    os.makedirs(out, exist_ok=True)
    side = canvas(164, 314, LIGHT)
    paste(side, scaled(art, 128), (164 - 128) // 2, 72)
    write_bmp(os.path.join(out, "side.bmp"), side)
    header = canvas(150, 57, WHITE)
    paste(header, scaled(art, 48), 150 - 48 - 6, (57 - 48) // 2)
    write_bmp(os.path.join(out, "header.bmp"), header)
    write_ico(os.path.join(out, "setup.ico"), art, open(sys.argv[1], "rb").read())


if __name__ == "__main__":
    main()
