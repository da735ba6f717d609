#!/usr/bin/env python3
"""Draws the Kestrum program icon and writes it as a Windows .ico file.

The picture is a small I/O module seen from above: a dark circuit board with a
USB socket on its left edge, a controller chip, four output LEDs (outputs 1 and
3 lit) and an eight-way input terminal block.

The icon holds nine images, in this order: 48, 32 and 16 pixels square with 16
colours (4 bits per pixel), the same three sizes with 256 colours (8 bits per
pixel), and the same three sizes with 24 bits per pixel. Every image is a
bottom-up DIB with an AND mask for the transparent corners.

Only the Python 3 standard library is used. The build uses the committed
Kestrum.ico and never runs this script; run it again after changing the
picture:

    python3 res/make_icon.py res/Kestrum.ico
"""

import struct
import sys

# Drawing space: 48 x 48 units, origin top left. Each image scales it.
UNITS = 48.0
SUBSAMPLES = 6  # per axis, for smooth edges

BOARD_EDGE = (10, 46, 30)
BOARD = (20, 92, 60)
TRACE = (44, 128, 84)
METAL = (184, 188, 196)
METAL_DARK = (96, 100, 110)
SOCKET = (36, 36, 44)
TONGUE = (236, 236, 240)
CHIP = (28, 28, 34)
CHIP_MARK = (90, 90, 100)
PIN = (200, 200, 206)
LED_OFF = (104, 20, 18)
LED_ON = (255, 40, 24)
LED_HOT = (255, 210, 190)
LED_GLOW = (255, 120, 60)
TERMINAL = (30, 96, 200)
TERMINAL_DARK = (18, 52, 120)
SCREW = (210, 214, 220)
SCREW_SLOT = (70, 74, 84)

BASE_COLOURS = [
    BOARD_EDGE, BOARD, TRACE, METAL, METAL_DARK, SOCKET, TONGUE, CHIP,
    CHIP_MARK, PIN, LED_OFF, LED_ON, LED_HOT, LED_GLOW, TERMINAL,
    TERMINAL_DARK, SCREW, SCREW_SLOT,
]


