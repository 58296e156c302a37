#!/usr/bin/python3
"""Draws the plug-in window's pictures into Resources/.

    background.png   1600 x 800 RGB: artwork, wordmark, title, knob circles, captions
    switch_off.png   1080 x 512 RGBA: grey pill, white disc at the left end
    switch_on.png    1080 x 512 RGBA: green pill, white disc at the right end

From the repository root, with Debian's Python (not a pyenv one):

    apt-get install -y python3-pil python3-numpy \
        fonts-lato fonts-ebgaramond fonts-bebas-neue
    /usr/bin/python3 tools/artwork/make_artwork.py

It overwrites the three pictures, then runs check_artwork.py beside it and exits
non-zero if a check fails. The output is deterministic: the noise in the artwork
comes from a fixed seed.

Fonts (all from Debian, all SIL Open Font License 1.1):
    Lato Black          fonts-lato        title "OMBRIX"
    Lato Light          fonts-lato        "NOISE SUPPRESSOR" and the knob captions
    EB Garamond 12      fonts-ebgaramond  the wordmark "TESSALY"
    Bebas Neue Bold     fonts-bebas-neue  the switch caption "MONO"

Geometry follows the editor's control layout: coordinates are picture pixels with
pixel i centred on i, so a circle with centre 1089.5 and diameter 304 covers the
columns 938 to 1241 exactly. Text boxes are inclusive pixel ranges that each
line's ink fills edge to edge.
"""

import subprocess
import sys
from pathlib import Path

import numpy as np
from PIL import Image, ImageDraw, ImageFont

HERE = Path(__file__).resolve().parent
RESOURCES = HERE.parent.parent / "Resources"

WIDTH, HEIGHT = 1600, 800
SUPERSAMPLE = 4

KNOB_RED = np.array([166, 24, 14]) / 255.0
WHITE = np.ones(3)

LATO_BLACK = "/usr/share/fonts/truetype/lato/Lato-Black.ttf"
LATO_LIGHT = "/usr/share/fonts/truetype/lato/Lato-Light.ttf"
GARAMOND = "/usr/share/fonts/opentype/ebgaramond/EBGaramond12-Regular.otf"
BEBAS_BOLD = "/usr/share/fonts/opentype/bebas-neue/BebasNeue-Bold.otf"

# (text, font, inclusive box x0, y0, x1, y1)
TEXT_LINES = [
    ("TESSALY", GARAMOND, (33, 36, 320, 63)),
    ("OMBRIX", LATO_BLACK, (720, 59, 1460, 150)),
    ("NOISE SUPPRESSOR", LATO_LIGHT, (835, 178, 1346, 212)),
    ("SPEED", LATO_LIGHT, (748, 625, 903, 658)),
    ("CLEAN", LATO_LIGHT, (1014, 625, 1164, 658)),
    ("FILTER", LATO_LIGHT, (1274, 625, 1435, 658)),
    ("MONO", BEBAS_BOLD, (1072, 704, 1153, 731)),
]

# (centre x, centre y, diameter)
KNOB_CIRCLES = [
    (1089.5, 444.5, 304),
    (826.0, 542.0, 117),
    (1353.0, 542.0, 117),
]

SWITCH_SIZE = (1080, 512)
SWITCH_DISC_DIAMETER = 432
SWITCH_OFF = ((128, 128, 128), 266.5)
SWITCH_ON = ((0, 213, 79), 812.5)

# The illustration's canvas: everything outside it stays pure black.
ART_X0, ART_Y0, ART_W, ART_H = 0, 100, 660, 700


def smoothstep(edge0, edge1, x):
    t = np.clip((x - edge0) / (edge1 - edge0), 0.0, 1.0)
    return t * t * (3.0 - 2.0 * t)


def coverage(distance, pixel_size):
    """Anti-aliased coverage from a signed distance (negative inside) in picture pixels."""
    return np.clip(0.5 - distance / pixel_size, 0.0, 1.0)


def pixel_centres(x0, y0, w, h, scale):
    """Picture coordinates of the sample centres of a w x h picture-pixel window at the given scale."""
    xs = x0 + (np.arange(w * scale) + 0.5) / scale - 0.5
    ys = y0 + (np.arange(h * scale) + 0.5) / scale - 0.5
    return np.meshgrid(xs, ys)


