#!/usr/bin/env python3
"""Renders the logo (944 x 271) and the window icon (256 x 256) into assets/images/.

Pure Python (no imaging library): every shape is a set of polygons filled with the even-odd
rule, shapes are unions of their polygons, anti-aliased with 8 sub-rows per pixel and exact
horizontal coverage, then composited in order. Run it again after changing the drawing and
commit the PNG files it writes.
"""

import math
import os
import struct
import zlib

ACCENT = (255, 59, 92)
TEXT = (243, 233, 234)
BG = (29, 18, 22)
BG_DEEP = (22, 13, 16)
GREEN = (63, 212, 166)

SUBROWS = 8


def chamfer_rect(x0, y0, x1, y1, c):
    """Rectangle with the top-right and bottom-left corners cut, as the window's buttons."""
    return [(x0, y0), (x1 - c, y0), (x1, y0 + c), (x1, y1), (x0 + c, y1), (x0, y1 - c)]


def rect(x0, y0, x1, y1):
    return [(x0, y0), (x1, y0), (x1, y1), (x0, y1)]


def thick_line(p0, p1, width):
    (x0, y0), (x1, y1) = p0, p1
    dx, dy = x1 - x0, y1 - y0
    n = math.hypot(dx, dy)
    ox, oy = -dy / n * width / 2, dx / n * width / 2
    return [(x0 + ox, y0 + oy), (x1 + ox, y1 + oy), (x1 - ox, y1 - oy), (x0 - ox, y0 - oy)]


def circle(cx, cy, r, steps=96):
    return [(cx + r * math.cos(2 * math.pi * i / steps), cy + r * math.sin(2 * math.pi * i / steps)) for i in range(steps)]


class Shape:
    """A union of parts; each part is a list of contours (even-odd) and an optional clip box."""

    def __init__(self, colour):
        self.colour = colour
        self.parts = []

    def add(self, *contours, clip=None):
        self.parts.append((list(contours), clip))
        return self


def spans_of(contours, y):
    xs = []
    for contour in contours:
        n = len(contour)
        for i in range(n):
            (xa, ya), (xb, yb) = contour[i], contour[(i + 1) % n]
            if (ya <= y < yb) or (yb <= y < ya):
                xs.append(xa + (y - ya) * (xb - xa) / (yb - ya))
    xs.sort()
    return [(xs[i], xs[i + 1]) for i in range(0, len(xs) - 1, 2)]


def coverage(shape, width, height):
    cov = [0.0] * (width * height)
    weight = 1.0 / SUBROWS
    for py in range(height):
        row = py * width
        for s in range(SUBROWS):
            y = py + (s + 0.5) / SUBROWS
            spans = []
            for contours, clip in shape.parts:
                if clip and not (clip[1] <= y < clip[3]):
                    continue
                for a, b in spans_of(contours, y):
                    if clip:
                        a, b = max(a, clip[0]), min(b, clip[2])
                    if b > a:
                        spans.append((a, b))
            spans.sort()
            merged = []
            for a, b in spans:
                if merged and a <= merged[-1][1]:
                    merged[-1] = (merged[-1][0], max(merged[-1][1], b))
                else:
                    merged.append((a, b))
            for a, b in merged:
                a, b = max(a, 0.0), min(b, float(width))
                if b <= a:
                    continue
                ia, ib = int(a), int(b)
                if ia == ib:
                    cov[row + ia] += (b - a) * weight
                    continue
                cov[row + ia] += (ia + 1 - a) * weight
                for x in range(ia + 1, ib):
                    cov[row + x] += weight
                if ib < width:
                    cov[row + ib] += (b - ib) * weight
    return cov


def render(width, height, background, shapes):
    """Straight-alpha RGBA pixels of the shapes drawn over the background (None = transparent)."""
    px = [[*(background or (0, 0, 0)), 1.0 if background else 0.0] for _ in range(width * height)]
    for shape in shapes:
        cov = coverage(shape, width, height)
        r, g, b = shape.colour
        for i, c in enumerate(cov):
            if c <= 0:
                continue
            c = min(c, 1.0)
            dr, dg, db, da = px[i]
            oa = c + da * (1 - c)
            px[i] = [
                (r * c + dr * da * (1 - c)) / oa,
                (g * c + dg * da * (1 - c)) / oa,
                (b * c + db * da * (1 - c)) / oa,
                oa,
            ]
    return px


