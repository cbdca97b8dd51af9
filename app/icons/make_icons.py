#!/usr/bin/python3
"""Draws the application's icons: a white pointer arrow with a small motion arc on an
indigo rounded square. Writes 32x32.png, 128x128.png, 128x128@2x.png, icon.icns, icon.ico
next to this script. Run with Debian's python3 (numpy, OpenCV)."""
import pathlib
import struct

import cv2
import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
INDIGO = (229, 70, 79)  # #4f46e5 as BGR


def draw(size):
    s = 8  # supersampling
    n = size * s
    img = np.zeros((n, n, 4), np.uint8)
    margin, radius = n * 0.06, n * 0.22
    mask = np.zeros((n, n), np.uint8)
    a, b, r = int(margin), int(n - margin), int(radius)
    cv2.rectangle(mask, (a + r, a), (b - r, b), 255, -1)
    cv2.rectangle(mask, (a, a + r), (b, b - r), 255, -1)
    for cx, cy in ((a + r, a + r), (b - r, a + r), (a + r, b - r), (b - r, b - r)):
        cv2.circle(mask, (cx, cy), r, 255, -1)
    img[mask > 0] = (*INDIGO, 255)
    # The pointer arrow.
    arrow = np.array([(0.30, 0.20), (0.30, 0.78), (0.44, 0.64), (0.54, 0.86), (0.63, 0.82),
                      (0.53, 0.60), (0.72, 0.60)]) * n
    cv2.fillPoly(img, [arrow.astype(np.int32)], (255, 255, 255, 255), lineType=cv2.LINE_AA)
    # A small arc: the hand's motion.
    cv2.ellipse(img, (int(0.62 * n), int(0.34 * n)), (int(0.14 * n), int(0.14 * n)), 0, -80, 20,
                (255, 255, 255, 255), max(1, int(0.05 * n)), lineType=cv2.LINE_AA)
    small = cv2.resize(img, (size, size), interpolation=cv2.INTER_AREA)
    return small


def png(size):
    ok, data = cv2.imencode(".png", draw(size))
    assert ok
    return data.tobytes()


def icns(entries):
    body = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in entries)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def ico(sizes):
    images = [png(size) for size in sizes]
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    table = b""
    for size, data in zip(sizes, images):
        dim = 0 if size >= 256 else size
        table += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return header + table + b"".join(images)


def main():
    (HERE / "32x32.png").write_bytes(png(32))
    (HERE / "128x128.png").write_bytes(png(128))
    (HERE / "128x128@2x.png").write_bytes(png(256))
    (HERE / "icon.icns").write_bytes(icns([(b"ic07", png(128)), (b"ic08", png(256)), (b"ic09", png(512))]))
    (HERE / "icon.ico").write_bytes(ico([16, 32, 48, 256]))


if __name__ == "__main__":
    main()