def downsample(a, scale):
    h, w = a.shape[0] // scale, a.shape[1] // scale
    return a.reshape(h, scale, w, scale, *a.shape[2:]).mean(axis=(1, 3))


def over(canvas, colour, alpha):
    """Paints colour (a 3-vector or an H x W x 3 field) over canvas with per-pixel alpha."""
    a = alpha[..., None]
    canvas *= 1.0 - a
    canvas += np.broadcast_to(colour, canvas.shape) * a


# ---------------------------------------------------------------- signed distances

def sd_circle(x, y, cx, cy, r):
    return np.hypot(x - cx, y - cy) - r


def sd_box(x, y, cx, cy, hw, hh, r=0.0):
    qx = np.abs(x - cx) - (hw - r)
    qy = np.abs(y - cy) - (hh - r)
    outside = np.hypot(np.maximum(qx, 0.0), np.maximum(qy, 0.0))
    return outside + np.minimum(np.maximum(qx, qy), 0.0) - r


def sd_segment(x, y, ax, ay, bx, by, r):
    px, py, dx, dy = x - ax, y - ay, bx - ax, by - ay
    t = np.clip((px * dx + py * dy) / (dx * dx + dy * dy), 0.0, 1.0)
    return np.hypot(px - t * dx, py - t * dy) - r


# ---------------------------------------------------------------- illustration

def window(x, x0, x1, y, y0, y1):
    """Slice of the sample grid covering the picture rectangle, for drawing small shapes cheaply."""
    xs, ys = x[0], y[:, 0]
    c0, c1 = np.searchsorted(xs, x0), np.searchsorted(xs, x1)
    r0, r1 = np.searchsorted(ys, y0), np.searchsorted(ys, y1)
    return np.s_[r0:r1, c0:c1]


class Light:
    """A key light from the upper left front, seen from straight ahead."""

    direction = np.array([-0.55, -0.4, 0.73])
    direction = direction / np.linalg.norm(direction)
    half = direction + np.array([0.0, 0.0, 1.0])
    half = half / np.linalg.norm(half)

    @classmethod
    def shade(cls, nx, ny, nz, albedo, shininess, gloss):
        diffuse = np.maximum(nx * cls.direction[0] + ny * cls.direction[1] + nz * cls.direction[2], 0.0)
        specular = np.maximum(nx * cls.half[0] + ny * cls.half[1] + nz * cls.half[2], 0.0) ** shininess
        return 0.018 + albedo * diffuse + gloss * specular


def glow_field(x, y):
    """The dim red light behind the microphone; exactly zero outside its ellipse."""
    d2 = ((x - 322.0) / 330.0) ** 2 + ((y - 400.0) / 345.0) ** 2
    g = np.clip(1.0 - d2, 0.0, 1.0) ** 2.4
    return g * smoothstep(105.0, 230.0, y)


GLOW_COLOUR = np.array([0.40, 0.045, 0.025])
RIM_COLOUR = np.array([0.85, 0.13, 0.07])


def rim_light(nz, glow):
    """Red light from behind wrapping round silhouettes, strongest where the glow is."""
    return ((1.0 - np.clip(nz, 0.0, 1.0)) ** 3)[..., None] * (glow[..., None] * 1.6) * RIM_COLOUR


def grey(v):
    return np.repeat(np.asarray(v, dtype=np.float64)[..., None], 3, axis=-1)


