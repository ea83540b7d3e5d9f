#!/usr/bin/python3
"""Makes the OCR picture table: the PNG files of this folder and pictures.tsv.

Each picture is a small PNG (palette or grey where that keeps every pixel,
96 dpi) cropped round its text, with one row in pictures.tsv:

    file <TAB> kind <TAB> the text drawn

the text's lines joined by the two characters \\n (a backslash written \\\\).
A picture without text has an empty text.

Kinds: screen (xterm, xclock, xmessage, zenity and Chromium pages shot under a
private Xvfb or by headless Chromium), document (sans text 10-14 px), serif
(paragraphs 14-20 px, Chromium screenshots and PIL drawings), large (40-300
px), pixel (fonts drawn without smoothing and enlarged by whole factors),
mono_digits, code, colour (colours and gradients behind text), icon (words
beside icons and cursors), mixed (mixed sizes on one page), tile (pictures
larger than one OCR tile) and no_text (shapes without any text).

The pictures of cases/ are read by tests of their own (reading_cases_test.cpp),
each with what it must read; `--cases` makes them alone.

Needs python3-pil, chromium, xvfb, xterm, x11-apps, x11-utils, xdotool,
zenity, fonts-roboto, fonts-open-sans and fonts-freefont-ttf (only for making
the data; the tests read the committed files).
Run from anywhere: /usr/bin/python3 tests/data/ocr/make_pictures.py [--cases]
"""

import math
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

from PIL import Image, ImageChops, ImageDraw, ImageFont, ImageGrab

HERE = os.path.dirname(os.path.abspath(__file__))
DPI = (96, 96)

DEJAVU = "/usr/share/fonts/truetype/dejavu/"
LIBERATION = "/usr/share/fonts/truetype/liberation/"
URW = "/usr/share/fonts/opentype/urw-base35/"
FONTS = {
    "DejaVuSans": DEJAVU + "DejaVuSans.ttf",
    "DejaVuSansBold": DEJAVU + "DejaVuSans-Bold.ttf",
    "DejaVuSansMono": DEJAVU + "DejaVuSansMono.ttf",
    "DejaVuSerif": DEJAVU + "DejaVuSerif.ttf",
    "LiberationSans": LIBERATION + "LiberationSans-Regular.ttf",
    "LiberationSansBold": LIBERATION + "LiberationSans-Bold.ttf",
    "LiberationSerif": LIBERATION + "LiberationSerif-Regular.ttf",
    "LiberationMono": LIBERATION + "LiberationMono-Regular.ttf",
    "LiberationMonoBold": LIBERATION + "LiberationMono-Bold.ttf",
    "NimbusRoman": URW + "NimbusRoman-Regular.otf",
    "NimbusSans": URW + "NimbusSans-Regular.otf",
    "NimbusSansBold": URW + "NimbusSans-Bold.otf",
    "Bookman": URW + "URWBookman-Light.otf",
    "Gothic": URW + "URWGothic-Book.otf",
    "C059": URW + "C059-Roman.otf",
}

ROWS = []  # (file, kind, lines)


def font(name, size):
    return ImageFont.truetype(FONTS[name], size)


def escape(lines):
    return "\\n".join(line.replace("\\", "\\\\") for line in lines)


def save(img, name, kind, lines):
    """Crops nothing; stores the picture losslessly in the smallest mode."""
    img = img.convert("RGB")
    colours = img.getcolors(256)
    if colours is not None and all(r == g == b for _, (r, g, b) in colours):
        out = img.convert("L")
    elif colours is not None:
        index = {c: i for i, (_, c) in enumerate(colours)}
        out = Image.new("P", img.size)
        out.putpalette([v for _, c in colours for v in c])
        out.putdata([index[c] for c in img.getdata()])
    else:
        out = img
    assert list(out.convert("RGB").getdata()) == list(img.getdata()), name
    out.save(os.path.join(HERE, name + ".png"), optimize=True, dpi=DPI)
    ROWS.append((name + ".png", kind, lines))


def crop_to_ink(img, pad=8, ground=None):
    """The picture cut to the part that differs from its ground (the top-left
    pixel unless given), with `pad` pixels of ground round it."""
    rgb = img.convert("RGB")
    ground = ground or rgb.getpixel((0, 0))
    diff = Image.new("RGB", rgb.size, ground)
    box = ImageChops.difference(rgb, diff).convert("L").point(lambda v: 255 if v > 8 else 0).getbbox()
    if box is None:
        return rgb
    l, t, r, b = box
    return rgb.crop((max(0, l - pad), max(0, t - pad), min(rgb.width, r + pad), min(rgb.height, b + pad)))


def draw_lines(lines, fnt, fg=(0, 0, 0), bg=(255, 255, 255), spacing=1.35, pad=10, smooth=True, width=None):
    """Lines of text set in one font, one below the other."""
    size = fnt.size
    step = int(round(size * spacing))
    w = width or max(int(fnt.getlength(line)) for line in lines) + 2 * pad
    h = step * len(lines) + 2 * pad
    img = Image.new("RGB", (w, h), bg)
    d = ImageDraw.Draw(img)
    if not smooth:
        d.fontmode = "1"
    for i, line in enumerate(lines):
        d.text((pad, pad + i * step), line, font=fnt, fill=fg)
    return img


def enlarge(img, factor_x, factor_y=None):
    factor_y = factor_y or factor_x
    return img.resize((img.width * factor_x, img.height * factor_y), Image.NEAREST)


# ---------------------------------------------------------------- documents

DOC_TEXTS = [
    ["The backup finished at 02:14 and copied 318 files to the archive.",
     "Two folders were skipped because they were in use by another program.",
     "Open the log to see which ones, then run the backup again tonight."],
    ["Settings are saved for each user in the home folder of that user.",
     "Changes take effect the next time the application starts.",
     "Press Reset to return every option to its default value."],
    ["Invoice 4471 is due on the first working day of next month.",
     "Please quote the number when you pay by bank transfer.",
     "Questions about this invoice go to the accounts office."],
    ["Meeting notes: the team agreed to ship the new release on Friday.",
     "Testing continues until Thursday noon, then the branch is frozen.",
     "Anna will write the release notes and send them for review."],
]


def make_documents():
    specs = [("DejaVuSans", 10), ("DejaVuSans", 11), ("DejaVuSans", 12), ("DejaVuSans", 13), ("DejaVuSans", 14),
             ("LiberationSans", 11), ("LiberationSans", 12), ("LiberationSans", 13), ("LiberationSans", 14),
             ("NimbusSans", 11), ("NimbusSans", 12), ("NimbusSans", 14), ("Gothic", 13)]
    for i, (name, size) in enumerate(specs):
        lines = DOC_TEXTS[i % len(DOC_TEXTS)]
        smooth = i % 5 != 4
        img = draw_lines(lines, font(name, size), fg=(30, 30, 30), smooth=smooth)
        save(img, "document_%s_%d%s" % (name.lower(), size, "" if smooth else "_sharp"), "document", lines)


