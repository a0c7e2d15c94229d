#!/usr/bin/env python3
"""Draws the launcher's two pictures: the background art and the brand mark.

    python3 src/ui/assets/make_art.py [output folder]

Writes launcher-bg.png (a night valley with mountain ridges, a hill fort and a
warm glow on the right, where the page leaves the art uncovered) and
morvik-mark.png (a round emblem with a gold ring, twin peaks and a green
crystal). Only the Python standard library is used; the output is the same on
every run because every random choice comes from a fixed seed.
"""

import math
import os
import random
import struct
import sys
import zlib


# ---------------------------------------------------------------------------
# PNG writer


def write_png(path, width, height, rows, channels):
    """rows: one bytes object per row, `channels` bytes per pixel (3 = RGB, 4 = RGBA)."""
    color_type = {3: 2, 4: 6}[channels]
    raw = bytearray()
    prev = bytes(width * channels)
    for row in rows:
        # The "Up" filter: cheap to compute and kind to smooth gradients.
        raw.append(2)
        raw += bytes((a - b) & 0xFF for a, b in zip(row, prev))
        prev = row

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, color_type, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    png += chunk(b"IEND", b"")
    with open(path + ".tmp", "wb") as f:
        f.write(png)
    os.replace(path + ".tmp", path)


# ---------------------------------------------------------------------------
# Small maths


def clamp(x, lo=0.0, hi=1.0):
    return lo if x < lo else hi if x > hi else x


def smoothstep(e0, e1, x):
    t = clamp((x - e0) / (e1 - e0))
    return t * t * (3.0 - 2.0 * t)


def mix(a, b, t):
    return (a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t, a[2] + (b[2] - a[2]) * t)


def hexcol(h):
    h = h.lstrip("#")
    return tuple(int(h[i:i + 2], 16) / 255.0 for i in (0, 2, 4))


class Noise:
    """Value noise on a hashed lattice, with fractal sums in one and two dimensions."""

    def __init__(self, seed):
        rnd = random.Random(seed)
        self.perm = list(range(256))
        rnd.shuffle(self.perm)
        self.perm += self.perm
        self.vals = [rnd.random() for _ in range(256)]

    def _v(self, i, j=0):
        p = self.perm
        return self.vals[p[(p[i & 255] + j) & 255]]

    def n1(self, x):
        i = math.floor(x)
        f = x - i
        f = f * f * (3 - 2 * f)
        a = self._v(i)
        return a + (self._v(i + 1) - a) * f

    def n2(self, x, y):
        i = math.floor(x)
        j = math.floor(y)
        fx = x - i
        fy = y - j
        fx = fx * fx * (3 - 2 * fx)
        fy = fy * fy * (3 - 2 * fy)
        a = self._v(i, j)
        b = self._v(i + 1, j)
        c = self._v(i, j + 1)
        d = self._v(i + 1, j + 1)
        top = a + (b - a) * fx
        bot = c + (d - c) * fx
        return top + (bot - top) * fy

    def fbm1(self, x, octaves=6, gain=0.5):
        s, amp, norm = 0.0, 1.0, 0.0
        for _ in range(octaves):
            s += amp * self.n1(x)
            norm += amp
            amp *= gain
            x *= 2.03
        return s / norm

    def ridge1(self, x, octaves=6):
        """Sharp-crested noise for mountain outlines, in 0..1."""
        s, amp, norm = 0.0, 1.0, 0.0
        for _ in range(octaves):
            n = 1.0 - abs(self.n1(x) * 2.0 - 1.0)
            s += amp * n * n
            norm += amp
            amp *= 0.48
            x *= 2.11
        return s / norm

    def fbm2(self, x, y, octaves=5):
        s, amp, norm = 0.0, 1.0, 0.0
        for _ in range(octaves):
            s += amp * self.n2(x, y)
            norm += amp
            amp *= 0.5
            x *= 2.02
            y *= 2.02
        return s / norm


