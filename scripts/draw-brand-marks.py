#!/usr/bin/env python3
"""Draws the brand mark: a rounded square with a teal-to-violet gradient
carrying a white "Z". It writes the web client's marks
(web/brand/zelvane-mark-gradient-*.png) and the desktop icons (data/icons:
hicolor PNGs at each size, each drawn at its own size, and the same mark
as SVG for the scalable folder). The output is committed; run again only
to change the mark."""
import os
import struct
import zlib

SIZES = (16, 24, 64)
ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256, 512)
ICON_NAME = "org.zelvane.Zelvane"
SUPER = 8  # samples per pixel side (small sizes; large ones need fewer)
CORNER = 0.22
Z_LEFT, Z_RIGHT, Z_TOP, Z_BOTTOM, Z_WIDTH = 0.22, 0.78, 0.22, 0.78, 0.13


def inside_rounded(x, y, r):
    # Unit square with corner radius r.
    cx = min(max(x, r), 1 - r)
    cy = min(max(y, r), 1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def on_z(x, y):
    w = Z_WIDTH
    if Z_LEFT <= x <= Z_RIGHT and Z_TOP <= y <= Z_TOP + w:
        return True
    if Z_LEFT <= x <= Z_RIGHT and Z_BOTTOM - w <= y <= Z_BOTTOM:
        return True
    # The diagonal from the top right to the bottom left.
    if Z_TOP <= y <= Z_BOTTOM:
        t = (y - Z_TOP) / (Z_BOTTOM - Z_TOP)
        cx = Z_RIGHT - t * (Z_RIGHT - Z_LEFT)
        return abs(x - cx) <= w * 0.75
    return False


def colour(t):
    return (int(40 + t * 110), int(190 - t * 110), int(170 + t * 70))


def pixel(size, px, py, samples):
    acc = [0.0, 0.0, 0.0, 0.0]
    for sy in range(samples):
        for sx in range(samples):
            x = (px + (sx + 0.5) / samples) / size
            y = (py + (sy + 0.5) / samples) / size
            if not inside_rounded(x, y, CORNER):
                continue
            if on_z(x, y):
                rgb = (255, 255, 255)
            else:
                rgb = colour((x + y) / 2)
            acc[0] += rgb[0]
            acc[1] += rgb[1]
            acc[2] += rgb[2]
            acc[3] += 1
    n = samples * samples
    if acc[3] == 0:
        return (0, 0, 0, 0)
    return (round(acc[0] / acc[3]), round(acc[1] / acc[3]), round(acc[2] / acc[3]), round(255 * acc[3] / n))


def png(size):
    samples = SUPER if size <= 64 else 4 if size <= 256 else 2
    rows = b""
    for py in range(size):
        rows += b"\x00" + b"".join(bytes(pixel(size, px, py, samples)) for px in range(size))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")


def svg():
    # The same shapes on a 512 unit square; the gradient runs along x + y as
    # the pixels' does.
    u = 512

    def p(v):
        return f"{v * u:g}"

    half = Z_WIDTH * 0.75
    diagonal = " ".join(f"{p(x)},{p(y)}" for x, y in (
        (Z_RIGHT - half, Z_TOP), (Z_RIGHT + half, Z_TOP), (Z_LEFT + half, Z_BOTTOM), (Z_LEFT - half, Z_BOTTOM)))
    start, end = colour(0), colour(1)
    return f"""<svg xmlns="http://www.w3.org/2000/svg" width="{u}" height="{u}" viewBox="0 0 {u} {u}">
  <defs>
    <linearGradient id="mark" x1="0" y1="0" x2="{u}" y2="{u}" gradientUnits="userSpaceOnUse">
      <stop offset="0" stop-color="rgb{start}"/>
      <stop offset="1" stop-color="rgb{end}"/>
    </linearGradient>
    <clipPath id="z">
      <rect x="{p(Z_LEFT)}" y="{p(Z_TOP)}" width="{p(Z_RIGHT - Z_LEFT)}" height="{p(Z_BOTTOM - Z_TOP)}"/>
    </clipPath>
  </defs>
  <rect width="{u}" height="{u}" rx="{p(CORNER)}" fill="url(#mark)"/>
  <g fill="#fff" clip-path="url(#z)">
    <rect x="{p(Z_LEFT)}" y="{p(Z_TOP)}" width="{p(Z_RIGHT - Z_LEFT)}" height="{p(Z_WIDTH)}"/>
    <rect x="{p(Z_LEFT)}" y="{p(Z_BOTTOM - Z_WIDTH)}" width="{p(Z_RIGHT - Z_LEFT)}" height="{p(Z_WIDTH)}"/>
    <polygon points="{diagonal}"/>
  </g>
</svg>
"""


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    out = os.path.join(root, "web", "brand")
    for size in SIZES:
        with open(os.path.join(out, f"zelvane-mark-gradient-{size}.png"), "wb") as f:
            f.write(png(size))
    icons = os.path.join(root, "data", "icons", "hicolor")
    for size in ICON_SIZES:
        folder = os.path.join(icons, f"{size}x{size}", "apps")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"{ICON_NAME}.png"), "wb") as f:
            f.write(png(size))
    folder = os.path.join(icons, "scalable", "apps")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, f"{ICON_NAME}.svg"), "w") as f:
        f.write(svg())


if __name__ == "__main__":
    main()
