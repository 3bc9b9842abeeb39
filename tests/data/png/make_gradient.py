#!/usr/bin/env python3
"""Writes gradient-7x5.png: 7x5 RGB pixels (x*40, y*60, x*y*9), each row with
another of PNG's five filters, by a writer of its own (zlib and the PNG
format's rules only), so that a decoder can be checked against a file that no
encoder under test made."""
import os
import struct
import zlib

W, H = 7, 5


def pixel(x, y):
    return (x * 40, y * 60, x * y * 9)


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def filtered(kind, row, prev):
    out = bytearray()
    for i, v in enumerate(row):
        a = row[i - 3] if i >= 3 else 0
        b = prev[i]
        c = prev[i - 3] if i >= 3 else 0
        pred = [0, a, b, (a + b) // 2, paeth(a, b, c)][kind]
        out.append((v - pred) & 0xFF)
    return bytes([kind]) + bytes(out)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


raw = bytearray()
prev = bytes(W * 3)
for y in range(H):
    row = bytes(v for x in range(W) for v in pixel(x, y))
    raw += filtered(y % 5, row, prev)
    prev = row
png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 2, 0, 0, 0)) +
       chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "gradient-7x5.png"), "wb") as f:
    f.write(png)
