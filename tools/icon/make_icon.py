#!/usr/bin/env python3
"""Draws the helper's brand mark, "VC" in white on a rounded blue square: the one description of
the mark, from which every picture of it is made. Only the standard library is used, so it can be
made again anywhere.

    python3 tools/icon/make_icon.py web/icon.png            64x64 8-bit RGBA PNG (the settings page's icon)
    python3 tools/icon/make_icon.py OUT.png SIZE            the same at SIZE x SIZE pixels
    python3 tools/icon/make_icon.py OUT.svg                 the same shapes as an SVG drawing

The mark is drawn on a 64-unit square; other sizes scale it."""
import math
import struct
import sys
import zlib

SIZE = 64  # units of the drawing, and the default picture's pixels
SAMPLES = 4  # per axis at 64 pixels, for smooth edges; larger pictures need fewer (at least 2)
RADIUS = 14  # corner radius of the square
TOP, BOTTOM = (0x3B, 0x82, 0xF6), (0x1D, 0x4E, 0xD8)  # the accent blue, light to dark
STROKE = 3.2  # half the width of the letters' strokes
V_STROKES = ((11, 20, 20.5, 44), (30, 20, 20.5, 44))  # the V: two strokes meeting at the bottom
C_CENTRE, C_RADIUS, C_OPENING = (43.5, 32), 11, 42  # the C: a ring open to the right by +-42 degrees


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
    if any(near_segment(x, y, *v, STROKE) for v in V_STROKES):
        return True
    (cx, cy), r = C_CENTRE, C_RADIUS
    d = math.hypot(x - cx, y - cy)
    if abs(d - r) <= STROKE:
        angle = math.degrees(math.atan2(y - cy, x - cx))
        return abs(angle) >= C_OPENING
    return False


def pixel(px, py, size):
    scale = size / SIZE
    samples = max(2, math.ceil(SAMPLES * SIZE / size))
    cover = letters = 0
    for sy in range(samples):
        for sx in range(samples):
            x = (px + (sx + 0.5) / samples) / scale
            y = (py + (sy + 0.5) / samples) / scale
            if in_square(x, y):
                cover += 1
                letters += in_letters(x, y)
    n = samples * samples
    if cover == 0:
        return (0, 0, 0, 0)
    t = py / (size - 1)
    bg = [round(a + (b - a) * t) for a, b in zip(TOP, BOTTOM)]
    w = letters / cover
    rgb = [round(c + (255 - c) * w) for c in bg]
    return (*rgb, round(255 * cover / n))


def png(rows, size):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(v for p in row for v in p) for row in rows)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def svg():
    def colour(rgb):
        return "#" + "".join(f"{c:02x}" for c in rgb)

    (cx, cy), r = C_CENTRE, C_RADIUS
    a = math.radians(C_OPENING)
    end_x, end_y = cx + r * math.cos(a), r * math.sin(a)
    v = " ".join(f"M{x1:g} {y1:g}L{x2:g} {y2:g}" for x1, y1, x2, y2 in V_STROKES)
    # The C runs from below its opening round the left to above it.
    c = f"M{end_x:.3f} {cy + end_y:.3f}A{r} {r} 0 1 1 {end_x:.3f} {cy - end_y:.3f}"
    return (
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{SIZE}" height="{SIZE}" viewBox="0 0 {SIZE} {SIZE}">\n'
        f'<linearGradient id="bg" x1="0" y1="0" x2="0" y2="{SIZE}" gradientUnits="userSpaceOnUse">'
        f'<stop offset="0" stop-color="{colour(TOP)}"/><stop offset="1" stop-color="{colour(BOTTOM)}"/>'
        f"</linearGradient>\n"
        f'<rect width="{SIZE}" height="{SIZE}" rx="{RADIUS}" fill="url(#bg)"/>\n'
        f'<g fill="none" stroke="#fff" stroke-width="{2 * STROKE:g}">'
        f'<path d="{v}" stroke-linecap="round" stroke-linejoin="round"/><path d="{c}"/></g>\n'
        f"</svg>\n"
    )


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "web/icon.png"
    if out.endswith(".svg"):
        with open(out, "w", encoding="utf-8") as f:
            f.write(svg())
        return
    size = int(sys.argv[2]) if len(sys.argv) > 2 else SIZE
    rows = [[pixel(x, y, size) for x in range(size)] for y in range(size)]
    with open(out, "wb") as f:
        f.write(png(rows, size))


if __name__ == "__main__":
    main()
