#!/usr/bin/env python3
"""Draws the skin pictures of the windows (skin/*.png) and skin.qrc.

Run it after changing a picture here: python3 resources/make_skin.py
Every picture is drawn from the simple shapes below, with 4 x 4
supersampling for smooth edges; the PNG files are written with zlib alone.
A picture named X comes with X + "H", the same picture as the pointer
shows it over the button (hot).
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SS = 4  # samples per pixel and axis

# Colours of the windows: background, panels, accent.
BACK = (64, 74, 87)
PANEL = (51, 59, 70)
ACCENT = (50, 153, 204)
GLYPH = (214, 220, 228)
GLYPH_HOT = (255, 255, 255)


# ---------------------------------------------------------------------------
# Shapes: each is a function (x, y) -> bool in picture coordinates.

def rect(x0, y0, x1, y1):
    return lambda x, y: x0 <= x < x1 and y0 <= y < y1


def rounded(x0, y0, x1, y1, r):
    def inside(x, y):
        if not (x0 <= x < x1 and y0 <= y < y1):
            return False
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    return inside


def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def ring(cx, cy, r, w, a0=0.0, a1=360.0):
    def inside(x, y):
        d = math.hypot(x - cx, y - cy)
        if not (r - w / 2 <= d <= r + w / 2):
            return False
        a = math.degrees(math.atan2(cy - y, x - cx)) % 360
        return a0 <= a <= a1 if a0 <= a1 else (a >= a0 or a <= a1)
    return inside


def line(xa, ya, xb, yb, w):
    dx, dy = xb - xa, yb - ya
    n = dx * dx + dy * dy

    def inside(x, y):
        t = max(0.0, min(1.0, ((x - xa) * dx + (y - ya) * dy) / n))
        return math.hypot(x - xa - t * dx, y - ya - t * dy) <= w / 2
    return inside


def polygon(*pts):
    def inside(x, y):
        hit = False
        j = len(pts) - 1
        for i in range(len(pts)):
            xi, yi = pts[i]
            xj, yj = pts[j]
            if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
                hit = not hit
            j = i
        return hit
    return inside


def union(*shapes):
    return lambda x, y: any(s(x, y) for s in shapes)


def minus(shape, *holes):
    return lambda x, y: shape(x, y) and not any(h(x, y) for h in holes)


# ---------------------------------------------------------------------------
# Pictures: layers of (shape, colour) over a transparent or filled ground.

def render(w, h, layers, ground=None):
    px = bytearray()
    for j in range(h):
        px.append(0)  # PNG filter byte
        for i in range(w):
            r, g, b, a = (ground + (255,)) if ground else (0, 0, 0, 0)
            for shape, colour in layers:
                hits = 0
                for sj in range(SS):
                    for si in range(SS):
                        if shape(i + (si + 0.5) / SS, j + (sj + 0.5) / SS):
                            hits += 1
                if hits:
                    c = hits / (SS * SS)
                    na = c * 255 + a * (1 - c)
                    if na > 0:
                        r = (colour[0] * c * 255 + r * a * (1 - c)) / na
                        g = (colour[1] * c * 255 + g * a * (1 - c)) / na
                        b = (colour[2] * c * 255 + b * a * (1 - c)) / na
                    a = na
            px += bytes((round(r), round(g), round(b), round(a)))
    return w, h, bytes(px)


def write_png(path, picture):
    w, h, raw = picture

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    data = b"\x89PNG\r\n\x1a\n"
    data += chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(raw, 9))
    data += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)


def face():
    # The nine-piece window skin: a title strip across the top (the windows'
    # title strip is 31), its accent line at rows 35-36, above the first row
    # any window's panels take (the joiner's picture starts at 37), a frame
    # of one pixel, the client colour.
    w, h = 120, 140
    layers = [
        (rect(0, 0, w, 35), (46, 54, 64)),
        (rect(0, 35, w, 37), ACCENT),
        (rect(0, 37, w, h), BACK),
        (minus(rect(0, 0, w, h), rect(1, 1, w - 1, h - 1)), (30, 36, 44)),
    ]
    return render(w, h, layers)


# Glyphs drawn in a box of size s.
def glyph_close(s):
    m = s * 0.3
    return union(line(m, m, s - m, s - m, s * 0.09), line(s - m, m, m, s - m, s * 0.09))


def glyph_min(s):
    return rect(s * 0.3, s * 0.62, s * 0.7, s * 0.7)


def glyph_menu(s):
    return union(*(rect(s * 0.28, s * y, s * 0.72, s * y + s * 0.07) for y in (0.32, 0.47, 0.62)))


def glyph_folder(s):
    return union(polygon((s * .22, s * .3), (s * .42, s * .3), (s * .48, s * .36), (s * .78, s * .36),
                         (s * .78, s * .72), (s * .22, s * .72)))


def glyph_help(s):
    c = s / 2
    return union(ring(c, c * 0.8, s * 0.13, s * 0.08, 300, 180), line(c, c * 1.06, c, c * 1.2, s * 0.08),
                 circle(c, s * 0.74, s * 0.05))


def glyph_option(s):
    bars = [rect(s * .24, s * y, s * .76, s * y + s * .05) for y in (.32, .5, .68)]
    knobs = [circle(s * x, s * (y + .025), s * .07) for x, y in ((.62, .32), (.38, .5), (.55, .68))]
    return union(*bars, *knobs)


def glyph_play(s):
    return polygon((s * .32, s * .22), (s * .32, s * .78), (s * .8, s * .5))


def glyph_pause(s):
    return union(rect(s * .28, s * .22, s * .43, s * .78), rect(s * .57, s * .22, s * .72, s * .78))


def glyph_stop(s):
    return rect(s * .25, s * .25, s * .75, s * .75)


def speaker(s):
    return polygon((s * .12, s * .38), (s * .28, s * .38), (s * .48, s * .2), (s * .48, s * .8),
                   (s * .28, s * .62), (s * .12, s * .62))


def glyph_sound(s):
    return union(speaker(s), ring(s * .48, s * .5, s * .2, s * .08, 300, 60),
                 ring(s * .48, s * .5, s * .36, s * .08, 305, 55))


def glyph_soundx(s):
    return union(speaker(s), line(s * .6, s * .36, s * .88, s * .64, s * .09),
                 line(s * .88, s * .36, s * .6, s * .64, s * .09))


def glyph_capture(s):
    return minus(union(rounded(s * .12, s * .3, s * .88, s * .8, s * .08),
                       rect(s * .36, s * .2, s * .64, s * .32)),
                 circle(s * .5, s * .55, s * .16))


def glyph_add(s):
    return union(rect(s * .46, s * .22, s * .54, s * .78), rect(s * .22, s * .46, s * .78, s * .54))


def glyph_del(s):
    return rect(s * .22, s * .46, s * .78, s * .54)


def glyph_delall(s):
    return union(rect(s * .22, s * .24, s * .78, s * .31), rect(s * .42, s * .17, s * .58, s * .24),
                 minus(polygon((s * .28, s * .35), (s * .72, s * .35), (s * .68, s * .84), (s * .32, s * .84)),
                       rect(s * .4, s * .42, s * .45, s * .76), rect(s * .55, s * .42, s * .6, s * .76)))


def glyph_cut(s):
    return union(ring(s * .3, s * .72, s * .11, s * .06), ring(s * .7, s * .72, s * .11, s * .06),
                 line(s * .37, s * .63, s * .7, s * .15, s * .07), line(s * .63, s * .63, s * .3, s * .15, s * .07))


def glyph_join(s):
    return union(minus(rounded(s * .12, s * .3, s * .5, s * .7, s * .06), rect(s * .18, s * .36, s * .44, s * .64)),
                 minus(rounded(s * .5, s * .3, s * .88, s * .7, s * .06), rect(s * .56, s * .36, s * .82, s * .64)),
                 rect(s * .38, s * .47, s * .62, s * .53))


def icon(size, glyph, ground):
    """A square button picture and its hot picture."""
    def make(hot):
        layers = []
        if ground:
            layers.append((rounded(0, 0, size, size, size * 0.18), ACCENT if hot else PANEL))
        elif hot:
            layers.append((rounded(0, 0, size, size, size * 0.18), (80, 92, 108)))
        layers.append((glyph(size), GLYPH_HOT if hot else GLYPH))
        return render(size, size, layers)
    return make(False), make(True)


def plate(w, h):
    """A text button's ground: the button draws its caption over it."""
    def make(hot):
        edge = (rounded(0, 0, w, h, 5), (36, 116, 158) if not hot else (70, 170, 220))
        fill = (rounded(1, 1, w - 1, h - 1, 4), ACCENT if not hot else (86, 182, 230))
        return render(w, h, [edge, fill])
    return make(False), make(True)


