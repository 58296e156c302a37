#!/usr/bin/python3
"""Checks the pictures in Resources/ against the geometry the editor's controls rely on.

    /usr/bin/python3 tools/artwork/check_artwork.py

Needs python3-pil and python3-numpy. Prints one line per check and exits non-zero
if any fails; make_artwork.py runs it after drawing.
"""

import struct
import sys
from pathlib import Path

import numpy as np
from PIL import Image

RESOURCES = Path(__file__).resolve().parent.parent.parent / "Resources"

RED = (166, 24, 14)
CIRCLES = [(1089.5, 444.5, 304), (826.0, 542.0, 117), (1353.0, 542.0, 117)]
TEXT_BOXES = {
    "TESSALY": (33, 36, 320, 63),
    "OMBRIX": (720, 59, 1460, 150),
    "NOISE SUPPRESSOR": (835, 178, 1346, 212),
    "SPEED": (748, 625, 903, 658),
    "CLEAN": (1014, 625, 1164, 658),
    "FILTER": (1274, 625, 1435, 658),
    "MONO": (1072, 704, 1153, 731),
}
# Inclusive picture rectangles that the editor covers with value boxes and the switch.
MUST_BE_BLACK = {
    "clean value box": (1010, 252, 1170, 292),
    "speed value box": (746, 442, 906, 482),
    "filter value box": (1274, 442, 1434, 482),
    "mono switch": (990, 684, 1060, 754),
}
ARTWORK = (0, 100, 659, 799)

results = []


def check(name, ok, detail=""):
    results.append(ok)
    print(f"{'ok  ' if ok else 'FAIL'} {name}{'' if ok else ': ' + detail}")


def png_header(path):
    """Width, height, bit depth, colour type and whether a transparency chunk exists."""
    data = path.read_bytes()
    width, height, depth, colour_type = struct.unpack(">IIBB", data[16:26])
    return width, height, depth, colour_type, b"tRNS" in data


def box_slice(box):
    x0, y0, x1, y1 = box
    return np.s_[y0:y1 + 1, x0:x1 + 1]


def distance_grid(shape, cx, cy):
    y, x = np.mgrid[0:shape[0], 0:shape[1]]
    return np.hypot(x - cx, y - cy)


