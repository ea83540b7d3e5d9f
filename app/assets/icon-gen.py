#!/usr/bin/env python3
"""Draws the application image, icon.png: 1024 x 1024 RGBA.

A blue rounded square with a white ring and a mouse pointer whose tip sits in
the ring's centre. Shapes are signed-distance fields, so edges are smooth
without supersampling. Run it from anywhere; it writes icon.png beside itself.
"""

import math
import os
import struct
import zlib

SIZE = 1024
TOP = (0x3B, 0x8B, 0xF5)      # gradient at the square's top edge
BOTTOM = (0x15, 0x55, 0xC4)   # ... and at its bottom edge
OUTLINE = (0x0E, 0x3A, 0x80)  # pointer outline
WHITE = (0xFF, 0xFF, 0xFF)

SQUARE_INSET = 64
SQUARE_RADIUS = 224
RING_CENTRE = (430.0, 430.0)
RING_RADIUS = 200.0
RING_WIDTH = 52.0
POINTER_SCALE = 22.0
POINTER_OUTLINE = 16.0
# The classic pointer, tip at (0, 0), in units of POINTER_SCALE pixels.
POINTER = [(0, 0), (0, 17), (4, 13.2), (7, 19.8), (9.4, 18.8), (6.5, 12.2), (12, 12)]


def coverage(d):
    """Share of a pixel inside a shape whose edge lies d pixels away."""
    return min(1.0, max(0.0, 0.5 - d))


def rounded_square_distance(x, y):
    centre = SIZE / 2
    inner_half = SIZE / 2 - SQUARE_INSET - SQUARE_RADIUS
    qx = abs(x - centre) - inner_half
    qy = abs(y - centre) - inner_half
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - SQUARE_RADIUS


def ring_distance(x, y):
    return abs(math.hypot(x - RING_CENTRE[0], y - RING_CENTRE[1]) - RING_RADIUS) - RING_WIDTH / 2


def polygon_distance(x, y, pts):
    best = float("inf")
    inside = False
    n = len(pts)
    for i in range(n):
        ax, ay = pts[i]
        bx, by = pts[(i + 1) % n]
        ex, ey = bx - ax, by - ay
        wx, wy = x - ax, y - ay
        t = max(0.0, min(1.0, (wx * ex + wy * ey) / (ex * ex + ey * ey)))
        dx, dy = wx - ex * t, wy - ey * t
        best = min(best, dx * dx + dy * dy)
        if (ay > y) != (by > y) and x < ax + (y - ay) * ex / ey:
            inside = not inside
    d = math.sqrt(best)
    return -d if inside else d


def over(dst, colour, alpha):
    """Paints `colour` at `alpha` over the straight-alpha pixel `dst`."""
    r, g, b, a = dst
    out_a = alpha + a * (1 - alpha)
    if out_a <= 0:
        return (0.0, 0.0, 0.0, 0.0)
    mix = lambda c, d: (c * alpha + d * a * (1 - alpha)) / out_a
    return (mix(colour[0], r), mix(colour[1], g), mix(colour[2], b), out_a)


def main():
    tip = RING_CENTRE
    pointer = [(tip[0] + px * POINTER_SCALE, tip[1] + py * POINTER_SCALE) for px, py in POINTER]
    px0 = min(p[0] for p in pointer) - POINTER_OUTLINE - 2
    px1 = max(p[0] for p in pointer) + POINTER_OUTLINE + 2
    py0 = min(p[1] for p in pointer) - POINTER_OUTLINE - 2
    py1 = max(p[1] for p in pointer) + POINTER_OUTLINE + 2
    ring_reach = RING_RADIUS + RING_WIDTH / 2 + 2

    rows = []
    for j in range(SIZE):
        y = j + 0.5
        t = (y - SQUARE_INSET) / (SIZE - 2 * SQUARE_INSET)
        t = min(1.0, max(0.0, t))
        bg = tuple(TOP[k] + (BOTTOM[k] - TOP[k]) * t for k in range(3))
        row = bytearray()
        for i in range(SIZE):
            x = i + 0.5
            px = (0.0, 0.0, 0.0, 0.0)
            a = coverage(rounded_square_distance(x, y))
            if a > 0:
                px = over(px, bg, a)
                if abs(x - RING_CENTRE[0]) < ring_reach and abs(y - RING_CENTRE[1]) < ring_reach:
                    px = over(px, WHITE, coverage(ring_distance(x, y)) * a)
                if px0 <= x <= px1 and py0 <= y <= py1:
                    d = polygon_distance(x, y, pointer)
                    px = over(px, OUTLINE, coverage(d - POINTER_OUTLINE) * a)
                    px = over(px, WHITE, coverage(d) * a)
            row += bytes(int(round(min(255.0, max(0.0, c)))) for c in (px[0], px[1], px[2], px[3] * 255))
        rows.append(b"\x00" + bytes(row))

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