def upsample(grid, gw, gh, w, h):
    """Bilinear upsampling of a gw x gh float grid (list of rows) to w x h."""
    out = []
    sx = (gw - 1) / (w - 1)
    sy = (gh - 1) / (h - 1)
    xs = []
    for x in range(w):
        gx = x * sx
        i = min(int(gx), gw - 2)
        xs.append((i, gx - i))
    for y in range(h):
        gy = y * sy
        j = min(int(gy), gh - 2)
        fy = gy - j
        r0 = grid[j]
        r1 = grid[j + 1]
        row = [0.0] * w
        for x, (i, fx) in enumerate(xs):
            a = r0[i] + (r0[i + 1] - r0[i]) * fx
            b = r1[i] + (r1[i + 1] - r1[i]) * fx
            row[x] = a + (b - a) * fy
        out.append(row)
    return out


# ---------------------------------------------------------------------------
# Background art


def make_background(path, W=1440, H=960):
    rnd = random.Random(0x4D4F52)
    noise = Noise(7)
    ridge_noise = Noise(23)

    sky_top = hexcol("#030807")
    sky_mid = hexcol("#0a1a17")
    sky_low = hexcol("#2a2415")
    glow_col = hexcol("#e0a04c")
    glow_hot = hexcol("#ffe2a6")
    teal_haze = hexcol("#28504a")

    gcx, gcy = 0.57 * W, 0.31 * H  # the light behind the ridges

    def glow_at(x, y):
        dx = (x - gcx) / W
        dy = (y - gcy) / H * 0.75
        d2 = dx * dx + dy * dy
        return math.exp(-d2 / 0.004), math.exp(-d2 / 0.045)

    # Cloud density on a coarse grid, streaked sideways.
    gw, gh = W // 4, H // 4
    coarse = []
    for j in range(gh):
        v = j / (gh - 1)
        row = []
        for i in range(gw):
            u = i / (gw - 1)
            warp = noise.fbm2(u * 2.0 + 11.0, v * 3.0, 3) * 0.6
            c = noise.fbm2(u * 3.2 + warp, v * 10.0 + warp * 2.0, 5)
            row.append(c)
        coarse.append(row)
    clouds = upsample(coarse, gw, gh, W, H)

    # Ridge lines, far to near: (base height, amplitude, frequency, colour, haze).
    layers = [
        (0.34, 0.12, 2.1, hexcol("#1c2d29"), 0.78),
        (0.42, 0.14, 2.7, hexcol("#132019"), 0.55),
        (0.52, 0.14, 3.4, hexcol("#0b1410"), 0.32),
        (0.66, 0.13, 4.3, hexcol("#060c0a"), 0.16),
        (0.84, 0.12, 5.2, hexcol("#030706"), 0.05),
    ]
    ridges = []
    for k, (base, amp, freq, _, _) in enumerate(layers):
        line = []
        for x in range(W):
            u = x / W
            r = ridge_noise.ridge1(u * freq + k * 17.3, 7)
            # Peaks rise towards the right, where the light is.
            lift = 0.5 + 0.5 * math.exp(-((u - 0.6) / 0.32) ** 2)
            line.append(H * (base - amp * r * lift))
        ridges.append(line)

    # A hill fort on the highest crest of the second ridge, right of the light.
    FORT = 1
    lo, hi = int(0.60 * W), int(0.68 * W)
    fx0 = min(range(lo, hi), key=lambda x: ridges[FORT][x])
    fground = ridges[FORT][fx0] + 3
    fort = []

    def rect(x0, x1, top):
        fort.append((fx0 + x0, fx0 + x1, fground - top))
    rect(-27, 30, 16)          # curtain wall
    rect(-22, -10, 42)         # west tower
    rect(3, 18, 62)            # keep
    rect(22, 31, 35)           # east tower
    for cx in range(-27, 30, 6):  # battlements
        rect(cx, cx + 3, 19)
    for cx in (-22, -17, -12):
        rect(cx, cx + 2, 45)
    fort_spire = (fx0 + 10.5, fground - 62, fground - 86, 8.5)  # x, base y, tip y, half width
    fort_windows = [(fx0 + 10, fground - 46), (fx0 + 10, fground - 33), (fx0 - 16, fground - 30)]
    fort_x0, fort_x1 = fx0 - 30, fx0 + 34

    def fort_at(x, y):
        if y > ridges[FORT][x] + 1:
            return False
        for x0, x1, top in fort:
            if x0 <= x < x1 and y >= top:
                return True
        sx, by, ty, hw = fort_spire
        if ty <= y < by:
            t = (y - ty) / (by - ty)
            if abs(x + 0.5 - sx) < hw * t:
                return True
        return False

    # Low mist, a separate coarse field so it does not follow the clouds.
    coarse = []
    for j in range(gh):
        v = j / (gh - 1)
        coarse.append([noise.fbm2(i / (gw - 1) * 6.0 + 40.0, v * 16.0, 4) for i in range(gw)])
    mists = upsample(coarse, gw, gh, W, H)

    pixels = [[None] * W for _ in range(H)]
    for y in range(H):
        v = y / H
        crow = clouds[y]
        mrow = mists[y]
        for x in range(W):
            u = x / W
            g_core, g_wide = glow_at(x, y)
            # Sky
            t = smoothstep(0.0, 0.40, v)
            col = mix(sky_top, sky_mid, smoothstep(0.0, 0.25, v))
            col = mix(col, sky_low, t * t)
            col = mix(col, teal_haze, 0.2 * smoothstep(0.2, 0.0, abs(v - 0.22)) * (1 - u * 0.6))
            c = smoothstep(0.48, 0.78, crow[x]) * (1.0 - smoothstep(0.14, 0.40, v))
            lit = clamp(g_wide * 1.6)
            cloud_col = mix(hexcol("#0b1311"), hexcol("#7a5128"), lit)
            col = mix(col, cloud_col, c * 0.75)
            edge = smoothstep(0.40, 0.55, crow[x]) - smoothstep(0.55, 0.75, crow[x])
            col = (col[0] + glow_col[0] * edge * lit * 0.25,
                   col[1] + glow_col[1] * edge * lit * 0.25,
                   col[2] + glow_col[2] * edge * lit * 0.25)
            col = (col[0] + glow_col[0] * (0.55 * g_core + 0.28 * g_wide) + glow_hot[0] * 0.35 * g_core * g_core,
                   col[1] + glow_col[1] * (0.55 * g_core + 0.28 * g_wide) + glow_hot[1] * 0.35 * g_core * g_core,
                   col[2] + glow_col[2] * (0.55 * g_core + 0.28 * g_wide) + glow_hot[2] * 0.35 * g_core * g_core)
            # Ridges, far to near; mist gathers above each one.
            for k, (base, amp, freq, lcol, haze) in enumerate(layers):
                ry = ridges[k][x]
                if y >= ry:
                    depth = (y - ry) / H
                    light = g_wide * (1.0 - smoothstep(0.0, 0.10, depth))
                    body = mix(lcol, mix(sky_low, glow_col, 0.35), haze * (1 - smoothstep(0, 0.25, depth)) * 0.5)
                    body = mix(body, glow_col, 0.35 * light * (1 - k * 0.2))
                    rim = math.exp(-(y - ry) / 2.2) * g_wide * (1.4 - 0.25 * k)
                    col = (body[0] + glow_hot[0] * rim * 0.6, body[1] + glow_hot[1] * rim * 0.5,
                           body[2] + glow_hot[2] * rim * 0.35)
                else:
                    mist = math.exp(-(ry - y) / (H * 0.045)) * (0.22 + 0.18 * haze)
                    mist *= 0.4 + 1.2 * mrow[x]
                    mcol = mix(hexcol("#3a4b44"), glow_col, clamp(g_wide * 1.3))
                    col = mix(col, mcol, clamp(mist))
                if k == FORT and fort_x0 <= x < fort_x1 and fort_at(x, y):
                    # The fort takes the colour of the crest it stands on.
                    crest = mix(lcol, mix(sky_low, glow_col, 0.35), haze * 0.5)
                    col = mix(crest, glow_col, 0.35 * g_wide * 0.6)
            pixels[y][x] = col

    # Lit windows in the fort.
    for wx, wy in fort_windows:
        for y in range(int(wy) - 14, int(wy) + 15):
            for x in range(wx - 14, wx + 15):
                d2 = (x - wx) ** 2 + (y - wy) ** 2 * 0.5
                a = math.exp(-d2 / 18.0) * 0.9
                if abs(x - wx) <= 1 and abs(y - wy) <= 3:
                    a = 1.0
                p = pixels[y][x]
                pixels[y][x] = (p[0] + 1.0 * a, p[1] + 0.62 * a, p[2] + 0.25 * a)

    # Stars where the cloud cover is thin.
    for _ in range(900):
        x = rnd.randrange(W)
        y = int(rnd.random() ** 1.4 * H * 0.36)
        if smoothstep(0.48, 0.7, clouds[y][x]) > 0.4 or y >= ridges[0][x] - 4:
            continue
        b = rnd.random() ** 3.0 * 0.8 + 0.08
        tint = mix((1.0, 1.0, 1.0), hexcol("#bfe8e2"), rnd.random())
        pts = [(0, 0, 1.0)]
        if b > 0.55:
            pts += [(1, 0, 0.35), (-1, 0, 0.35), (0, 1, 0.35), (0, -1, 0.35)]
        for dx, dy, w in pts:
            xx, yy = x + dx, y + dy
            if 0 <= xx < W and 0 <= yy < H:
                p = pixels[yy][xx]
                pixels[yy][xx] = (p[0] + tint[0] * b * w, p[1] + tint[1] * b * w, p[2] + tint[2] * b * w)

    # Embers drifting up from the valley on the right.
    for _ in range(220):
        x = gcx + rnd.gauss(0, W * 0.16)
        y = H * (0.28 + rnd.random() * 0.72)
        if not (0 <= x < W):
            continue
        r = 0.6 + rnd.random() ** 4 * 2.6
        b = 0.25 + rnd.random() * 0.75
        col = mix(hexcol("#ff8a3a"), hexcol("#ffd98a"), rnd.random())
        reach = int(r * 4) + 2
        for yy in range(int(y) - reach, int(y) + reach + 1):
            for xx in range(int(x) - reach, int(x) + reach + 1):
                if 0 <= xx < W and 0 <= yy < H:
                    d2 = (xx - x) ** 2 + (yy - y) ** 2
                    a = b * math.exp(-d2 / (r * r)) + 0.12 * b * math.exp(-d2 / (r * r * 9))
                    p = pixels[yy][xx]
                    pixels[yy][xx] = (p[0] + col[0] * a, p[1] + col[1] * a, p[2] + col[2] * a)

    # Vignette, a darker floor for the page's lower panels, fine grain against banding.
    rows = []
    for y in range(H):
        v = y / H
        floor = 1.0 - 0.45 * smoothstep(0.70, 1.0, v)
        out = bytearray(W * 3)
        for x in range(W):
            u = x / W
            dx = (u - 0.58) * 1.2
            dy = (v - 0.36)
            vig = 1.0 - 0.55 * smoothstep(0.25, 0.85, math.sqrt(dx * dx + dy * dy))
            k = vig * floor
            p = pixels[y][x]
            grain = (rnd.random() - 0.5) * 2.2
            for c in range(3):
                val = p[c] * k
                # A gentle curve that keeps the shadows deep and the highlights soft.
                val = val / (1.0 + val * 0.35)
                out[x * 3 + c] = int(clamp(val * 255.0 + grain, 0, 255))
        rows.append(bytes(out))
    write_png(path, W, H, rows, 3)