def check_background():
    path = RESOURCES / "background.png"
    w, h, depth, colour_type, trns = png_header(path)
    check("background is 1600 x 800", (w, h) == (1600, 800), f"{w} x {h}")
    check("background is 8-bit RGB without alpha", depth == 8 and colour_type == 2 and not trns,
          f"depth {depth}, colour type {colour_type}, tRNS {trns}")
    px = np.asarray(Image.open(path).convert("RGB")).astype(int)

    allowed = np.zeros(px.shape[:2], bool)
    allowed[box_slice(ARTWORK)] = True
    for box in TEXT_BOXES.values():
        allowed[box_slice(box)] = True

    for cx, cy, d in CIRCLES:
        dist = distance_grid(px.shape, cx, cy)
        inner = px[dist <= d / 2 - 1]
        check(f"circle ({cx}, {cy}) is solid red inside", bool((inner == RED).all()),
              f"{int((inner != RED).any(axis=1).sum())} off-colour pixels")
        centre = tuple(px[int(cy), int(cx)])
        check(f"circle ({cx}, {cy}) centre pixel is red", centre == RED, str(centre))
        edge = px[(dist > d / 2 - 0.5) & (dist < d / 2 + 0.5)]
        check(f"circle ({cx}, {cy}) has anti-aliased edges",
              bool(((edge > 0) & (edge < RED)).any(axis=1).mean() > 0.5))
        allowed |= dist <= d / 2 + 1

    stray = (px[~allowed] != 0).any(axis=1)
    check("ground is pure black outside artwork, lettering and circles", not stray.any(),
          f"{int(stray.sum())} non-black pixels")
    for name, box in MUST_BE_BLACK.items():
        region = px[box_slice(box)]
        check(f"{name} area is pure black", not region.any(), f"max {region.max()}")

    for text, (x0, y0, x1, y1) in TEXT_BOXES.items():
        around = px[y0 - 4:y1 + 5, x0 - 4:x1 + 5]
        ink = np.argwhere((around > 0).any(axis=2))
        found = (ink[:, 1].min() + x0 - 4, ink[:, 0].min() + y0 - 4,
                 ink[:, 1].max() + x0 - 4, ink[:, 0].max() + y0 - 4) if len(ink) else None
        check(f'"{text}" ink fills x {x0}-{x1}, y {y0}-{y1}', found == (x0, y0, x1, y1), str(found))
        inside = px[box_slice((x0, y0, x1, y1))]
        white = bool((inside == 255).all(axis=2).any())
        neutral = bool((inside.max(axis=2) == inside.min(axis=2)).all())
        check(f'"{text}" is white', white and neutral, f"white {white}, neutral {neutral}")

    art = px[box_slice(ARTWORK)]
    lit = art.any(axis=2)
    grey = lit & (art.max(axis=2) - art.min(axis=2) < 12) & (art.max(axis=2) > 40)
    reddish = (art[..., 0] > 2 * art[..., 1] + 8) & (art[..., 0] < 140)
    check("artwork has a real illustration in greys", grey.sum() > 40000 and len(np.unique(art[grey])) > 120,
          f"{int(grey.sum())} grey pixels")
    check("artwork has a dim red glow", reddish.sum() > 60000, f"{int(reddish.sum())} reddish pixels")
    check("artwork is dark", art[lit].mean() < 70, f"mean {art[lit].mean():.1f}")
    x0, y0, x1, y1 = ARTWORK
    border = np.concatenate([px[y0, x0:x1 + 1], px[y0:y1 + 1, x1]])
    check("artwork fades to black before its top and right edges", not border.any())


def check_switch(name, pill, disc_x):
    path = RESOURCES / name
    w, h, depth, colour_type, _ = png_header(path)
    check(f"{name} is 1080 x 512", (w, h) == (1080, 512), f"{w} x {h}")
    check(f"{name} is 8-bit RGBA", depth == 8 and colour_type == 6, f"depth {depth}, colour type {colour_type}")
    px = np.asarray(Image.open(path).convert("RGBA")).astype(int)
    alpha = px[..., 3]

    check(f"{name} is transparent outside columns 7 to 1072",
          not alpha[:, :7].any() and not alpha[:, 1073:].any())
    mid = slice(255, 257)
    check(f"{name} pill reaches columns 7 and 1072",
          bool((alpha[mid, 7] >= 128).all() and (alpha[mid, 1072] >= 128).all()))
    check(f"{name} pill spans the full height", bool(alpha[0, 539] == 255 and alpha[511, 539] == 255))
    check(f"{name} pill has rounded ends", bool(alpha[0, 7] == 0 and alpha[511, 1072] == 0 and alpha[0, 263] > 0))
    partial = ((alpha > 0) & (alpha < 255)).sum()
    check(f"{name} pill has anti-aliased edges", partial > 1000, f"{int(partial)} partial pixels")

    dist = distance_grid(px.shape, disc_x, 255.5)
    disc = px[dist <= 215]
    check(f"{name} disc is opaque white", bool((disc == 255).all()))
    check(f"{name} disc spans rows 40 to 471",
          bool((px[40, int(disc_x)] == 255).all() and (px[471, int(disc_x)] == 255).all()
               and tuple(px[39, int(disc_x)]) == pill + (255,) and tuple(px[472, int(disc_x)]) == pill + (255,)))
    body = px[(alpha == 255) & (dist >= 217)]
    check(f"{name} pill colour is {pill}", bool((body[:, :3] == pill).all()),
          f"{int((body[:, :3] != pill).any(axis=1).sum())} off-colour pixels")


def main():
    check_background()
    check_switch("switch_off.png", (128, 128, 128), 266.5)
    check_switch("switch_on.png", (0, 213, 79), 812.5)
    failed = results.count(False)
    print(f"{len(results) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
