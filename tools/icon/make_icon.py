#!/usr/bin/env python3
"""Draws the helper's brand mark, "VC" in white on a rounded blue square, as a 64x64 8-bit RGBA
PNG (web/icon.png, the settings page's icon). Only the standard library is used, so the icon can
be made again anywhere: python3 tools/icon/make_icon.py web/icon.png"""
import math
import struct
import sys
import zlib

SIZE = 64
SAMPLES = 4  # per axis, for smooth edges
RADIUS = 14  # corner radius of the square
TOP, BOTTOM = (0x3B, 0x82, 0xF6), (0x1D, 0x4E, 0xD8)  # the accent blue, light to dark


def in_square(x, y):
    cx = min(max(x, RADIUS), SIZE - RADIUS)
    cy = min(max(y, RADIUS), SIZE - RADIUS)
    return (x - cx) ** 2 + (y - cy) ** 2 <= RADIUS ** 2


def near_segment(x, y, ax, ay, bx, by, half):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    px, py = ax + t * dx, ay + t * dy
    return (x - px) ** 2 + (y - py) ** 2 <= half * half


def in_letters(x, y):
    stroke = 3.2
    # V: two strokes meeting at the bottom.
    if near_segment(x, y, 11, 20, 20.5, 44, stroke) or near_segment(x, y, 30, 20, 20.5, 44, stroke):
        return True
    # C: a ring open to the right.
    cx, cy, r = 43.5, 32, 11
    d = math.hypot(x - cx, y - cy)
    if abs(d - r) <= stroke:
        angle = math.degrees(math.atan2(y - cy, x - cx))
        return abs(angle) >= 42
    return False


def pixel(px, py):
    cover = letters = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            x = px + (sx + 0.5) / SAMPLES
            y = py + (sy + 0.5) / SAMPLES
            if in_square(x, y):
                cover += 1
                letters += in_letters(x, y)
    n = SAMPLES * SAMPLES
    if cover == 0:
        return (0, 0, 0, 0)
    t = py / (SIZE - 1)
    bg = [round(a + (b - a) * t) for a, b in zip(TOP, BOTTOM)]
    w = letters / cover
    rgb = [round(c + (255 - c) * w) for c in bg]
    return (*rgb, round(255 * cover / n))


def png(rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(v for p in row for v in p) for row in rows)
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "web/icon.png"
    rows = [[pixel(x, y) for x in range(SIZE)] for y in range(SIZE)]
    with open(out, "wb") as f:
        f.write(png(rows))


if __name__ == "__main__":
    main()
