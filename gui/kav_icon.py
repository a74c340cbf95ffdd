#!/usr/bin/env python3
"""Writes kav.ico, the program's icon: the snowflake of the title bar in
cyan on a rounded dark-blue square, at 16, 20, 24, 32, 40, 48, 64, 96, 128
and 256 pixels, 32 bits per pixel (the small sizes as bitmaps, the others
as PNG). Run it again only when the artwork changes: python3 kav_icon.py"""
import math
import struct
import sys
import zlib

SIZES = (16, 20, 24, 32, 40, 48, 64, 96, 128, 256)
TOP, BOTTOM, CYAN = (16, 50, 98), (6, 24, 52), (92, 219, 246)
SAMPLES = 4  # per axis, for smooth edges


def segments(n):
    """The snowflake's strokes in unit coordinates (centre 0.5, 0.5)."""
    c, r, out = (0.5, 0.5), 0.34, []
    polar = lambda p, d, a: (p[0] + d * math.cos(a), p[1] + d * math.sin(a))
    for i in range(6):
        a = i * math.pi / 3 - math.pi / 2
        out.append((c, polar(c, r, a)))
        q = polar(c, 0.62 * r, a)
        out.append((q, polar(q, 0.34 * r, a + math.pi / 4)))
        out.append((q, polar(q, 0.34 * r, a - math.pi / 4)))
    return out


def distance(p, s):
    (ax, ay), (bx, by) = s
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((p[0] - ax) * dx + (p[1] - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(p[0] - ax - t * dx, p[1] - ay - t * dy)


def inside_square(x, y, n):
    radius, m = 0.2 * n, 0.03 * n
    cx = min(max(x, m + radius), n - m - radius)
    cy = min(max(y, m + radius), n - m - radius)
    return math.hypot(x - cx, y - cy) <= radius


def pixels(n):
    strokes = segments(n)
    width = max(0.045, 1.6 / n)
    rows = []
    for y in range(n):
        row = []
        for x in range(n):
            cover = ink = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    px, py = x + (sx + 0.5) / SAMPLES, y + (sy + 0.5) / SAMPLES
                    if not inside_square(px, py, n):
                        continue
                    cover += 1
                    if min(distance((px / n, py / n), s) for s in strokes) <= width:
                        ink += 1
            t = y / max(1, n - 1)
            back = [round(TOP[i] + (BOTTOM[i] - TOP[i]) * t) for i in range(3)]
            k = ink / cover if cover else 0
            rgb = [round(back[i] + (CYAN[i] - back[i]) * k) for i in range(3)]
            row.append((*rgb, round(255 * cover / SAMPLES ** 2)))
        rows.append(row)
    return rows


def bitmap(n, rows):
    header = struct.pack('<IiiHHIIiiII', 40, n, 2 * n, 1, 32, 0, 0, 0, 0, 0, 0)
    colour = b''.join(bytes((b, g, r, a)) for row in reversed(rows) for (r, g, b, a) in row)
    mask = bytes(((n + 31) // 32) * 4 * n)  # the alpha channel decides
    return header + colour + mask


def png(n, rows):
    raw = b''.join(b'\0' + bytes(v for px in row for v in px) for row in rows)
    chunk = lambda kind, data: (struct.pack('>I', len(data)) + kind + data +
                                struct.pack('>I', zlib.crc32(kind + data)))
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', n, n, 8, 6, 0, 0, 0)) +
            chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b''))


def main():
    images = [(n, bitmap(n, pixels(n)) if n <= 48 else png(n, pixels(n))) for n in SIZES]
    out = struct.pack('<HHH', 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for n, data in images:
        out += struct.pack('<BBBBHHII', n % 256, n % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b''.join(data for _, data in images)
    with open(sys.argv[1] if len(sys.argv) > 1 else 'kav.ico', 'wb') as f:
        f.write(out)


main()