def draw_illustration():
    s = SUPERSAMPLE
    px = 1.0 / s
    x, y = pixel_centres(ART_X0, ART_Y0, ART_W, ART_H, s)
    glow = glow_field(x, y)
    img = glow[..., None] * GLOW_COLOUR

    cx = 322.0
    rng = np.random.default_rng(20240611)

    # Behind the microphone a waveform runs left to right: broadband noise goes in,
    # gated speech comes out, with silence between the words.
    wave_y = 300.0
    step, bar_half = 6.0, 1.4
    for bx in np.arange(24.0, 640.0, step):
        if bx < cx - 95.0:
            amp = 5.0 + 15.0 * rng.random() + 4.0 * rng.standard_normal() ** 2
            level = 0.30 * smoothstep(20.0, 150.0, bx)
        elif bx > cx + 95.0:
            env = (86.0 * np.exp(-((bx - 462.0) / 20.0) ** 2)
                   + 104.0 * np.exp(-((bx - 530.0) / 15.0) ** 2)
                   + 62.0 * np.exp(-((bx - 592.0) / 14.0) ** 2))
            amp = env * (0.55 + 0.45 * rng.random())
            if amp < 2.5:
                continue
            level = 0.50 * smoothstep(648.0, 600.0, bx)
        else:
            continue
        sl = window(x, bx - 4, bx + 4, y, wave_y - amp - 4, wave_y + amp + 4)
        d = sd_segment(x[sl], y[sl], bx, wave_y - amp, bx, wave_y + amp, bar_half)
        over(img[sl], level, coverage(d, px))
    line = window(x, 380.0, 650.0, y, wave_y - 3, wave_y + 3)
    d = sd_segment(x[line], y[line], cx + 95.0, wave_y, 640.0, wave_y, 0.6)
    over(img[line], grey(0.28 * smoothstep(648.0, 600.0, x[line])), coverage(d, px))

    # Yoke and stand: dark tubes, lit across their width.
    tube = 6.5
    pivot_y, arc_y, arm_dx = 540.0, 648.0, 106.0
    d_yoke = np.minimum.reduce([
        sd_segment(x, y, cx - arm_dx, pivot_y, cx - arm_dx, arc_y, tube),
        sd_segment(x, y, cx + arm_dx, pivot_y, cx + arm_dx, arc_y, tube),
        np.maximum(np.abs(np.hypot(x - cx, y - arc_y) - arm_dx) - tube, arc_y - y),
    ])
    d_rod = sd_box(x, y, cx, 800.0, 9.0, 50.0)
    d_rod_collar = sd_box(x, y, cx, 764.0, 16.0, 10.0, 3.0)
    for d, half_width in ((d_yoke, tube), (d_rod, 9.0), (d_rod_collar, 16.0)):
        across = np.clip(-d / half_width, 0.0, 1.0)
        nz = np.sqrt(1.0 - (1.0 - across) ** 2)
        tone = 0.05 + 0.16 * nz ** 0.8
        over(img, grey(tone) + rim_light(nz, glow) * 0.6, coverage(d, px))

    # Body: a slightly tapering satin-black cylinder under the head.
    body_top, body_bottom = 452.0, 650.0
    hw = 88.0 - 9.0 * np.clip((y - body_top) / (body_bottom - body_top), 0.0, 1.0)
    d_body = np.maximum(np.abs(x - cx) - hw, sd_box(x, y, cx, (body_top + body_bottom) / 2, 88.0,
                                                     (body_bottom - body_top) / 2, 14.0))
    nx = np.clip((x - cx) / hw, -1.0, 1.0)
    nz = np.sqrt(1.0 - nx * nx)
    tone = Light.shade(nx, 0.0, nz, 0.18, 14.0, 0.22)
    tone *= 0.45 + 0.55 * smoothstep(body_top, body_top + 60.0, y)
    over(img, grey(tone) + rim_light(nz, glow), coverage(d_body, px))

    # Pivot knobs where the yoke meets the body.
    for side in (-1.0, 1.0):
        kx = cx + side * arm_dx
        d_axle = sd_box(x, y, cx + side * (arm_dx - 10.0), pivot_y, 12.0, 5.0, 1.5)
        over(img, grey(0.10 + 0.06 * smoothstep(pivot_y + 5, pivot_y - 5, y)), coverage(d_axle, px))
        knx, kny = np.clip((x - kx) / 15.0, -1, 1), np.clip((y - pivot_y) / 15.0, -1, 1)
        knz = np.sqrt(np.clip(1.0 - knx ** 2 - kny ** 2, 0.0, 1.0))
        tone = Light.shade(knx, kny, knz, 0.26, 30.0, 0.40)
        over(img, grey(tone) + rim_light(knz, glow), coverage(sd_circle(x, y, kx, pivot_y, 15.0), px))
        over(img, grey(0.04), coverage(np.abs(sd_circle(x, y, kx, pivot_y, 6.0)) - 0.7, px))

    # Bottom connector cap.
    d_cap = sd_box(x, y, cx, 659.0, 58.0, 10.0, 6.0)
    nx = np.clip((x - cx) / 58.0, -1.0, 1.0)
    nz = np.sqrt(1.0 - nx * nx)
    over(img, grey(Light.shade(nx, 0.3, nz, 0.14, 20.0, 0.20)), coverage(d_cap, px))

    # Collar between head and body, with a cut groove.
    d_collar = sd_box(x, y, cx, 445.0, 92.0, 10.0, 3.0)
    nx = np.clip((x - cx) / 92.0, -1.0, 1.0)
    nz = np.sqrt(1.0 - nx * nx)
    tone = Light.shade(nx, 0.0, nz, 0.22, 24.0, 0.32)
    tone *= 1.0 - 0.6 * np.exp(-((y - 446.0) / 1.2) ** 2)
    over(img, grey(tone) + rim_light(nz, glow), coverage(d_collar, px))

    # Head: a capsule-topped basket of crossed wire mesh over a dark capsule.
    head_r, dome_y, head_bottom = 100.0, 275.0, 436.0
    d_head = np.minimum(sd_circle(x, y, cx, dome_y, head_r),
                        sd_box(x, y, cx, (dome_y + head_bottom) / 2, head_r, (head_bottom - dome_y) / 2, 10.0))
    hx = np.clip((x - cx) / head_r, -1.0, 1.0)
    hy = np.where(y < dome_y, np.clip((y - dome_y) / head_r, -1.0, 1.0), 0.0)
    hz = np.sqrt(np.clip(1.0 - hx * hx - hy * hy, 0.0, 1.0))
    # Mesh coordinates run over the curved surface, so the weave tightens towards the edges.
    u = head_r * np.arcsin(np.clip(hx / np.sqrt(np.maximum(1.0 - hy * hy, 1e-6)), -1.0, 1.0))
    v = np.where(y < dome_y, dome_y + head_r * np.arcsin(hy), y)
    pitch, wire = 7.0, 0.85
    mesh = np.zeros_like(x)
    for diagonal in (u + v, u - v):
        t = diagonal / np.sqrt(2.0) / pitch
        dist = np.abs(t - np.round(t)) * pitch
        # Foreshortened wires near the silhouette blend into an even grey instead of aliasing.
        mesh = np.maximum(mesh, coverage(dist - wire, px / np.maximum(hz, 0.25)))
    wire_tone = Light.shade(hx, hy, hz, 0.42, 22.0, 0.42)
    hollow = 0.022 + 0.05 * hz
    tone = hollow + (wire_tone - hollow) * mesh
    head_colour = grey(tone) + rim_light(hz, glow) + (glow * 0.06 * (1.0 - mesh))[..., None] * RIM_COLOUR
    over(img, head_colour, coverage(d_head, px))

    # Polished band round the middle of the basket, and a lip at its foot.
    for band_y, band_hh in ((338.0, 6.5), (430.0, 6.0)):
        d_band = sd_box(x, y, cx, band_y, head_r + 2.0, band_hh, 2.5)
        nx = np.clip((x - cx) / (head_r + 2.0), -1.0, 1.0)
        nz = np.sqrt(1.0 - nx * nx)
        ny = np.clip((y - band_y) / (band_hh * 1.6), -1.0, 1.0) * 0.6
        tone = Light.shade(nx, ny, nz, 0.32, 36.0, 0.55)
        over(img, grey(tone) + rim_light(nz, glow), coverage(d_band, px))

    # A small red badge on the body echoes the knobs.
    d_badge = sd_circle(x, y, cx, 500.0, 6.0)
    badge = np.broadcast_to(KNOB_RED * 0.85, img.shape).copy()
    badge += (0.35 * np.exp(-(((x - cx + 2.0) / 2.2) ** 2 + ((y - 498.0) / 2.2) ** 2)))[..., None]
    over(img, badge, coverage(d_badge, px))

    return downsample(np.clip(img, 0.0, 1.0), s)