# ---------------------------------------------------------------------------
# Brand mark


def seg_dist(px, py, ax, ay, bx, by):
    vx, vy = bx - ax, by - ay
    wx, wy = px - ax, py - ay
    t = clamp((wx * vx + wy * vy) / (vx * vx + vy * vy))
    dx, dy = wx - vx * t, wy - vy * t
    return math.sqrt(dx * dx + dy * dy)


def make_mark(path, S=256):
    c = S / 2.0
    gold_hi = hexcol("#ffe3a1")
    gold = hexcol("#d89b42")
    gold_lo = hexcol("#8a4f1c")
    green_hi = hexcol("#c9f5d2")
    green = hexcol("#52b86a")
    green_lo = hexcol("#1d5230")
    ground = hexcol("#0b1512")

    peaks = [(58, 176), (96, 84), (128, 142), (160, 84), (198, 176)]
    gem = (128, 186, 20.0, 30.0)  # centre x, centre y, half width, half height

    rows = []
    for y in range(S):
        out = bytearray(S * 4)
        for x in range(S):
            px, py = x + 0.5, y + 0.5
            r = math.hypot(px - c, py - c)
            # Dark disc with a faint green light in the middle.
            a_disc = clamp(c - 4 - r + 0.5)
            col = mix(hexcol("#17302a"), ground, smoothstep(0, c - 8, r))
            alpha = a_disc
            # Inner hairline.
            a_in = clamp(1.2 - abs(r - (c - 30)))
            col = mix(col, gold, a_in * 0.35)
            # Gold ring, lit from above.
            ring_d = abs(r - (c - 14)) - 7.0
            a_ring = clamp(0.5 - ring_d)
            shade = clamp((py - 8) / (S - 16))
            ring_col = mix(gold_hi, gold, smoothstep(0.0, 0.5, shade))
            ring_col = mix(ring_col, gold_lo, smoothstep(0.5, 1.0, shade))
            bevel = clamp(1.0 - abs(r - (c - 14)) / 7.0)
            ring_col = mix(ring_col, gold_hi, 0.25 * bevel * (1 - shade))
            col = mix(col, ring_col, a_ring)
            # Notches on the ring at the four quarters.
            ang = math.atan2(py - c, px - c)
            q = abs(((ang / (math.pi / 2)) % 1.0) - 0.5)
            if q > 0.47 and abs(r - (c - 14)) < 9:
                col = mix(col, ground, a_ring * 0.9)
            # Twin peaks drawn as one thick stroke.
            d = min(seg_dist(px, py, *peaks[i], *peaks[i + 1]) for i in range(len(peaks) - 1))
            a_peak = clamp(9.5 - d + 0.5)
            pshade = clamp((py - 80) / 100)
            peak_col = mix(gold_hi, gold, pshade)
            peak_col = mix(peak_col, gold_lo, smoothstep(0.7, 1.0, pshade))
            # Shadow under the stroke, so it stands off the disc.
            d_sh = min(seg_dist(px - 2, py - 3, *peaks[i], *peaks[i + 1]) for i in range(len(peaks) - 1))
            col = mix(col, (0, 0, 0), clamp(12 - d_sh) * 0.35 * (1 - a_peak))
            col = mix(col, peak_col, a_peak)
            # The crystal: a rhombus with a lit left facet.
            gx, gy, hw, hh = gem
            dd = abs(px - gx) / hw + abs(py - gy) / hh
            edge_px = (dd - 1.0) * min(hw, hh) * 0.9
            a_gem = clamp(0.5 - edge_px)
            glow = math.exp(-max(0.0, edge_px) / 7.0) * 0.55 * (1 - a_gem)
            col = (col[0] + green[0] * glow * 0.5, col[1] + green[1] * glow * 0.9, col[2] + green[2] * glow * 0.6)
            facet = green_hi if px < gx and py < gy else green if px < gx else mix(green, green_lo, 0.5) if py < gy else green_lo
            gem_col = mix(facet, green_hi, 0.35 * clamp(1 - dd * 1.6))
            line = clamp(1.0 - min(abs(px - gx), abs(py - gy)) / 1.0) * 0.35
            gem_col = mix(gem_col, green_hi, line)
            col = mix(col, gem_col, a_gem)
            alpha = max(alpha, a_gem, a_ring)
            for k in range(3):
                out[x * 4 + k] = int(clamp(col[k]) * 255 + 0.5)
            out[x * 4 + 3] = int(clamp(alpha) * 255 + 0.5)
        rows.append(bytes(out))
    write_png(path, S, S, rows, 4)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else here
    os.makedirs(out, exist_ok=True)
    make_mark(os.path.join(out, "morvik-mark.png"))
    make_background(os.path.join(out, "launcher-bg.png"))


if __name__ == "__main__":
    main()