def rect(x0, y0, x1, y1, colour, radius=0.0):
    """A filled rectangle with optionally rounded corners."""
    def inside(x, y):
        if x < x0 or x >= x1 or y < y0 or y >= y1:
            return False
        if radius <= 0:
            return True
        cx = min(max(x, x0 + radius), x1 - radius)
        cy = min(max(y, y0 + radius), y1 - radius)
        return (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius
    return inside, colour


def disc(cx, cy, r, colour):
    def inside(x, y):
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    return inside, colour


def scene():
    """The shapes, back to front."""
    shapes = [
        rect(5, 5, 47, 43, BOARD_EDGE, 5),
        rect(6.5, 6.5, 45.5, 41.5, BOARD, 4),
        # copper traces from the socket to the chip and from the chip to the LEDs
        rect(13, 23, 20, 25, TRACE),
        rect(23, 15, 24.5, 18, TRACE),
        rect(27, 15, 28.5, 18, TRACE),
        rect(31, 15, 32.5, 18, TRACE),
        rect(35, 15, 36.5, 18, TRACE),
        # USB socket sticking out of the left edge
        rect(1, 16, 14, 32, METAL_DARK, 1),
        rect(1.5, 16.5, 13.5, 31.5, METAL, 1),
        rect(3, 19, 11, 29, SOCKET),
        rect(5, 21.5, 8.5, 26.5, TONGUE),
    ]
    # controller chip with four pins on each long side
    for i in range(4):
        x = 22.5 + i * 4
        shapes.append(rect(x, 17.5, x + 1.6, 31.5, PIN))
    shapes += [
        rect(20.5, 19, 37.5, 30, CHIP, 1),
        disc(23.5, 22, 1.1, CHIP_MARK),
    ]
    # four output LEDs; outputs 1 and 3 are lit
    for i, lit in enumerate((True, False, True, False)):
        cx, cy = 20 + i * 7.5, 11.5
        if lit:
            shapes.append(disc(cx, cy, 3.4, LED_GLOW))
            shapes.append(disc(cx, cy, 2.6, LED_ON))
            shapes.append(disc(cx - 0.7, cy - 0.7, 1.0, LED_HOT))
        else:
            shapes.append(disc(cx, cy, 2.6, LED_OFF))
    # eight-way input terminal block
    shapes += [
        rect(15, 33, 44, 40.5, TERMINAL_DARK, 1),
        rect(15.5, 33.5, 43.5, 39.5, TERMINAL, 1),
    ]
    for i in range(8):
        cx = 17.3 + i * 3.5
        shapes.append(disc(cx, 36.5, 1.4, SCREW))
        shapes.append(rect(cx - 1.1, 36.1, cx + 1.1, 36.9, SCREW_SLOT))
    return shapes


def render(size):
    """Returns rows of (r, g, b) or None (transparent), top row first."""
    shapes = list(reversed(scene()))  # front to back: first hit wins
    scale = UNITS / size
    step = 1.0 / SUBSAMPLES
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            total = [0, 0, 0]
            hits = 0
            for sy in range(SUBSAMPLES):
                for sx in range(SUBSAMPLES):
                    x = (px + (sx + 0.5) * step) * scale
                    y = (py + (sy + 0.5) * step) * scale
                    for inside, colour in shapes:
                        if inside(x, y):
                            total[0] += colour[0]
                            total[1] += colour[1]
                            total[2] += colour[2]
                            hits += 1
                            break
            if hits * 2 < SUBSAMPLES * SUBSAMPLES:
                row.append(None)
            else:
                row.append(tuple((c + hits // 2) // hits for c in total))
        rows.append(row)
    return rows


# The sixteen colours every 4-bit display shows.
PALETTE_16 = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0),
    (0, 0, 128), (128, 0, 128), (0, 128, 128), (192, 192, 192),
    (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0),
    (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255),
]


def palette_256():
    """The picture's own colours, then a 6x6x6 colour cube, then greys."""
    palette = [(0, 0, 0)]
    for colour in BASE_COLOURS + PALETTE_16:
        if colour not in palette:
            palette.append(colour)
    levels = (0, 51, 102, 153, 204, 255)
    for r in levels:
        for g in levels:
            for b in levels:
                if len(palette) < 256 and (r, g, b) not in palette:
                    palette.append((r, g, b))
    grey = 8
    while len(palette) < 256:
        if (grey, grey, grey) not in palette:
            palette.append((grey, grey, grey))
        grey += 10
    return palette


def nearest(palette, colour, cache):
    if colour not in cache:
        cache[colour] = min(
            range(len(palette)),
            key=lambda i: sum((a - b) ** 2 for a, b in zip(palette[i], colour)))
    return cache[colour]


def pad4(data):
    return data + b"\0" * (-len(data) % 4)


def and_mask(rows, size):
    out = b""
    for row in reversed(rows):
        bits = bytearray((size + 7) // 8)
        for x, pixel in enumerate(row):
            if pixel is None:
                bits[x // 8] |= 0x80 >> (x % 8)
        out += pad4(bytes(bits))
    return out


def xor_bitmap(rows, size, bpp, palette):
    out = b""
    cache = {}
    for row in reversed(rows):
        if bpp == 24:
            line = b"".join(
                bytes((0, 0, 0)) if p is None else bytes((p[2], p[1], p[0]))
                for p in row)
        else:
            indices = [0 if p is None else nearest(palette, p, cache) for p in row]
            if bpp == 8:
                line = bytes(indices)
            else:
                line = bytes((indices[i] << 4) | indices[i + 1]
                             for i in range(0, size, 2))
        out += pad4(line)
    return out


def dib(rows, size, bpp):
    palette = {4: PALETTE_16, 8: palette_256(), 24: []}[bpp]
    pixels = xor_bitmap(rows, size, bpp, palette) + and_mask(rows, size)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, bpp, 0,
                         len(pixels), 0, 0, 0, 0)
    colours = b"".join(bytes((b, g, r, 0)) for r, g, b in palette)
    return header + colours + pixels


def build_icon():
    sizes = (48, 32, 16)
    pictures = {size: render(size) for size in sizes}
    images = [(size, bpp, dib(pictures[size], size, bpp))
              for bpp in (4, 8, 24) for size in sizes]
    offset = 6 + 16 * len(images)
    directory = struct.pack("<HHH", 0, 1, len(images))
    data = b""
    for size, bpp, image in images:
        colour_count = 16 if bpp == 4 else 0
        directory += struct.pack("<BBBBHHII", size % 256, size % 256,
                                 colour_count, 0, 1, bpp, len(image),
                                 offset + len(data))
        data += image
    return directory + data


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: make_icon.py OUTPUT.ico\n")
        return 2
    with open(argv[1], "wb") as f:
        f.write(build_icon())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