# ---------------------------------------------------------------- lettering

def line_image(text, font, tracking, pad):
    """The text set letter by letter with extra tracking, keeping the font's kerning."""
    advance = [font.getlength(text[:i + 1]) - font.getlength(text[i]) for i in range(len(text))]
    width = advance[-1] + font.getlength(text[-1]) + tracking * (len(text) - 1)
    ascent, descent = font.getmetrics()
    im = Image.new("L", (int(width) + 2 * pad, ascent + descent + 2 * pad), 0)
    draw = ImageDraw.Draw(im)
    for i, ch in enumerate(text):
        draw.text((pad + advance[i] + i * tracking, pad), ch, font=font, fill=255)
    return im


def fit_line(text, font_path, box, scale):
    """Sets text so that its ink fills box (inclusive picture pixels) at the given scale."""
    x0, y0, x1, y1 = box
    target_w, target_h = (x1 - x0 + 1) * scale, (y1 - y0 + 1) * scale
    size = target_h * 1.4
    for _ in range(3):
        font = ImageFont.truetype(font_path, round(size))
        ink = line_image(text, font, 0.0, target_h).getbbox()
        size *= target_h / (ink[3] - ink[1])
    font = ImageFont.truetype(font_path, round(size))
    ink = line_image(text, font, 0.0, target_h).getbbox()
    tracking = (target_w - (ink[2] - ink[0])) / (len(text) - 1)
    im = line_image(text, font, tracking, target_h + int(abs(tracking)))
    im = im.crop(im.getbbox())
    return im.resize((target_w, target_h), Image.LANCZOS)


