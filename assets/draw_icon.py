#!/usr/bin/env python3
"""Draws the hub's 256 x 256 RGBA icon (assets/icon.png): a blue rounded tile with a white
printer frame, its nozzle over a part being printed, and three spools linked to a hub node.
Standard library only, so any Debian python3 can redraw it: python3 assets/draw_icon.py"""
import math
import os
import struct
import zlib

SIZE = 256
SS = 4  # supersampling per axis, for smooth edges

BLUE = (30, 111, 232)
WHITE = (255, 255, 255)
GREEN = (21, 163, 74)
AMBER = (217, 119, 6)
NAVY = (17, 24, 39)


def rounded_rect(x, y, x0, y0, x1, y1, r):
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r and x0 <= x <= x1 and y0 <= y <= y1


def circle(x, y, cx, cy, r):
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def segment(x, y, ax, ay, bx, by, w):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    px, py = ax + t * dx, ay + t * dy
    return (x - px) ** 2 + (y - py) ** 2 <= (w / 2) ** 2


def shade(x, y):
    """Colour (r, g, b, a) of the point (x, y) in icon pixels; later layers win."""
    if not rounded_rect(x, y, 8, 8, 248, 248, 52):
        return (0, 0, 0, 0)
    c = BLUE
    # Printer frame: two posts and a top beam.
    if rounded_rect(x, y, 44, 40, 60, 196, 6) or rounded_rect(x, y, 196, 40, 212, 196, 6):
        c = WHITE
    if rounded_rect(x, y, 44, 40, 212, 58, 8):
        c = WHITE
    # Gantry with the print head and its nozzle.
    if rounded_rect(x, y, 60, 84, 196, 94, 4):
        c = WHITE
    if rounded_rect(x, y, 104, 72, 152, 112, 8):
        c = WHITE
    if segment(x, y, 128, 112, 128, 124, 10):
        c = NAVY
    # The part on the bed, in layers, and the bed.
    for i, col in enumerate((GREEN, AMBER, GREEN)):
        top = 160 - i * 12
        if rounded_rect(x, y, 100 + i * 6, top, 156 - i * 6, top + 10, 3):
            c = col
    if rounded_rect(x, y, 60, 172, 196, 182, 4):
        c = WHITE
    # The hub node below the bed, linked to three spools.
    for sx, col in ((84, GREEN), (128, AMBER), (172, WHITE)):
        if segment(x, y, sx, 222, 128, 206, 5):
            c = WHITE
    if circle(x, y, 128, 206, 10):
        c = WHITE
    for sx, col in ((84, GREEN), (128, AMBER), (172, WHITE)):
        if circle(x, y, sx, 224, 9):
            c = col
        if circle(x, y, sx, 224, 3.5):
            c = BLUE
    return c + (255,)


def main():
    rows = []
    n = SS * SS
    for py in range(SIZE):
        row = bytearray([0])  # filter: none
        for px in range(SIZE):
            r = g = b = a = 0
            for sy in range(SS):
                for sx in range(SS):
                    cr, cg, cb, ca = shade(px + (sx + 0.5) / SS, py + (sy + 0.5) / SS)
                    r += cr * ca
                    g += cg * ca
                    b += cb * ca
                    a += ca
            if a:
                row += bytes((round(r / a), round(g / a), round(b / a), round(a / n)))
            else:
                row += bytes(4)
        rows.append(bytes(row))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(b"".join(rows), 9))
    png += chunk(b"IEND", b"")
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "icon.png")
    with open(out, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
