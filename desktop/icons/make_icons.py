#!/usr/bin/env python3
"""Draws the tray artwork: the emblem (a shield outline with three strokes that start at dots and
meet at the lower tip), the emblem crossed in red, and the grey square. Run once; the PNGs are
committed and compiled into corvendal."""
import math, struct, zlib, os

def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff)

def png_palette(w, h, rows, palette, alpha):
    raw = b''.join(b'\0' + bytes(r) for r in rows)
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 3, 0, 0, 0)) +
            chunk(b'PLTE', b''.join(bytes(c) for c in palette)) + chunk(b'tRNS', bytes(alpha)) +
            chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b''))

def png_rgb(w, h, rgb):
    raw = b''.join(b'\0' + bytes(rgb) * w for _ in range(h))
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 2, 0, 0, 0)) +
            chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b''))

def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))

S = 44
tip = (22, 40)
shield = [(6, 8), (22, 3), (38, 8), (37, 24), (tip[0], tip[1]), (7, 24), (6, 8)]
dots = [(14, 13), (22, 10), (30, 13)]

def emblem(x, y):
    px, py = x + 0.5, y + 0.5
    for a, b in zip(shield, shield[1:]):
        if seg_dist(px, py, *a, *b) <= 1.6:
            return True
    for d in dots:
        if math.hypot(px - d[0], py - d[1]) <= 2.6:
            return True
        if seg_dist(px, py, d[0], d[1], tip[0], tip[1] - 3) <= 1.2:
            return True
    return False

def cross(x, y):
    px, py = x + 0.5, y + 0.5
    return seg_dist(px, py, 4, 4, 40, 40) <= 2.5 or seg_dist(px, py, 40, 4, 4, 40) <= 2.5

palette = [(0, 0, 0), (255, 255, 255), (255, 0, 0)]
alpha = [0, 255, 255]
healthy = [[1 if emblem(x, y) else 0 for x in range(S)] for y in range(S)]
unhealthy = [[2 if cross(x, y) else (1 if emblem(x, y) else 0) for x in range(S)] for y in range(S)]
here = os.path.dirname(os.path.abspath(__file__))
open(os.path.join(here, 'tray-healthy.png'), 'wb').write(png_palette(S, S, healthy, palette, alpha))
open(os.path.join(here, 'tray-unhealthy.png'), 'wb').write(png_palette(S, S, unhealthy, palette, alpha))
open(os.path.join(here, 'tray-unreachable.png'), 'wb').write(png_rgb(32, 32, (0x9c, 0xa3, 0xaf)))
