#!/usr/bin/env python3
"""Writes the six sample images, one of each Netpbm type, into this folder.

Each is small and drawn from simple formulas, so the files can be made again at any time
with the same bytes: python3 samples/generate.py
"""
import math
import os

HERE = os.path.dirname(os.path.abspath(__file__))


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


def plain_rows(rows, per_line):
    """Samples as text, at most per_line numbers to a text line."""
    out = []
    for row in rows:
        flat = [str(v) for v in row]
        for i in range(0, len(flat), per_line):
            out.append(" ".join(flat[i:i + per_line]))
    return ("\n".join(out) + "\n").encode()


def ring(x, y, w, h):
    """1 (black) on a ring and a dot in the middle, 0 elsewhere."""
    dx, dy = x - (w - 1) / 2, y - (h - 1) / 2
    r = math.hypot(dx, dy)
    return 1 if abs(r - min(w, h) * 0.38) < 2.2 or r < 3 else 0


def p1():
    w, h = 40, 30
    rows = [[ring(x, y, w, h) for x in range(w)] for y in range(h)]
    # Digits of a row written together, as P1 allows.
    body = "\n".join("".join(str(v) for v in row) for row in rows) + "\n"
    write("ring.pbm", f"P1\n# a ring, plain PBM\n{w} {h}\n".encode() + body.encode())


def p4():
    w, h = 61, 37  # not a multiple of 8: every row ends in padding bits
    data = bytearray(f"P4\n# checks and a diagonal, raw PBM\n{w} {h}\n".encode())
    for y in range(h):
        bits = [1 if ((x // 6 + y // 6) % 2 == 0) != (abs(x - y * w // h) < 2) else 0
                for x in range(w)]
        bits += [0] * (-len(bits) % 8)
        for i in range(0, len(bits), 8):
            byte = 0
            for b in bits[i:i + 8]:
                byte = byte << 1 | b
            data.append(byte)
    write("checks.pbm", bytes(data))


def p2():
    w, h, maxval = 33, 20, 15  # 4-bit gray, odd width
    rows = [[(x * 16 // w + y // 10) % (maxval + 1) for x in range(w)] for y in range(h)]
    write("steps.pgm", f"P2\n# gray steps, plain PGM, maximum 15\n{w} {h}\n{maxval}\n".encode()
          + plain_rows(rows, 17))


def p5():
    w, h = 50, 36
    data = bytearray(f"P5\n{w} {h}\n# radial shade, raw PGM\n255\n".encode())
    for y in range(h):
        for x in range(w):
            r = math.hypot(x - w / 2, y - h / 2) / math.hypot(w / 2, h / 2)
            data.append(max(0, min(255, int(255 * (1 - r)))))
    write("shade.pgm", bytes(data))


def p3():
    w, h, maxval = 28, 16, 100  # samples are scaled from 0..100 to 0..255
    bars = [(100, 100, 100), (100, 100, 0), (0, 100, 100), (0, 100, 0),
            (100, 0, 100), (100, 0, 0), (0, 0, 100)]
    rows = []
    for y in range(h):
        row = []
        for x in range(w):
            r, g, b = bars[x * len(bars) // w]
            k = 1.0 if y < h * 3 // 4 else 0.5
            row += [int(r * k), int(g * k), int(b * k)]
        rows.append(row)
    write("bars.ppm", f"P3\n# colour bars, plain PPM, maximum 100\n{w} {h}\n{maxval}\n".encode()
          + plain_rows(rows, 12))


def p6():
    w, h = 48, 32
    data = bytearray(f"P6 {w} {h} 255\n".encode())
    for y in range(h):
        for x in range(w):
            data += bytes((x * 255 // (w - 1), y * 255 // (h - 1), (x + y) * 255 // (w + h - 2)))
    write("blend.ppm", bytes(data))


if __name__ == "__main__":
    for make in (p1, p4, p2, p5, p3, p6):
        make()