# ---------------------------------------------------------------- serif

SERIF_PARAGRAPHS = [
    ["Travellers crossing the valley should carry water, a warm jacket",
     "and a paper map, since the signal fades beyond the second bridge."],
    ["The library opens at nine on weekdays and at ten on Saturdays;",
     "borrowed books may be returned through the slot beside the door."],
    ["A quiet harbour town with narrow streets, painted houses and",
     "a market where fishermen sell their morning catch by the water."],
    ["Every winter the village gathers in the old hall to hear stories",
     "about the years when the river froze and the ferry stopped running."],
]


def make_serif_pil():
    fonts = ["Bookman", "DejaVuSerif", "LiberationSerif", "NimbusRoman"]
    for fi, name in enumerate(fonts):
        for si, size in enumerate([14, 16, 18, 20]):
            lines = SERIF_PARAGRAPHS[(fi + si) % len(SERIF_PARAGRAPHS)]
            img = draw_lines(lines, font(name, size), fg=(20, 20, 20), spacing=1.3)
            save(img, "serif_%s_%d" % (name.lower(), size), "serif", lines)


# ---------------------------------------------------------------- large text

def make_large():
    specs = [("DejaVuSans", 40, ["Welcome back"]), ("LiberationSerif", 48, ["Chapter Seven"]),
             ("NimbusSansBold", 60, ["SALE 50%"]), ("DejaVuSerif", 72, ["Harbour"]),
             ("LiberationSansBold", 80, ["Level 3"]), ("Bookman", 96, ["Autumn"]),
             ("DejaVuSansBold", 120, ["STOP"]), ("NimbusRoman", 140, ["Open"]),
             ("LiberationSans", 160, ["42"]), ("DejaVuSans", 200, ["Go"]),
             ("NimbusSansBold", 240, ["EXIT"]), ("DejaVuSerif", 300, ["Hi"]),
             ("DejaVuSans", 44, ["Large titles", "read as lines"]),
             ("LiberationSerif", 64, ["Two words", "three words here"])]
    for name, size, lines in specs:
        img = draw_lines(lines, font(name, size), spacing=1.2, pad=max(10, size // 5))
        save(crop_to_ink(img, pad=max(10, size // 6)), "large_%s_%d" % (name.lower(), size), "large", lines)


# ---------------------------------------------------------------- pixel fonts

# A block pixel font, 5 rows high; '#' is ink.
BLOCK = {
    "A": [".###.", "#...#", "#####", "#...#", "#...#"],
    "E": ["#####", "#....", "####.", "#....", "#####"],
    "G": [".####", "#....", "#..##", "#...#", ".####"],
    "K": ["#...#", "#..#.", "###..", "#..#.", "#...#"],
    "M": ["#...#", "##.##", "#.#.#", "#...#", "#...#"],
    "O": [".###.", "#...#", "#...#", "#...#", ".###."],
    "R": ["####.", "#...#", "####.", "#..#.", "#...#"],
    "V": ["#...#", "#...#", "#...#", ".#.#.", "..#.."],
    "2": ["####.", "....#", ".###.", "#....", "#####"],
    " ": ["...", "...", "...", "...", "..."],
}

# A game's score font, 7 rows high.
SCORE_FONT = {
    "H": ["#...#", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"],
    "I": ["###", ".#.", ".#.", ".#.", ".#.", ".#.", "###"],
    "0": [".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."],
    "4": ["...#.", "..##.", ".#.#.", "#..#.", "#####", "...#.", "...#."],
    "7": ["#####", "....#", "...#.", "..#..", ".#...", ".#...", ".#..."],
    " ": ["...", "...", "...", "...", "...", "...", "..."],
}


def block_text(text, cell_w, cell_h, colours=None, bg=(255, 255, 255), pad=None, gap=1, glyph_set=None):
    """Text in a block font (BLOCK unless given), each font pixel cell_w x
    cell_h screen pixels; colours gives each character's colour (default
    black)."""
    glyphs = [(glyph_set or BLOCK)[c] for c in text]
    rows = len(glyphs[0])
    cols = sum(len(g[0]) + gap for g in glyphs) - gap
    pad = pad if pad is not None else 2 * cell_h
    img = Image.new("RGB", (cols * cell_w + 2 * pad, rows * cell_h + 2 * pad), bg)
    d = ImageDraw.Draw(img)
    x = 0
    for i, g in enumerate(glyphs):
        colour = colours[i] if colours else (0, 0, 0)
        for r, row in enumerate(g):
            for c, ch in enumerate(row):
                if ch == "#":
                    x0, y0 = pad + (x + c) * cell_w, pad + r * cell_h
                    d.rectangle((x0, y0, x0 + cell_w - 1, y0 + cell_h - 1), fill=colour)
        x += len(g[0]) + gap
    return img


def sharp_text(text, name, size, fg=(0, 0, 0), bg=(255, 255, 255), pad=3):
    return draw_lines([text], font(name, size), fg=fg, bg=bg, spacing=1.25, pad=pad, smooth=False)


def make_pixel():
    for f in [1, 2, 3, 4, 6, 8, 12]:
        save(enlarge(sharp_text("SCORE 1234", "DejaVuSansMono", 9), f), "pixel_score_mono9_x%d" % f, "pixel",
             ["SCORE 1234"])
    for f in [1, 4, 8, 12]:
        save(enlarge(sharp_text("SCORE 1234", "DejaVuSansMono", 12), f), "pixel_score_mono12_x%d" % f, "pixel",
             ["SCORE 1234"])
    for f in [2, 4, 6]:
        save(enlarge(sharp_text("E X I T   4", "DejaVuSansMono", 12), f), "pixel_exit_spaced_x%d" % f, "pixel",
             ["E X I T 4"])
    # The block font drawn wider than tall: each font pixel 3:2.
    for f in [4, 6, 10, 12, 14]:
        img = block_text("GAME OVER", cell_w=(3 * f + 1) // 2, cell_h=f)
        save(img, "pixel_game_over_wide_x%d" % f, "pixel", ["GAME OVER"])
    # A game's score line: the high score in a lighter shade than the score.
    line = "HI 00047 00047"
    shades = [(117, 117, 117)] * 8 + [(83, 83, 83)] * 6
    for f in [2, 3, 4]:
        img = block_text(line, cell_w=f, cell_h=f, colours=shades, bg=(247, 247, 247), glyph_set=SCORE_FONT)
        save(img, "pixel_hi_score_x%d" % f, "pixel", [line])


# ---------------------------------------------------------------- monospace digits

MONO_LINES = ["exit code 0 after 100 ms", "port 8080", "total 1024 of 2000"]


def make_mono_digits():
    for size in [11, 13]:
        for smooth in [True, False]:
            img = draw_lines(MONO_LINES, font("LiberationMonoBold", size), smooth=smooth, spacing=1.3)
            save(img, "mono_bold%d_%s" % (size, "smooth" if smooth else "sharp"), "mono_digits", MONO_LINES)
    for i, line in enumerate(MONO_LINES):
        for size, smooth in [(13, False), (11, True)]:
            img = draw_lines([line], font("LiberationMonoBold", size), smooth=smooth, pad=6)
            save(img, "mono_bold%d_%s_line%d" % (size, "smooth" if smooth else "sharp", i + 1), "mono_digits",
                 [line])
    for text in ["OK", "GO 2"]:
        for f in [4, 8]:
            img = block_text(text, cell_w=f, cell_h=f)
            save(img, "mono_block_%s_x%d" % (text.replace(" ", "").lower(), f), "mono_digits", [text])
    img = draw_lines(["0 1 2 3 4 5 6 7 8 9", "1000 2020 3030 8008"], font("DejaVuSansMono", 12), spacing=1.3)
    save(img, "mono_dejavu12_digits", "mono_digits", ["0 1 2 3 4 5 6 7 8 9", "1000 2020 3030 8008"])


# ---------------------------------------------------------------- codes

def make_codes():
    specs = [("221B", "DejaVuSans", 14), ("A7-X9", "DejaVuSansMono", 14), ("Q3R-8812", "LiberationMono", 13),
             ("ZX81", "LiberationSansBold", 16), ("0xFF3A", "DejaVuSansMono", 12), ("K9P 4QT", "NimbusSans", 15),
             ("V8-2024", "DejaVuSansBold", 13), ("B52", "LiberationSerif", 18), ("X11R6", "DejaVuSans", 12),
             ("7G4-K2M-99Q", "LiberationMonoBold", 12), ("Room 12C", "NimbusSans", 13),
             ("Ref 88A-19", "DejaVuSerif", 13), ("Gate B17", "LiberationSans", 20), ("SN 5H2K8", "DejaVuSansMono", 11)]
    for text, name, size in specs:
        img = draw_lines([text], font(name, size), pad=8)
        slug = "".join(c for c in text.lower() if c.isalnum())
        save(img, "code_%s_%s%d" % (slug, name.lower(), size), "code", [text])
    img = draw_lines(["Order A7-X9 ships from bay 221B", "Track it with code Q3R-8812"], font("DejaVuSans", 12))
    save(img, "code_in_sentences", "code", ["Order A7-X9 ships from bay 221B", "Track it with code Q3R-8812"])


# ---------------------------------------------------------------- colours and gradients

def gradient(w, h, a, b, vertical=False):
    img = Image.new("RGB", (w, h))
    px = img.load()
    for y in range(h):
        for x in range(w):
            t = (y / max(1, h - 1)) if vertical else (x / max(1, w - 1))
            px[x, y] = tuple(int(round(a[i] + (b[i] - a[i]) * t)) for i in range(3))
    return img


def on_ground(ground, lines, fnt, fg, x=12, y=10, spacing=1.35):
    d = ImageDraw.Draw(ground)
    for i, line in enumerate(lines):
        d.text((x, y + i * int(fnt.size * spacing)), line, font=fnt, fill=fg)
    return ground


def make_colours():
    solid = [((0, 90, 170), (255, 255, 255), ["Sign in to continue"]),
             ((200, 30, 40), (255, 255, 255), ["Delete account"]),
             ((255, 200, 0), (20, 20, 20), ["Warning: low battery"]),
             ((30, 30, 30), (0, 220, 90), ["Connected to server"]),
             ((240, 240, 250), (120, 120, 140), ["Search messages"]),
             ((60, 120, 60), (230, 240, 200), ["Save changes", "Cancel"]),
             ((90, 40, 130), (255, 220, 120), ["Premium plan active"])]
    for i, (bg, fg, lines) in enumerate(solid):
        fnt = font(["DejaVuSans", "LiberationSansBold", "NimbusSans"][i % 3], 14 + (i % 3) * 2)
        img = draw_lines(lines, fnt, fg=fg, bg=bg, pad=12)
        save(img, "colour_solid_%d" % (i + 1), "colour", lines)
    grads = [((20, 60, 160), (120, 200, 255), (255, 255, 255), ["Ocean view rooms"], False),
             ((255, 240, 200), (255, 150, 80), (40, 20, 0), ["Summer sale ends today"], False),
             ((250, 250, 250), (190, 190, 190), (0, 0, 0), ["Download report", "Share with team"], True),
             ((40, 0, 60), (200, 40, 120), (255, 255, 255), ["Night mode"], False),
             ((220, 255, 220), (30, 120, 60), (0, 40, 0), ["Garden centre"], True),
             ((0, 0, 0), (90, 90, 90), (255, 255, 0), ["Press start"], False),
             ((255, 255, 255), (80, 140, 240), (20, 20, 60), ["Fresh coffee and pastries"], False),
             ((120, 0, 0), (255, 180, 0), (255, 255, 255), ["Fire exit"], True)]
    for i, (a, b, fg, lines, vertical) in enumerate(grads):
        fnt = font(["DejaVuSansBold", "LiberationSans", "NimbusSansBold", "DejaVuSerif"][i % 4], 15 + (i % 4) * 3)
        w = max(int(fnt.getlength(line)) for line in lines) + 24
        h = int(fnt.size * 1.35) * len(lines) + 20
        img = on_ground(gradient(w, h, a, b, vertical), lines, fnt, fg)
        save(img, "colour_gradient_%d" % (i + 1), "colour", lines)


# ---------------------------------------------------------------- words beside icons and cursors

def icon(d, kind, x, y, s, colour):
    if kind == "folder":
        d.rectangle((x, y + s // 4, x + s, y + s), fill=colour)
        d.rectangle((x, y + s // 8, x + s // 2, y + s // 4), fill=colour)
    elif kind == "stipple":
        for yy in range(s):
            for xx in range(s):
                if (xx + yy) % 2 == 0:
                    d.point((x + xx, y + yy), fill=colour)
    elif kind == "disc":
        d.ellipse((x, y, x + s, y + s), fill=colour)
    elif kind == "warning":
        d.polygon([(x + s // 2, y), (x + s, y + s), (x, y + s)], fill=colour)
        d.rectangle((x + s // 2 - 1, y + s // 3, x + s // 2, y + 2 * s // 3), fill=(255, 255, 255))
        d.rectangle((x + s // 2 - 1, y + 3 * s // 4, x + s // 2, y + 3 * s // 4 + 1), fill=(255, 255, 255))
    elif kind == "arrow":  # a mouse pointer
        d.polygon([(x, y), (x, y + s), (x + s // 4, y + 3 * s // 4), (x + s // 2, y + s),
                   (x + 5 * s // 8, y + 7 * s // 8), (x + 3 * s // 8, y + 5 * s // 8), (x + 2 * s // 3, y + 5 * s // 8)],
                  fill=(0, 0, 0), outline=(255, 255, 255))
    elif kind == "ibeam":
        d.line((x + s // 2, y, x + s // 2, y + s), fill=colour, width=1)
        d.line((x + s // 4, y, x + 3 * s // 4, y), fill=colour)
        d.line((x + s // 4, y + s, x + 3 * s // 4, y + s), fill=colour)
    elif kind == "block":
        d.rectangle((x, y, x + s // 2, y + s), fill=colour)
    elif kind == "gear":
        d.ellipse((x + 2, y + 2, x + s - 2, y + s - 2), fill=colour)
        d.ellipse((x + s // 3, y + s // 3, x + 2 * s // 3, y + 2 * s // 3), fill=(255, 255, 255))
        for a in range(0, 360, 45):
            cx = x + s / 2 + math.cos(math.radians(a)) * s / 2
            cy = y + s / 2 + math.sin(math.radians(a)) * s / 2
            d.rectangle((cx - 2, cy - 2, cx + 2, cy + 2), fill=colour)


def make_icons():
    specs = [("folder", "Documents", "DejaVuSans", 13, (230, 180, 60), "before"),
             ("stipple", "Disk quota exceeded", "DejaVuSans", 14, (0, 0, 0), "before"),
             ("disc", "Online", "LiberationSans", 13, (40, 180, 70), "before"),
             ("warning", "Battery low", "NimbusSans", 15, (230, 160, 0), "before"),
             ("arrow", "Click here", "DejaVuSans", 14, (0, 0, 0), "over"),
             ("ibeam", "Username", "LiberationSans", 14, (0, 0, 0), "after"),
             ("block", "ready", "DejaVuSansMono", 13, (0, 0, 0), "after"),
             ("gear", "Settings", "DejaVuSans", 13, (90, 90, 90), "before"),
             ("folder", "Pictures", "LiberationSans", 12, (90, 140, 220), "before"),
             ("stipple", "Printer offline", "LiberationSans", 13, (60, 60, 60), "before"),
             ("block", "$ make all", "DejaVuSansMono", 12, (0, 0, 0), "after"),
             ("warning", "Update failed", "DejaVuSansBold", 13, (210, 40, 40), "before"),
             ("arrow", "Open file", "LiberationSans", 13, (0, 0, 0), "after"),
             ("disc", "Away", "DejaVuSans", 12, (240, 170, 0), "before")]
    for i, (kind, text, name, size, colour, where) in enumerate(specs):
        fnt = font(name, size)
        s = int(size * 1.4)
        tw = int(fnt.getlength(text))
        img = Image.new("RGB", (tw + s + 40, s + 20), (255, 255, 255))
        d = ImageDraw.Draw(img)
        ty = 10 + (s - size) // 2 - 1
        if where == "before":
            icon(d, kind, 10, 10, s, colour)
            d.text((10 + s + 6, ty), text, font=fnt, fill=(0, 0, 0))
        elif where == "after":
            d.text((10, ty), text, font=fnt, fill=(0, 0, 0))
            icon(d, kind, 10 + tw + (2 if kind == "block" else 4), 10, s, colour)
        else:  # a pointer over the word's middle
            d.text((10, ty), text, font=fnt, fill=(0, 0, 0))
            icon(d, kind, 10 + tw // 2, 10 + s // 3, s, colour)
        slug = "".join(c for c in text.lower() if c.isalnum())
        save(crop_to_ink(img, pad=6), "icon_%s_%s" % (kind, slug), "icon", [text])


# ---------------------------------------------------------------- mixed sizes

def make_mixed():
    pages = [
        [("DejaVuSansBold", 28, "Flat 221B"), ("DejaVuSans", 12, "Baker Street, London"),
         ("DejaVuSans", 10, "Viewing by appointment only")],
        [("LiberationSerif", 36, "Daily News"), ("LiberationSans", 13, "Weather: sunny spells, 18 degrees"),
         ("LiberationSans", 11, "Page 2 of 12")],
        [("NimbusSansBold", 48, "Score 9"), ("NimbusSans", 14, "Player two wins the round"),
         ("NimbusSans", 11, "Code 221B")],
        [("DejaVuSans", 22, "Order summary"), ("DejaVuSansMono", 12, "Item A7-X9 qty 2"),
         ("DejaVuSans", 16, "Total 41.80")],
        [("DejaVuSerif", 40, "Menu"), ("DejaVuSerif", 14, "Soup of the day"), ("DejaVuSerif", 14, "Grilled fish"),
         ("DejaVuSans", 10, "Prices include tax")],
        [("LiberationSansBold", 64, "7"), ("LiberationSans", 13, "new messages"),
         ("LiberationSans", 11, "Last check 10:42")],
        [("Bookman", 30, "Invitation"), ("NimbusRoman", 16, "Saturday at seven"),
         ("DejaVuSans", 11, "Reply by Friday")],
        [("DejaVuSansBold", 18, "Step 1"), ("DejaVuSans", 12, "Plug in the cable"),
         ("DejaVuSansBold", 18, "Step 2"), ("DejaVuSans", 12, "Press the power button")],
        [("NimbusSansBold", 56, "SALE"), ("NimbusSans", 20, "Up to half price"), ("NimbusSans", 10, "While stocks last")],
        [("LiberationMonoBold", 24, "ERROR 404"), ("LiberationMono", 12, "The page was not found"),
         ("LiberationSans", 11, "Go back home")],
        [("DejaVuSans", 34, "Room 12C"), ("DejaVuSans", 12, "Floor 3, east wing")],
        [("Gothic", 44, "Gallery"), ("DejaVuSans", 13, "Open daily 10 to 6"), ("DejaVuSans", 10, "Entry free")],
        [("LiberationSansBold", 72, "Apartments"), ("DejaVuSans", 11, "221B")],
        [("NimbusSansBold", 40, "Parcel"), ("DejaVuSansMono", 10, "A7-X9"), ("NimbusSans", 13, "Leave at the door")],
    ]
    for pi, page in enumerate(pages):
        fonts = [font(n, s) for n, s, _ in page]
        w = max(int(f.getlength(t)) for f, (_, _, t) in zip(fonts, page)) + 30
        h = sum(int(f.size * 1.45) for f in fonts) + 20
        img = Image.new("RGB", (w, h), (255, 255, 255))
        d = ImageDraw.Draw(img)
        y = 10
        for f, (_, _, t) in zip(fonts, page):
            d.text((15, y), t, font=f, fill=(0, 0, 0))
            y += int(f.size * 1.45)
        save(img, "mixed_page_%d" % (pi + 1), "mixed", [t for _, _, t in page])


# ---------------------------------------------------------------- tiles

TILE_WORDS = ["Inbox", "Calendar", "Contacts", "Reports", "Budget 2024", "Projects", "Archive", "Drafts",
              "Travel plans", "Photos", "Music", "Receipts", "Recipes", "Notes", "Tasks", "Backups"]


def make_tiles():
    rnd = random.Random(80)
    sizes = [(1400, 300), (2000, 220), (1200, 1100), (1600, 500), (300, 1500), (1100, 1100),
             (2400, 200), (1300, 700), (1800, 400), (1040, 1040), (1500, 900), (2100, 300)]
    for ti, (w, h) in enumerate(sizes):
        img = Image.new("RGB", (w, h), (250, 250, 250))
        d = ImageDraw.Draw(img)
        fnt = font(["DejaVuSans", "LiberationSans", "NimbusSans"][ti % 3], 14 + ti % 4 * 2)
        # Rows three line heights apart, each holding a word or two far apart
        # on one baseline, some astride the edges where tiles overlap; the
        # reading order is then plain: rows top to bottom, words left to right.
        step = 3 * fnt.size
        rows = list(range(12, h - 2 * fnt.size, step))
        rnd.shuffle(rows)
        rows = sorted(rows[:5 + ti % 4])
        if h > 1024:
            rows = sorted(set(rows[:-1] + [1024 - fnt.size // 2]))
        lines = []
        for ri, y in enumerate(rows):
            two = (ri + ti) % 3 == 0 and w > 600 and not (ri == 0 and w > 1024)
            words = rnd.sample(TILE_WORDS, 2 if two else 1)
            xs = []
            for wi, text in enumerate(words):
                tw = int(fnt.getlength(text))
                half = (w - 20) // len(words)
                lo, hi = 10 + wi * half, 10 + (wi + 1) * half - tw - 40
                x = rnd.randrange(lo, max(lo + 1, hi))
                if ri == 0 and wi == 0 and w > 1024:
                    x = 1024 - tw // 2  # across the first tile's right edge
                xs.append((x, text))
                d.text((x, y), text, font=fnt, fill=(20, 20, 20))
            lines.append(" ".join(t for _, t in sorted(xs)))
        save(img, "tile_%dx%d" % (w, h), "tile", lines)


# ---------------------------------------------------------------- no text

PALE = [(250, 250, 250), (245, 243, 235), (236, 242, 250), (255, 255, 255), (240, 248, 240)]
INKS = [(40, 40, 40), (200, 40, 40), (30, 90, 200), (20, 140, 60), (120, 60, 160), (230, 150, 20), (90, 90, 90)]


def make_no_text():
    rnd = random.Random(12)
    for i in range(14):
        w, h = rnd.randrange(160, 320), rnd.randrange(90, 200)
        img = Image.new("RGB", (w, h), rnd.choice(PALE))
        d = ImageDraw.Draw(img)
        for _ in range(rnd.randrange(1, 5)):
            shape = ["rect", "ellipse", "down_triangle", "diagonal", "crossed_bar"][(i + _) % 5]
            colour = rnd.choice(INKS)
            x0, y0 = rnd.randrange(5, w // 2), rnd.randrange(5, h // 2)
            x1, y1 = rnd.randrange(x0 + 12, w - 4), rnd.randrange(y0 + 12, h - 4)
            if shape == "rect":
                d.rectangle((x0, y0, x1, y1), fill=colour)
            elif shape == "ellipse":
                d.ellipse((x0, y0, x1, y1), fill=colour)
            elif shape == "down_triangle":
                d.polygon([(x0, y0), (x1, y0), ((x0 + x1) // 2, y1)], fill=colour)
            elif shape == "diagonal":
                d.line((x0, y0, x1, y1), fill=colour, width=rnd.choice([1, 2]))
            else:
                d.rectangle((x0, y0, x1, y0 + 14), fill=colour)
                d.line((x0 - 4, y0 + 20, x1 + 4, y0 - 6), fill=(0, 0, 0), width=2)
        save(img, "no_text_shapes_%d" % (i + 1), "no_text", [])
    img = Image.new("RGB", (120, 120), (250, 250, 250))
    ImageDraw.Draw(img).rectangle((30, 30, 89, 89), fill=(220, 20, 20))
    save(img, "no_text_red_square", "no_text", [])
    img = Image.new("RGB", (120, 120), (250, 250, 250))
    ImageDraw.Draw(img).ellipse((25, 25, 94, 94), fill=(20, 60, 220))
    save(img, "no_text_blue_circle", "no_text", [])
    img = Image.new("RGB", (400, 40), (255, 255, 255))
    ImageDraw.Draw(img).line((10, 20, 389, 20), fill=(120, 120, 120), width=2)
    save(img, "no_text_rule", "no_text", [])
    img = Image.new("RGB", (200, 140), (248, 248, 248))
    d = ImageDraw.Draw(img)
    for k in range(6):
        d.polygon([(20 + k * 28, 40), (40 + k * 28, 40), (30 + k * 28, 58)], fill=(60, 60, 60))
    d.line((10, 100, 190, 70), fill=(0, 0, 0), width=1)
    save(img, "no_text_triangles_and_line", "no_text", [])


# ---------------------------------------------------------------- Chromium pages

def chromium_shot(html, width, height, workdir):
    page = os.path.join(workdir, "page.html")
    out = os.path.join(workdir, "shot.png")
    with open(page, "w") as f:
        f.write(html)
    if os.path.exists(out):
        os.remove(out)
    subprocess.run(["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                    "--force-device-scale-factor=1", "--screenshot=" + out, "--window-size=%d,%d" % (width, height),
                    "file://" + page], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
    return Image.open(out).convert("RGB")


def html_lines(lines, family, size, extra_css=""):
    body = "<br>".join(line.replace("&", "&amp;").replace("<", "&lt;") for line in lines)
    return ("<html><body style=\"margin:12px;background:#fff;color:#111;font-family:'%s';font-size:%dpx;%s\">"
            "<div style=\"white-space:nowrap\">%s</div></body></html>" % (family, size, extra_css, body))


def make_chromium(workdir):
    para = SERIF_PARAGRAPHS[0]
    for family, slug in [("Nimbus Roman", "nimbusroman"), ("DejaVu Serif", "dejavuserif"),
                         ("Liberation Serif", "liberationserif")]:
        for size in [14, 16, 18]:
            img = chromium_shot(html_lines(para, family, size), 800, 120, workdir)
            save(crop_to_ink(img), "serif_chromium_%s_%d" % (slug, size), "serif", para)
    img = chromium_shot(html_lines(SERIF_PARAGRAPHS[1], "URW Bookman", 16), 800, 120, workdir)
    save(crop_to_ink(img), "serif_chromium_bookman_16", "serif", SERIF_PARAGRAPHS[1])
    img = chromium_shot(html_lines(SERIF_PARAGRAPHS[2], "Nimbus Roman", 20), 800, 120, workdir)
    save(crop_to_ink(img), "serif_chromium_nimbusroman_20", "serif", SERIF_PARAGRAPHS[2])
    # Documents at 10-14 px.
    for family, size, text in [("DejaVu Sans", 11, DOC_TEXTS[1]), ("Liberation Sans", 13, DOC_TEXTS[2])]:
        img = chromium_shot(html_lines(text, family, size), 800, 120, workdir)
        save(crop_to_ink(img), "document_chromium_%s_%d" % (family.replace(" ", "").lower(), size), "document", text)
    # Application pages.
    form = ("<html><body style=\"margin:16px;font-family:'DejaVu Sans';font-size:13px;background:#f4f5f7\">"
            "<div style=\"background:#fff;border:1px solid #ccd;padding:14px;width:300px\">"
            "<div style=\"font-size:18px;font-weight:bold;margin-bottom:10px\">Create account</div>"
            "<div>Email address</div><input style=\"width:260px;margin:4px 0 10px\">"
            "<div>Password</div><input type=password style=\"width:260px;margin:4px 0 12px\">"
            "<div><button style=\"font-size:13px\">Sign up</button> <a href=#>Cancel</a></div></div></body></html>")
    img = chromium_shot(form, 380, 260, workdir)
    save(crop_to_ink(img), "screen_chromium_form", "screen",
         ["Create account", "Email address", "Password", "Sign up Cancel"])
    table = ("<html><body style=\"margin:16px;font-family:'Liberation Sans';font-size:13px;background:#fff\">"
             "<table style=\"border-collapse:collapse\" cellpadding=6 border=1>"
             "<tr><th>Name</th><th>Size</th><th>Modified</th></tr>"
             "<tr><td>report.pdf</td><td>240 KB</td><td>Monday</td></tr>"
             "<tr><td>photo.jpg</td><td>3 MB</td><td>Yesterday</td></tr>"
             "<tr><td>notes.txt</td><td>2 KB</td><td>Today</td></tr></table></body></html>")
    img = chromium_shot(table, 400, 200, workdir)
    save(crop_to_ink(img), "screen_chromium_table", "screen",
         ["Name Size Modified", "report.pdf 240 KB Monday", "photo.jpg 3 MB Yesterday", "notes.txt 2 KB Today"])
    menu = ("<html><body style=\"margin:0;font-family:'DejaVu Sans';font-size:13px;background:#fff\">"
            "<div style=\"background:#2b3a55;color:#fff;padding:10px 14px\">Home &nbsp;&nbsp; Products &nbsp;&nbsp; "
            "Support &nbsp;&nbsp; About us</div>"
            "<div style=\"padding:14px;font-size:22px\">Welcome to the shop</div>"
            "<div style=\"padding:0 14px;color:#555\">Free delivery on orders over 30 euros</div></body></html>")
    img = chromium_shot(menu, 460, 130, workdir)
    save(crop_to_ink(img, ground=(255, 255, 255)), "screen_chromium_menu", "screen",
         ["Home Products Support About us", "Welcome to the shop", "Free delivery on orders over 30 euros"])
    article = ("<html><body style=\"margin:16px;font-family:'Liberation Serif';background:#fffdf7;color:#222\">"
               "<div style=\"font-size:26px;font-weight:bold\">The night train returns</div>"
               "<div style=\"font-size:12px;color:#777;font-family:'DejaVu Sans'\">By Mara Olsen, 3 May</div>"
               "<div style=\"font-size:16px;margin-top:8px;white-space:nowrap\">After ten years the sleeper service "
               "to the coast<br>runs again from the first of June.</div></body></html>")
    img = chromium_shot(article, 480, 170, workdir)
    save(crop_to_ink(img), "screen_chromium_article", "screen",
         ["The night train returns", "By Mara Olsen, 3 May", "After ten years the sleeper service to the coast",
          "runs again from the first of June."])


# ---------------------------------------------------------------- X application screens

class PrivateX:
    """An Xvfb of its own: on the display PICTURES_DISPLAY names (":450"),
    else on the first free one."""

    def __init__(self, w=800, h=600):
        r, wfd = os.pipe()
        fixed = [os.environ["PICTURES_DISPLAY"]] if os.environ.get("PICTURES_DISPLAY") else []
        self.server = subprocess.Popen(["Xvfb"] + fixed + ["-displayfd", str(wfd), "-screen", "0",
                                                           "%dx%dx24" % (w, h), "-nolisten", "tcp"],
                                       pass_fds=(wfd,), stderr=subprocess.DEVNULL)
        os.close(wfd)
        num = b""
        while not num.endswith(b"\n"):
            chunk = os.read(r, 16)
            if not chunk:
                raise RuntimeError("Xvfb did not start")
            num += chunk
        os.close(r)
        self.display = ":" + num.decode().strip()
        self.env = dict(os.environ, DISPLAY=self.display)
        self.env.pop("WAYLAND_DISPLAY", None)

    def window_box(self, name_or_class, by="--class"):
        out = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", by, name_or_class],
                             env=self.env, capture_output=True, text=True, timeout=30).stdout.split()
        wid = out[-1]
        geo = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid], env=self.env, capture_output=True,
                             text=True).stdout
        vals = dict(line.split("=") for line in geo.split())
        return wid, (int(vals["X"]), int(vals["Y"]), int(vals["X"]) + int(vals["WIDTH"]),
                     int(vals["Y"]) + int(vals["HEIGHT"]))

    def shot(self, box):
        return ImageGrab.grab(bbox=box, xdisplay=self.display).convert("RGB")

    def run_app(self, argv, search, by="--class", settle=1.5, focus=False, grow=(0, 0, 0, 0)):
        app = subprocess.Popen(argv, env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wid, box = self.window_box(search, by)
            if focus:
                subprocess.run(["xdotool", "windowfocus", "--sync", wid], env=self.env, timeout=10)
            time.sleep(settle)
            box = (box[0] - grow[0], box[1] - grow[1], box[2] + grow[2], box[3] + grow[3])
            return self.shot(box)
        finally:
            app.kill()
            app.wait()

    def close(self):
        self.server.kill()
        self.server.wait()


def make_x_screens(workdir):
    x = PrivateX()
    try:
        # xterm: `ls -l` of a folder of fixed files, a command's exit status and
        # the prompt with the block cursor after it.
        files = os.path.join(workdir, "files")
        os.makedirs(files, exist_ok=True)
        for name, size in [("notes.txt", 120), ("report.pdf", 20480), ("run.sh", 64)]:
            with open(os.path.join(files, name), "wb") as f:
                f.write(b"x" * size)
            os.utime(os.path.join(files, name), (1709460900, 1709460900))
        os.chmod(os.path.join(files, "run.sh"), 0o755)
        os.chmod(os.path.join(files, "notes.txt"), 0o644)
        os.chmod(os.path.join(files, "report.pdf"), 0o644)
        script = ("cd %s; printf '$ ls -l\\n'; ls -l --time-style=long-iso; printf '$ ./run.sh; echo exit status $?\\n';"
                  " true; echo \"exit status $?\"; printf '$ '" % files)
        listing = subprocess.run(["sh", "-c", script], capture_output=True, text=True,
                                 env=dict(os.environ, LC_ALL="C")).stdout
        lines = [line.rstrip() for line in listing.split("\n")]
        terms = [("DejaVu Sans Mono", 10, "white", "black"), ("DejaVu Sans Mono", 12, "white", "black"),
                 ("Liberation Mono", 11, "black", "white"), ("Liberation Mono", 13, "#f0f0f0", "#202020"),
                 ("DejaVu Sans Mono", 14, "#fdf6e3", "#586e75"), (None, 0, "white", "black")]
        for i, (face, size, bg, fg) in enumerate(terms):
            argv = ["xterm", "-geometry", "64x9+0+0", "-bg", bg, "-fg", fg, "-xrm", "XTerm*cursorBlink: false",
                    "-b", "4"]
            argv += ["-fa", face, "-fs", str(size)] if face else ["-fn", "fixed"]
            argv += ["-e", "sh", "-c", script + "; sleep 60"]
            img = x.run_app(argv, "xterm", focus=True)
            slug = face.replace(" ", "").lower() + str(size) if face else "fixed"
            save(crop_to_ink(img, pad=6), "screen_xterm_%s" % slug, "screen", [l for l in lines if l != ""])
        # xclock: digital with a fixed text, and the analog face (no text).
        for i, (text, face) in enumerate([("Thu Mar 14 10:25 2024", "DejaVu Sans-14"),
                                          ("Alarm 06:30", "Liberation Serif-18")]):
            img = x.run_app(["xclock", "-digital", "-geometry", "+0+0", "-strftime", text, "-render", "-face", face],
                            "xclock")
            save(crop_to_ink(img, pad=6), "screen_xclock_digital_%d" % (i + 1), "screen", [text])
        img = x.run_app(["xclock", "-analog", "-geometry", "140x140+0+0"], "xclock")
        save(img, "no_text_xclock_analog", "no_text", [])
        # xmessage: plain, with a bitmap on its button, and beside a stippled
        # icon (the root window tiled with the stipple, the message right of it).
        msgs = [("Disk quota exceeded on /home", []),
                ("Printer is out of paper", ["-xrm", "*okay.leftBitmap: flagup"]),
                ("Save changes before closing?", ["-buttons", "Save,Discard"])]
        for i, (text, extra) in enumerate(msgs):
            img = x.run_app(["xmessage", "-geometry", "+0+0"] + extra + [text], "xmessage")
            buttons = "okay" if "-buttons" not in extra else "Save Discard"
            save(crop_to_ink(img, pad=4), "screen_xmessage_%d" % (i + 1), "screen", [text, buttons])
        subprocess.run(["xsetroot", "-bitmap", "/usr/include/X11/bitmaps/gray", "-fg", "black", "-bg", "white"], env=x.env, check=True)
        img = x.run_app(["xmessage", "-geometry", "+36+4", "Disk quota exceeded"], "xmessage", grow=(32, 4, 0, 0))
        save(img, "screen_xmessage_stipple_icon", "screen", ["Disk quota exceeded", "okay"])
        subprocess.run(["xsetroot", "-solid", "black"], env=x.env, check=True)
        # zenity dialogs, when GTK can draw them.
        if shutil.which("zenity"):
            dialogs = [(["--info", "--text=Upload complete"], ["Upload complete", "OK"]),
                       (["--warning", "--text=Battery level is low"], ["Battery level is low", "OK"]),
                       (["--question", "--text=Delete the selected file?"], ["Delete the selected file?", "No Yes"])]
            for i, (args, truth) in enumerate(dialogs):
                title = "Dialog%d" % (i + 1)
                img = x.run_app(["zenity", "--title=" + title, "--width=300"] + args, title, by="--name", settle=2.5)
                save(crop_to_ink(img, pad=4), "screen_zenity_%d" % (i + 1), "screen", truth)
    finally:
        x.close()


# ---------------------------------------------------------------- reading cases

CASES = os.path.join(HERE, "cases")
ROBOTO_BOLD = "/usr/share/fonts/truetype/roboto/unhinted/RobotoTTF/Roboto-Bold.ttf"
OPEN_SANS_BOLD = "/usr/share/fonts/truetype/open-sans/OpenSans-Bold.ttf"


def save_case(img, name):
    """A picture of cases/ (read by tests/host/ocr/reading_cases_test.cpp,
    which holds what each must read), stored as save() stores the table's."""
    img = img.convert("RGB")
    colours = img.getcolors(256)
    out = img.convert("L") if colours is not None and all(r == g == b for _, (r, g, b) in colours) else img
    out.save(os.path.join(CASES, name + ".png"), optimize=True, dpi=DPI)


def make_case_drawings():
    """Drawings without text, as icons and widgets draw them."""
    img = Image.new("RGB", (80, 80), (255, 255, 255))
    d = ImageDraw.Draw(img)
    d.polygon([(40, 10), (70, 65), (10, 65)], outline=(0, 0, 0))
    d.polygon([(40, 12), (68, 64), (12, 64)], outline=(0, 0, 0))
    save_case(img, "icon_outlined_triangle")
    img = Image.new("RGB", (80, 80), (255, 255, 255))
    ImageDraw.Draw(img).line((15, 40, 32, 58, 65, 20), fill=(30, 150, 60), width=7)
    save_case(img, "icon_check_mark")
    img = Image.new("RGB", (80, 80), (240, 240, 240))
    d = ImageDraw.Draw(img)
    d.rectangle((32, 12, 48, 68), fill=(20, 20, 20))
    d.rectangle((12, 32, 68, 48), fill=(20, 20, 20))
    save_case(img, "icon_heavy_plus")
    img = Image.new("RGB", (60, 60), (255, 255, 255))
    ImageDraw.Draw(img).rectangle((15, 15, 40, 40), outline=(80, 80, 80), width=2)
    save_case(img, "widget_checkbox")
    img = Image.new("RGB", (120, 60), (255, 255, 255))
    d = ImageDraw.Draw(img)
    d.ellipse((10, 18, 34, 42), outline=(80, 80, 80), width=2)
    d.ellipse((60, 18, 84, 42), outline=(30, 110, 220), width=2)
    d.ellipse((66, 24, 78, 36), fill=(30, 110, 220))
    save_case(img, "widget_radio_buttons")
    rnd = random.Random(5)
    img = Image.new("RGB", (160, 100))
    px = img.load()
    for y in range(100):
        for x in range(160):
            v = int(128 + 60 * math.sin(x / 7.0) * math.cos(y / 5.0) + rnd.randrange(-50, 50))
            px[x, y] = (max(0, min(255, v)), max(0, min(255, v - 20)), max(0, min(255, v - 40)))
    save_case(img, "texture_noise")


def make_case_badges():
    """White digits in filled discs: notification badges."""
    specs = [(ROBOTO_BOLD, 22, 13, (220, 40, 40), "3"), (ROBOTO_BOLD, 28, 16, (30, 100, 220), "8"),
             (OPEN_SANS_BOLD, 28, 16, (220, 40, 40), "2"), (OPEN_SANS_BOLD, 18, 11, (30, 100, 220), "3"),
             (ROBOTO_BOLD, 18, 11, (220, 40, 40), "5"), (ROBOTO_BOLD, 22, 13, (30, 100, 220), "1"),
             (OPEN_SANS_BOLD, 28, 16, (30, 100, 220), "6"), (ROBOTO_BOLD, 28, 16, (220, 40, 40), "4"),
             (ROBOTO_BOLD, 28, 16, (220, 40, 40), "9"), (DEJAVU + "DejaVuSans.ttf", 16, 10, (220, 40, 40), "3"),
             (DEJAVU + "DejaVuSans.ttf", 16, 8, (220, 40, 40), "8")]
    for path, circle, size, colour, digit in specs:
        img = Image.new("RGB", (circle + 12, circle + 12), (255, 255, 255))
        d = ImageDraw.Draw(img)
        d.ellipse((6, 6, 5 + circle, 5 + circle), fill=colour)
        d.text((6 + circle / 2, 6 + circle / 2), digit, font=ImageFont.truetype(path, size), fill=(255, 255, 255),
               anchor="mm")
        face = os.path.basename(path).split(".")[0].split("-")[0].lower()
        save_case(img, "badge_%s_%d_%d_%s" % (face, circle, size, digit))


def make_case_heavy():
    """Large bold words cut a few pixels from their ink."""
    for text, size, bg, margin in [("BOLD", 120, (255, 255, 255), 0), ("MAX", 100, (255, 220, 0), 1),
                                   ("88", 140, (200, 225, 255), 2), ("HELP", 90, (255, 255, 255), 0)]:
        fnt = ImageFont.truetype(DEJAVU + "DejaVuSans-Bold.ttf", size)
        img = Image.new("RGB", (int(fnt.getlength(text)) + 100, size * 2), bg)
        ImageDraw.Draw(img).text((50, size // 2), text, font=fnt, fill=(0, 0, 0))
        box = Image.eval(img.convert("L"), lambda v: 255 if v < 128 else 0).getbbox()
        img = img.crop((box[0] - margin, box[1] - margin, box[2] + margin, box[3] + margin))
        save_case(img, "heavy_%s_%d_margin%d" % (text.lower(), size, margin))


def make_case_lone():
    """A character alone at 8-9 px, and one beside a green status dot."""
    for ch, size in [("3", 9), ("7", 8), ("A", 9)]:
        img = Image.new("RGB", (30, 30), (255, 255, 255))
        ImageDraw.Draw(img).text((15, 15), ch, font=font("DejaVuSans", size), fill=(0, 0, 0), anchor="mm")
        save_case(img, "lone_%s_%d" % (ch.lower(), size))
    for size in [9, 11]:
        img = Image.new("RGB", (40, 24), (255, 255, 255))
        d = ImageDraw.Draw(img)
        d.ellipse((6, 8, 13, 15), fill=(40, 180, 70))
        d.text((18, 12), "3", font=font("DejaVuSans", size), fill=(0, 0, 0), anchor="lm")
        save_case(img, "lone_3_%d_beside_status_dot" % size)


PING = ("printf '$ ping -c 3 gateway\\n3 packets transmitted, 3 received, 0%% packet loss, time 2003ms\\n$ '")
DF = ("printf '$ df -h\\nFilesystem      Size  Used Avail Use%% Mounted on\\n/dev/sda1        94G   41G   49G  46%% /\\n"
      "tmpfs           3.9G     0  3.9G   0%% /dev/shm\\n$ '")


def make_case_terminals():
    """Terminal rows with columns several blank cells apart, in xterm."""
    x = PrivateX(1280, 800)
    try:
        for name, face, size, fg, bg, script in [("xterm_freemono13_ping", "FreeMono", 13, "#33ff33", "#003300", PING),
                                                  ("xterm_dejavusansmono10_df", "DejaVu Sans Mono", 10, "white",
                                                   "black", DF)]:
            argv = ["xterm", "-geometry", "70x6+0+0", "-bg", bg, "-fg", fg, "-xrm", "XTerm*cursorBlink: false", "-b",
                    "4", "-fa", face, "-fs", str(size), "-e", "sh", "-c", script + "; sleep 60"]
            save_case(x.run_app(argv, "xterm", focus=True, settle=1.2), name)
    finally:
        x.close()


def make_cases():
    """The pictures of cases/; those named corpus_* are copied from the tune
    half of the generated OCR corpus (scripts/ocr-corpus), not drawn here."""
    os.makedirs(CASES, exist_ok=True)
    make_case_drawings()
    make_case_badges()
    make_case_heavy()
    make_case_lone()
    make_case_terminals()


def main():
    if sys.argv[1:] == ["--cases"]:
        make_cases()
        return
    for f in os.listdir(HERE):
        if f.endswith(".png"):
            os.remove(os.path.join(HERE, f))
    make_documents()
    make_serif_pil()
    make_large()
    make_pixel()
    make_mono_digits()
    make_codes()
    make_colours()
    make_icons()
    make_mixed()
    make_tiles()
    make_no_text()
    with tempfile.TemporaryDirectory() as workdir:
        make_chromium(workdir)
        make_x_screens(workdir)
    make_cases()
    with open(os.path.join(HERE, "pictures.tsv"), "w") as out:
        out.write("# Made by make_pictures.py: file, kind, the text drawn (lines joined by \\n).\n")
        out.write("file\tkind\ttext\n")
        for name, kind, lines in ROWS:
            out.write("%s\t%s\t%s\n" % (name, kind, escape(lines)))
    kinds = {}
    for _, kind, _ in ROWS:
        kinds[kind] = kinds.get(kind, 0) + 1
    print(len(ROWS), "pictures:", ", ".join("%s %d" % kv for kv in sorted(kinds.items())), file=sys.stderr)


if __name__ == "__main__":
    main()