def draw_lettering():
    s = SUPERSAMPLE
    sheet = Image.new("L", (WIDTH * s, HEIGHT * s), 0)
    for text, font_path, box in TEXT_LINES:
        im = fit_line(text, font_path, box, s)
        sheet.paste(im, (box[0] * s, box[1] * s))
    return downsample(np.asarray(sheet, dtype=np.float64) / 255.0, s)


# ---------------------------------------------------------------- pictures

def make_background():
    canvas = np.zeros((HEIGHT, WIDTH, 3))
    canvas[ART_Y0:ART_Y0 + ART_H, ART_X0:ART_X0 + ART_W] = draw_illustration()
    x, y = pixel_centres(0, 0, WIDTH, HEIGHT, 1)
    for cx, cy, diameter in KNOB_CIRCLES:
        over(canvas, KNOB_RED, coverage(sd_circle(x, y, cx, cy, diameter / 2.0), 1.0))
    over(canvas, WHITE, draw_lettering())
    return Image.fromarray(np.round(canvas * 255.0).astype(np.uint8), "RGB")


def make_switch(pill_colour, disc_x):
    w, h = SWITCH_SIZE
    x, y = pixel_centres(0, 0, w, h, 1)
    # The pill spans columns 7 to 1072 and every row, so its edges lie half a pixel outside those.
    left, right, top, bottom = 6.5, 1072.5, -0.5, h - 0.5
    radius = (bottom - top) / 2.0
    mid_y = (top + bottom) / 2.0
    d_pill = sd_segment(x, y, left + radius, mid_y, right - radius, mid_y, radius)
    alpha = coverage(d_pill, 1.0)
    disc = coverage(sd_circle(x, y, disc_x, mid_y, SWITCH_DISC_DIAMETER / 2.0), 1.0)
    rgb = np.broadcast_to(np.array(pill_colour) / 255.0, (h, w, 3)).copy()
    over(rgb, WHITE, disc)
    rgba = np.concatenate([rgb, alpha[..., None]], axis=-1)
    return Image.fromarray(np.round(rgba * 255.0).astype(np.uint8), "RGBA")


def main():
    RESOURCES.mkdir(parents=True, exist_ok=True)
    make_background().save(RESOURCES / "background.png", optimize=True)
    make_switch(*SWITCH_OFF).save(RESOURCES / "switch_off.png", optimize=True)
    make_switch(*SWITCH_ON).save(RESOURCES / "switch_on.png", optimize=True)
    return subprocess.call([sys.executable, str(HERE / "check_artwork.py")])


if __name__ == "__main__":
    sys.exit(main())
