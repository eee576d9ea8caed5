#!/usr/bin/env python3
"""Draws the web client's brand marks (web/brand/zelvane-mark-gradient-*.png):
a rounded square with a teal-to-violet gradient carrying a white "Z".
The output is committed; run again only to change the mark."""
import os
import struct
import zlib

SIZES = (16, 24, 64)
SUPER = 8  # samples per pixel side


def inside_rounded(x, y, r):
    # Unit square with corner radius r.
    cx = min(max(x, r), 1 - r)
    cy = min(max(y, r), 1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def on_z(x, y):
    w = 0.13
    if 0.22 <= x <= 0.78 and 0.22 <= y <= 0.22 + w:
        return True
    if 0.22 <= x <= 0.78 and 0.78 - w <= y <= 0.78:
        return True
    # The diagonal from the top right to the bottom left.
    if 0.22 <= y <= 0.78:
        t = (y - 0.22) / 0.56
        cx = 0.78 - t * 0.56
        return abs(x - cx) <= w * 0.75
    return False


def pixel(size, px, py):
    acc = [0.0, 0.0, 0.0, 0.0]
    for sy in range(SUPER):
        for sx in range(SUPER):
            x = (px + (sx + 0.5) / SUPER) / size
            y = (py + (sy + 0.5) / SUPER) / size
            if not inside_rounded(x, y, 0.22):
                continue
            if on_z(x, y):
                rgb = (255, 255, 255)
            else:
                t = (x + y) / 2
                rgb = (int(40 + t * 110), int(190 - t * 110), int(170 + t * 70))
            acc[0] += rgb[0]
            acc[1] += rgb[1]
            acc[2] += rgb[2]
            acc[3] += 1
    n = SUPER * SUPER
    if acc[3] == 0:
        return (0, 0, 0, 0)
    return (round(acc[0] / acc[3]), round(acc[1] / acc[3]), round(acc[2] / acc[3]), round(255 * acc[3] / n))


def png(size):
    rows = b""
    for py in range(size):
        rows += b"\x00" + b"".join(bytes(pixel(size, px, py)) for px in range(size))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "web", "brand")
    for size in SIZES:
        with open(os.path.join(out, f"zelvane-mark-gradient-{size}.png"), "wb") as f:
            f.write(png(size))


if __name__ == "__main__":
    main()