PICTURES = {
    "BtnClose": lambda: icon(30, glyph_close, False),
    "BtnMin": lambda: icon(30, glyph_min, False),
    "BtnMenu": lambda: icon(30, glyph_menu, False),
    "BtnFolder": lambda: icon(30, glyph_folder, False),
    "BtnHelp": lambda: icon(30, glyph_help, False),
    "BtnOption": lambda: icon(30, glyph_option, False),
    "Btn110": lambda: plate(110, 32),
    "Btn180": lambda: plate(180, 32),
    "BtnOpen24": lambda: icon(24, glyph_folder, True),
    "BtnAdd24": lambda: icon(24, glyph_add, True),
    "BtnAdd30": lambda: icon(30, glyph_add, True),
    "BtnDel30": lambda: icon(30, glyph_del, True),
    "BtnDelAll30": lambda: icon(30, glyph_delall, True),
    "BtnOpen80": lambda: icon(80, glyph_folder, True),
    "BtnCut80": lambda: icon(80, glyph_cut, True),
    "BtnJoin80": lambda: icon(80, glyph_join, True),
    "BtnPlay18": lambda: icon(18, glyph_play, False),
    "BtnPause18": lambda: icon(18, glyph_pause, False),
    "BtnStop18": lambda: icon(18, glyph_stop, False),
    "BtnSound18": lambda: icon(18, glyph_sound, False),
    "BtnSoundx18": lambda: icon(18, glyph_soundx, False),
    "BtnCapture18": lambda: icon(18, glyph_capture, False),
}


def main():
    out = os.path.join(HERE, "skin")
    os.makedirs(out, exist_ok=True)
    names = ["Face"]
    write_png(os.path.join(out, "Face.png"), face())
    for name, make in PICTURES.items():
        normal, hot = make()
        write_png(os.path.join(out, name + ".png"), normal)
        write_png(os.path.join(out, name + "H.png"), hot)
        names += [name, name + "H"]
    with open(os.path.join(HERE, "skin.qrc"), "w") as f:
        f.write("<!DOCTYPE RCC>\n<!-- Written by make_skin.py. -->\n<RCC version=\"1.0\">\n"
                "  <qresource prefix=\"/skin\">\n")
        for name in sorted(names):
            f.write("    <file alias=\"%s.png\">skin/%s.png</file>\n" % (name, name))
        f.write("  </qresource>\n</RCC>\n")


if __name__ == "__main__":
    main()