def write_png(path, width, height, px):
    raw = bytearray()
    for y in range(height):
        raw.append(0)
        for x in range(width):
            r, g, b, a = px[y * width + x]
            if a <= 0:
                raw += b"\0\0\0\0"
            else:
                raw += bytes((round(r), round(g), round(b), round(a * 255)))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def mark(x, y, size):
    """The mark: an accent tile with two cut corners, a record dot and a green level bar."""
    tile = Shape(ACCENT).add(chamfer_rect(x, y, x + size, y + size, size * 0.24))
    dot = Shape(BG_DEEP).add(circle(x + size * 0.42, y + size * 0.46, size * 0.2))
    bar = Shape(GREEN).add(chamfer_rect(x + size * 0.22, y + size * 0.76, x + size * 0.78, y + size * 0.84, size * 0.04))
    return [tile, dot, bar]


def letter(ch, x, y, h, s):
    """One capital of the wordmark at (x, y), cap height h, stroke s; returns (shape, width)."""
    w = {"K": 0.80, "O": 0.86, "R": 0.80, "V": 0.88, "A": 0.88, "L": 0.66}[ch] * h
    box = (x, y, x + w, y + h)
    sh = Shape(TEXT)
    if ch == "K":
        sh.add(rect(x, y, x + s, y + h))
        sh.add(thick_line((x + s * 0.6, y + h * 0.64), (x + w, y - s * 0.1), s * 1.05), clip=box)
        sh.add(thick_line((x + s * 1.6, y + h * 0.42), (x + w, y + h + s * 0.1), s * 1.05), clip=box)
    elif ch == "O":
        c = h * 0.2
        sh.add(chamfer_rect(x, y, x + w, y + h, c), chamfer_rect(x + s, y + s, x + w - s, y + h - s, c * 0.55))
    elif ch == "R":
        bowl = h * 0.58
        c = h * 0.16
        sh.add(rect(x, y, x + s, y + h))
        sh.add(chamfer_rect(x, y, x + w, y + bowl, c), chamfer_rect(x + s, y + s, x + w - s, y + bowl - s, c * 0.5))
        sh.add(thick_line((x + w * 0.42, y + bowl - s * 0.5), (x + w, y + h + s * 0.2), s * 1.05), clip=box)
    elif ch == "V":
        sh.add(thick_line((x + s * 0.45, y - s), (x + w / 2, y + h + s * 0.3), s * 1.1), clip=box)
        sh.add(thick_line((x + w - s * 0.45, y - s), (x + w / 2, y + h + s * 0.3), s * 1.1), clip=box)
    elif ch == "A":
        sh.add(thick_line((x + w / 2, y - s * 0.3), (x + s * 0.45, y + h + s), s * 1.1), clip=box)
        sh.add(thick_line((x + w / 2, y - s * 0.3), (x + w - s * 0.45, y + h + s), s * 1.1), clip=box)
        sh.add(rect(x + w * 0.26, y + h * 0.6, x + w * 0.74, y + h * 0.6 + s * 0.8))
    elif ch == "L":
        sh.add(rect(x, y, x + s, y + h))
        sh.add(rect(x, y + h - s, x + w, y + h))
    return sh, w


def logo():
    width, height = 944, 271
    h, s, gap = 104.0, 21.0, 15.0
    mark_size = 140.0
    word = "KORVALA"
    # Measure the word, then centre mark + word on the canvas.
    word_width = sum(letter(ch, 0, 0, h, s)[1] for ch in word) + gap * (len(word) - 1)
    total = mark_size + 44 + word_width
    x = (width - total) / 2
    shapes = mark(x, (height - mark_size) / 2, mark_size)
    x += mark_size + 44
    y = (height - h) / 2
    for ch in word:
        sh, w = letter(ch, x, y, h, s)
        shapes.append(sh)
        x += w + gap
    return width, height, render(width, height, None, shapes)


def icon():
    size = 256
    m = 184.0
    return size, size, render(size, size, BG, mark((size - m) / 2, (size - m) / 2, m))


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "assets", "images")
    os.makedirs(out, exist_ok=True)
    for name, make in (("logo.png", logo), ("window-icon.png", icon)):
        w, h, px = make()
        write_png(os.path.join(out, name), w, h, px)
        print(name, w, "x", h)


if __name__ == "__main__":
    main()
