#!/usr/bin/python3
"""Generate the launcher artwork: icon.png, logo.png and launcher-bg.png.

Run:    python3 assets/make_assets.py        (writes the PNGs next to this script)
Needs:  Debian packages python3-pil, python3-numpy and fonts-noto-core
        (fonts-dejavu-core is used as a fallback for the wordmark font).
        Use the system interpreter (/usr/bin/python3) if another python3 comes
        first on PATH.

Everything is drawn procedurally with fixed random seeds, so running the
script again rewrites the same images. It takes a few seconds.

  icon.png         256 x 256 RGBA  emblem on a rounded square, transparent corners
  logo.png        1000 x 286 RGB   emblem and "KORVANE" wordmark on near-black;
                                   the launcher keys it by luminance, so the
                                   background stays at or below 34 in every channel
  launcher-bg.png  900 x 520 RGB   dark dusk scene, ember-lit ridges and ruins at
                                   the left and right, calm and dark in the middle
"""

import math
import os
import sys

import numpy as np
from PIL import Image, ImageDraw, ImageFont

HERE = os.path.dirname(os.path.abspath(__file__))

# Background of the logo: must stay at or below 34 in every channel.
LOGO_BG = (8, 8, 10)

FONT_CANDIDATES = [
    "/usr/share/fonts/truetype/noto/NotoSerif-Bold.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSerif-Bold.ttf",
]

# Light for the faceted metal: from the upper left, towards the viewer.
LIGHT = np.array([-0.48, -0.70, 0.53])
LIGHT = LIGHT / np.linalg.norm(LIGHT)
HALF = LIGHT + np.array([0.0, 0.0, 1.0])
HALF = HALF / np.linalg.norm(HALF)


# --------------------------------------------------------------------------
# Small numeric helpers (float images are HxW or HxWx3 arrays in 0..255)

def smoothstep(e0, e1, x):
    t = np.clip((x - e0) / (e1 - e0), 0.0, 1.0)
    return t * t * (3.0 - 2.0 * t)


def box_blur(a, r, axis):
    if r < 1:
        return a
    pad = [(0, 0)] * a.ndim
    pad[axis] = (r + 1, r)
    c = np.cumsum(np.pad(a, pad, mode="edge"), axis=axis, dtype=np.float64)
    n = a.shape[axis]
    hi = [slice(None)] * a.ndim
    lo = [slice(None)] * a.ndim
    hi[axis] = slice(2 * r + 1, 2 * r + 1 + n)
    lo[axis] = slice(0, n)
    return ((c[tuple(hi)] - c[tuple(lo)]) / (2 * r + 1)).astype(np.float32)


def blur(a, sigma):
    """Gaussian-like blur: three box passes per axis."""
    if sigma <= 0:
        return a
    w = math.sqrt(12.0 * sigma * sigma / 3.0 + 1.0)
    r = max(1, int(round((w - 1.0) / 2.0)))
    out = a.astype(np.float32)
    for axis in (0, 1):
        for _ in range(3):
            out = box_blur(out, r, axis)
    return out


def blur_within(a, sigma, box):
    """blur(a, sigma) computed only around box = (y0, y1, x0, x1), where a's
    non-zero values lie; elsewhere the result is zero."""
    pad = int(4 * sigma) + 2
    y0, y1 = max(0, box[0] - pad), min(a.shape[0], box[1] + pad)
    x0, x1 = max(0, box[2] - pad), min(a.shape[1], box[3] + pad)
    out = np.zeros_like(a, dtype=np.float32)
    out[y0:y1, x0:x1] = blur(a[y0:y1, x0:x1], sigma)
    return out


def nonzero_box(a):
    rows = np.nonzero(a.any(axis=1))[0]
    cols = np.nonzero(a.any(axis=0))[0]
    return rows[0], rows[-1] + 1, cols[0], cols[-1] + 1


def downsample(a, f):
    """Box-average an (H*f)x(W*f)[xC] array down by factor f."""
    h, w = a.shape[0] // f, a.shape[1] // f
    if a.ndim == 2:
        return a.reshape(h, f, w, f).mean(axis=(1, 3))
    return a.reshape(h, f, w, f, a.shape[2]).mean(axis=(1, 3))


def value_noise(h, w, cell, rng):
    """Smooth value noise in -1..1 with features about `cell` pixels wide."""
    gh, gw = int(h / cell) + 3, int(w / cell) + 3
    grid = rng.uniform(-1.0, 1.0, (gh, gw)).astype(np.float32)
    y = np.arange(h, dtype=np.float32) / cell
    x = np.arange(w, dtype=np.float32) / cell
    y0, x0 = np.floor(y).astype(int), np.floor(x).astype(int)
    fy, fx = y - y0, x - x0
    fy = (fy * fy * (3 - 2 * fy))[:, None]
    fx = (fx * fx * (3 - 2 * fx))[None, :]
    a = grid[y0][:, x0]
    b = grid[y0][:, x0 + 1]
    c = grid[y0 + 1][:, x0]
    d = grid[y0 + 1][:, x0 + 1]
    return (a * (1 - fx) + b * fx) * (1 - fy) + (c * (1 - fx) + d * fx) * fy


def fbm(h, w, cell, octaves, rng, gain=0.5):
    total = np.zeros((h, w), np.float32)
    amp, norm = 1.0, 0.0
    for _ in range(octaves):
        total += amp * value_noise(h, w, max(cell, 1.0), rng)
        norm += amp
        amp *= gain
        cell /= 2.0
    return total / norm


def noise_1d(n, cell, octaves, rng, gain=0.5):
    """Fractal 1-D noise in about -1..1, for ridge lines."""
    return fbm(1, n, cell, octaves, rng, gain)[0]


def ramp(t, stops):
    """Map t (array) through colour stops [(pos, (r, g, b)), ...]."""
    t = np.clip(t, 0.0, 1.0)
    pos = np.array([p for p, _ in stops])
    out = np.empty(t.shape + (3,), np.float32)
    for ch in range(3):
        out[..., ch] = np.interp(t, pos, [c[ch] for _, c in stops])
    return out


def poly_mask(shape, pts):
    """Hard-edged polygon coverage (0/1 float) cropped to its bounding box.

    Returns (mask, (row slice, column slice)) locating the crop in a canvas
    of `shape` (h, w).
    """
    h, w = shape
    xs = [p[0] for p in pts]
    ys = [p[1] for p in pts]
    x0, y0 = max(0, int(min(xs)) - 1), max(0, int(min(ys)) - 1)
    x1, y1 = min(w, int(max(xs)) + 2), min(h, int(max(ys)) + 2)
    if x1 <= x0 or y1 <= y0:
        return np.zeros((0, 0), np.float32), (slice(0, 0), slice(0, 0))
    im = Image.new("L", (x1 - x0, y1 - y0), 0)
    ImageDraw.Draw(im).polygon([(x - x0, y - y0) for x, y in pts], fill=255)
    return np.asarray(im, np.float32) / 255.0, (slice(y0, y1), slice(x0, x1))


def save_png(arr, mode, name):
    arr = np.clip(np.floor(arr + 0.5), 0, 255).astype(np.uint8)
    img = Image.fromarray(arr, mode)
    path = os.path.join(HERE, name)
    # Plain, non-interlaced PNG without metadata chunks: reproducible bytes.
    img.save(path, format="PNG", optimize=True, compress_level=9)
    return path


# --------------------------------------------------------------------------
# The emblem: a "K" of three faceted blades with an ember gem at the joint,
# framed by a faceted hexagonal ring. Geometry in unit space (-1..1, y down).

def _offset(p, q, d):
    """Unit normal of segment p->q scaled by d (pointing right of travel)."""
    dx, dy = q[0] - p[0], q[1] - p[1]
    n = math.hypot(dx, dy)
    return (-dy / n * d, dx / n * d)


def blade(a, b, half_w, tip_a, tip_b, height):
    """A pointed blade from a to b: outline plus facets to a raised spine.

    tip_a / tip_b: how far the pointed ends reach beyond the full-width part.
    Returns a list of facets, each a list of (x, y, z) points.
    """
    ax, ay = a
    bx, by = b
    L = math.hypot(bx - ax, by - ay)
    ux, uy = (bx - ax) / L, (by - ay) / L
    nx, ny = -uy, ux
    s0 = (ax + ux * tip_a, ay + uy * tip_a)
    s1 = (bx - ux * tip_b, by - uy * tip_b)
    l0 = (s0[0] + nx * half_w, s0[1] + ny * half_w)
    r0 = (s0[0] - nx * half_w, s0[1] - ny * half_w)
    l1 = (s1[0] + nx * half_w, s1[1] + ny * half_w)
    r1 = (s1[0] - nx * half_w, s1[1] - ny * half_w)
    sp0 = (s0[0], s0[1], height)
    sp1 = (s1[0], s1[1], height)
    z = lambda p: (p[0], p[1], 0.0)
    return [
        [z(a), z(l0), sp0],
        [z(l0), z(l1), sp1, sp0],
        [z(l1), z(b), sp1],
        [z(b), z(r1), sp1],
        [z(r1), z(r0), sp0, sp1],
        [z(r0), z(a), sp0],
    ]


def hex_ring(r_out, r_in, height):
    """Faceted hexagonal ring with a raised ridge between r_out and r_in."""
    r_mid = (r_out + r_in) / 2.0
    facets = []
    for i in range(6):
        a0 = math.radians(-90 + 60 * i)
        a1 = math.radians(-90 + 60 * (i + 1))
        po = [(r_out * math.cos(a), r_out * math.sin(a), 0.0) for a in (a0, a1)]
        pm = [(r_mid * math.cos(a), r_mid * math.sin(a), height) for a in (a0, a1)]
        pi = [(r_in * math.cos(a), r_in * math.sin(a), 0.0) for a in (a0, a1)]
        facets.append([po[0], po[1], pm[1], pm[0]])
        facets.append([pm[0], pm[1], pi[1], pi[0]])
    return facets


def gem(cx, cy, rx, ry, height):
    top, right = (cx, cy - ry, 0.0), (cx + rx, cy, 0.0)
    bottom, left = (cx, cy + ry, 0.0), (cx - rx, cy, 0.0)
    # A table (flat top) makes the gem read as cut rather than a pyramid.
    k = 0.42
    t = [(cx, cy - ry * k, height), (cx + rx * k, cy, height),
         (cx, cy + ry * k, height), (cx - rx * k, cy, height)]
    outer = [top, right, bottom, left]
    facets = []
    for i in range(4):
        j = (i + 1) % 4
        facets.append([outer[i], outer[j], t[j], t[i]])
    facets.append(t)
    return facets


def emblem_parts():
    """Pieces drawn back to front: (facets, material, cut width)."""
    jx, jy = -0.10, 0.02
    stem = blade((-0.34, -0.86), (-0.34, 0.86), 0.15, 0.20, 0.20, 0.16)
    upper = blade((jx - 0.02, jy), (0.52, -0.80), 0.125, 0.0, 0.22, 0.12)
    lower = blade((jx + 0.02, jy + 0.02), (0.56, 0.80), 0.125, 0.0, 0.22, 0.12)
    return [
        (hex_ring(1.0, 0.86, 0.05), "metal", 0.0),
        (upper, "metal", 0.045),
        (lower, "metal", 0.045),
        (stem, "metal", 0.05),
        (gem(jx + 0.03, jy, 0.15, 0.20, 0.09), "gem", 0.04),
    ]


METAL_DARK = [
    (0.00, (30, 16, 8)), (0.20, (88, 48, 18)), (0.42, (168, 108, 38)),
    (0.60, (220, 162, 70)), (0.78, (248, 210, 128)), (0.92, (255, 240, 198)),
    (1.00, (255, 252, 240)),
]
# For the logo every facet must stay bright enough to survive the luminance key.
METAL_LIGHT = [
    (0.00, (146, 90, 38)), (0.28, (186, 124, 56)), (0.52, (226, 170, 92)),
    (0.72, (248, 212, 140)), (0.88, (255, 240, 200)), (1.00, (255, 253, 245)),
]
GEM = [
    (0.00, (70, 10, 4)), (0.35, (150, 34, 10)), (0.65, (226, 88, 24)),
    (0.85, (252, 160, 70)), (1.00, (255, 236, 190)),
]
GEM_LIGHT = [
    (0.00, (150, 40, 14)), (0.35, (196, 64, 20)), (0.65, (236, 110, 40)),
    (0.85, (254, 172, 86)), (1.00, (255, 238, 200)),
]


def facet_shade(f):
    p = np.array(f, np.float64)
    n = np.cross(p[1] - p[0], p[2] - p[0])
    if np.linalg.norm(n) < 1e-12:
        n = np.cross(p[2] - p[0], p[3] - p[0])
    n = n / np.linalg.norm(n)
    if n[2] < 0:
        n = -n
    diff = max(0.0, float(n @ LIGHT))
    spec = max(0.0, float(n @ HALF)) ** 24
    return 0.10 + 0.62 * diff + 0.38 * spec


def draw_emblem(canvas, alpha, cx, cy, scale, light=False):
    """Paint the emblem into float canvas (HxWx3) / alpha (HxW), in place.

    cx, cy, scale: pixel position of the unit-space origin and pixels per unit.
    light: use the bright palette (for the luminance-keyed logo).
    """
    h, w = alpha.shape
    metal = METAL_LIGHT if light else METAL_DARK
    gem_stops = GEM_LIGHT if light else GEM
    # Seams: in the logo they key out to transparent, so the pieces read as cut.
    cut = LOGO_BG if light else (14, 9, 8)
    for facets, material, cut_w in emblem_parts():
        to_px = lambda p: (cx + p[0] * scale, cy + p[1] * scale)
        if cut_w > 0:
            # A dark seam around the piece separates it from what lies behind.
            union = np.zeros((h, w), np.float32)
            for f in facets:
                m, sl = poly_mask((h, w), [to_px(p) for p in f])
                union[sl] = np.maximum(union[sl], m)
            r = max(1, int(cut_w * scale / 2))
            grown = np.clip(blur_within(union, r * 0.6, nonzero_box(union)) * 3.0, 0, 1)
            canvas[:] = canvas * (1 - grown[..., None]) + np.array(cut, np.float32) * grown[..., None]
            alpha[:] = np.maximum(alpha, grown)
        for f in facets:
            m, sl = poly_mask((h, w), [to_px(p) for p in f])
            if m.size == 0 or not m.any():
                continue
            s = facet_shade(f)
            ys = (np.arange(sl[0].start, sl[0].stop, dtype=np.float32)[:, None] - cy) / scale
            xs = (np.arange(sl[1].start, sl[1].stop, dtype=np.float32)[None, :] - cx) / scale
            # A soft sweep across each facet keeps flat faces from looking dead.
            t = s + 0.10 * (-ys * 0.7 - xs * 0.3)
            stops = gem_stops if material == "gem" else metal
            col = ramp(t, stops)
            mm = m[..., None]
            canvas[sl] = canvas[sl] * (1 - mm) + col * mm
            alpha[sl] = np.maximum(alpha[sl], m)


# --------------------------------------------------------------------------
# icon.png

def make_icon():
    size, ss = 256, 6
    S = size * ss
    yy, xx = np.mgrid[0:S, 0:S].astype(np.float32) / ss  # in output pixels

    # Rounded square with 6 px margin, corner radius 50.
    m0, rad = 6.0, 50.0
    qx = np.abs(xx + 0.5 / ss - size / 2) - (size / 2 - m0 - rad)
    qy = np.abs(yy + 0.5 / ss - size / 2) - (size / 2 - m0 - rad)
    dist = np.hypot(np.maximum(qx, 0), np.maximum(qy, 0)) + np.minimum(np.maximum(qx, qy), 0) - rad
    shape = (dist <= 0).astype(np.float32)

    # Deep warm background: vertical gradient plus an ember glow behind the emblem.
    v = (yy - m0) / (size - 2 * m0)
    bg = ramp(v, [(0.0, (40, 25, 22)), (0.45, (22, 14, 13)), (1.0, (9, 7, 8))])
    gdist = np.hypot(xx - size / 2, (yy - size * 0.52) * 1.1) / (size * 0.46)
    glow = np.exp(-gdist * gdist * 2.2)[..., None]
    bg = bg + glow * np.array([112, 34, 8], np.float32)
    # Bevelled rim: a light inner line on top fading to a dark one at the bottom.
    rim = smoothstep(-3.2, -2.2, dist) * (1 - smoothstep(-1.2, -0.2, dist))
    rim_col = ramp(v, [(0.0, (214, 160, 104)), (0.5, (120, 78, 46)), (1.0, (64, 40, 26))])
    bg = bg * (1 - 0.75 * rim[..., None]) + rim_col * 0.75 * rim[..., None]
    edge = smoothstep(-1.0, 0.0, dist)[..., None]
    bg = bg * (1 - 0.55 * edge)

    # Soft drop shadow of the emblem, then the emblem itself.
    canvas = bg.copy()
    em_canvas = np.zeros_like(canvas)
    em_alpha = np.zeros((S, S), np.float32)
    cx, cy, scale = size / 2 * ss, size * 0.5 * ss, 90.0 * ss
    draw_emblem(em_canvas, em_alpha, cx, cy, scale)
    shifted = np.roll(em_alpha, int(5 * ss), axis=0)
    shadow = blur_within(shifted, 5.0 * ss, nonzero_box(shifted))
    canvas = canvas * (1 - 0.65 * shadow[..., None])
    canvas = canvas * (1 - em_alpha[..., None]) + em_canvas

    rgb = downsample(canvas * shape[..., None], ss)
    a = downsample(shape, ss)
    # Un-premultiply so edge pixels keep their colour.
    rgb = np.where(a[..., None] > 0, rgb / np.maximum(a[..., None], 1e-6), 0)
    out = np.dstack([rgb, a * 255.0])
    return save_png(out, "RGBA", "icon.png")


# --------------------------------------------------------------------------
# logo.png

def load_font(px):
    for path in FONT_CANDIDATES:
        if os.path.exists(path):
            return ImageFont.truetype(path, px)
    sys.exit("no wordmark font found: apt-get install fonts-noto-core")


def text_mask(text, font, tracking, w, h, x0, baseline):
    """Anti-aliased coverage (0..1) of letter-spaced text on a w x h canvas."""
    im = Image.new("L", (w, h), 0)
    d = ImageDraw.Draw(im)
    x = x0
    for ch in text:
        d.text((x, baseline), ch, font=font, fill=255, anchor="ls")
        x += font.getlength(ch) + tracking
    return np.asarray(im, np.float32) / 255.0


def tracked_width(text, font, tracking):
    """Width of the ink from the first glyph's left edge to the last one's right."""
    first = font.getbbox(text[0], anchor="ls")
    last = font.getbbox(text[-1], anchor="ls")
    adv = sum(font.getlength(c) for c in text[:-1]) + tracking * (len(text) - 1)
    return adv + last[2] - first[0], first[0]


def make_logo():
    W, H, ss = 1000, 286, 3
    SW, SH = W * ss, H * ss
    canvas = np.zeros((SH, SW, 3), np.float32) + np.array(LOGO_BG, np.float32)

    # Layout: emblem on the left, wordmark to its right, a fine rule below.
    em_h = 232.0
    em_scale = em_h / 2.0
    font_px = 128
    font = load_font(font_px * ss)
    tracking = 0.11 * font_px * ss
    text = "KORVANE"
    tw, left_bearing = tracked_width(text, font, tracking)
    cap = -font.getbbox("K", anchor="ls")[1]
    gap = 44 * ss
    em_w = 2 * 0.866 * em_scale * ss
    total = em_w + gap + tw
    x_em = (SW - total) / 2
    cx = x_em + em_w / 2
    cy = SH / 2
    text_x = x_em + em_w + gap - left_bearing
    rule_gap = 24 * ss
    rule_h = 4 * ss
    block = cap + rule_gap + rule_h
    baseline = cy - block / 2 + cap

    yy, xx = np.mgrid[0:SH, 0:SW].astype(np.float32)

    em_canvas = np.zeros_like(canvas)
    em_alpha = np.zeros((SH, SW), np.float32)
    draw_emblem(em_canvas, em_alpha, cx, cy, em_scale * ss, light=True)
    canvas = canvas * (1 - em_alpha[..., None]) + em_canvas

    # Wordmark: metallic vertical gradient with a bevel from the blurred glyph mask.
    mask = text_mask(text, font, tracking, SW, SH, text_x, baseline)
    top = baseline - cap
    v = (yy - top) / cap
    metal = ramp(v, [
        (0.00, (255, 251, 240)), (0.20, (245, 236, 220)), (0.48, (212, 200, 184)),
        (0.52, (150, 140, 132)), (0.68, (180, 168, 154)), (1.00, (232, 214, 186)),
    ])
    ink = nonzero_box(mask)
    soft = blur_within(mask, 2.2 * ss, ink)
    gy, gx = np.gradient(soft)
    gz = np.full_like(gx, 1.0 / (1.6 * ss))
    nrm = np.sqrt(gx * gx + gy * gy + gz * gz)
    # Gradient points inward; the outward normal of the rim is its negative.
    nx, ny, nz = -gx / nrm, -gy / nrm, gz / nrm
    lit = nx * LIGHT[0] + ny * LIGHT[1] + nz * LIGHT[2] - LIGHT[2]
    metal = metal + lit[..., None] * 150.0
    # A thin bronze rim inside the letter edges gives them a crisp, cast look.
    rim = mask * np.clip((0.80 - blur_within(mask, 1.4 * ss, ink)) / 0.30, 0, 1)
    metal = metal * (1 - 0.65 * rim[..., None]) + np.array([170, 124, 76], np.float32) * 0.65 * rim[..., None]
    metal = np.clip(metal, 140, 255)
    canvas = canvas * (1 - mask[..., None]) + metal * mask[..., None]

    # Rule with a diamond in the middle, under the wordmark.
    ry = baseline + rule_gap
    x0 = text_x + left_bearing
    x1 = x0 + tw
    mid = (x0 + x1) / 2
    fade = 1 - smoothstep(0.0, 1.0, np.abs(xx - mid) / ((x1 - x0) / 2))
    line = ((np.abs(yy - ry) <= rule_h / 4) & (xx >= x0) & (xx <= x1)).astype(np.float32)
    line *= smoothstep(0.0, 0.25, fade)
    dsz = 10 * ss
    diamond = ((np.abs(xx - mid) / (dsz * 1.6) + np.abs(yy - ry) / dsz) <= 1).astype(np.float32)
    clear = ((np.abs(xx - mid) / (dsz * 1.6 + 10 * ss) + np.abs(yy - ry) / (dsz + 6 * ss)) <= 1)
    line[clear] = 0
    gold = np.array([226, 178, 116], np.float32)
    for m, col in ((line, gold), (diamond, np.array([240, 204, 150], np.float32))):
        canvas = canvas * (1 - m[..., None]) + col * m[..., None]

    out = downsample(canvas, ss)
    return save_png(out, "RGB", "logo.png")


# --------------------------------------------------------------------------
# launcher-bg.png

def ruins_mask(W, H, ss, ground):
    """Supersampled silhouette of the ruins standing on the middle ridge.

    ground(x) gives the crest height (output pixels) at x; walls are sunk
    a little below it so they never float.
    """
    im = Image.new("L", (W * ss, H * ss), 0)
    d = ImageDraw.Draw(im)
    P = lambda pts: [(x * ss, y * ss) for x, y in pts]
    R = lambda x0, y0, x1, y1: [x0 * ss, y0 * ss, x1 * ss - 1, y1 * ss - 1]

    # Left: a broken gateway arch with fallen columns further in.
    g = max(ground(30), ground(110)) + 6
    d.ellipse(R(22, 66, 114, 158), fill=255)                 # arch ring, outer
    d.ellipse(R(42, 86, 94, 138), fill=0)                    # arch ring, inner
    d.rectangle(R(22, 112, 114, g), fill=0)                  # below the springing line
    d.rectangle(R(24, 108, 44, g), fill=255)                 # left pier
    d.rectangle(R(92, 112, 112, g), fill=255)                # right pier
    d.rectangle(R(20, 104, 48, 112), fill=255)               # impost blocks
    d.polygon(P([(74, 60), (118, 60), (118, 120), (100, 104), (96, 84), (86, 78)]), fill=0)
    d.polygon(P([(88, 112), (116, 112), (116, 118), (104, 114), (98, 120), (88, 117)]), fill=255)
    d.polygon(P([(26, 66), (34, 60), (40, 70)]), fill=255)   # rubble on the crown
    for x, hgt, w in ((140, 40, 11), (162, 24, 10)):
        base = ground(x) + 6
        top = base - 6 - hgt
        d.polygon(P([(x - w / 2, base), (x - w / 2, top + 3), (x - 1, top),
                     (x + 2, top + 5), (x + w / 2, top + 2), (x + w / 2, base)]), fill=255)
        d.rectangle(R(x - w / 2 - 2, top + 5, x + w / 2 + 2, top + 9), fill=255)
    d.polygon(P([(178, ground(190) + 3), (186, ground(190) - 6), (214, ground(205) - 3),
                 (212, ground(205) + 5)]), fill=255)            # a fallen drum

    # Right: a broken keep and a slender tower with a spire.
    g = max(ground(778), ground(832)) + 8
    d.rectangle(R(778, 104, 830, g), fill=255)
    for mx in range(778, 830, 10):
        d.rectangle(R(mx, 96, mx + 6, 104), fill=255)         # merlons
    d.polygon(P([(776, 90), (800, 90), (796, 104), (790, 112), (784, 122), (776, 128)]), fill=0)
    for wx in (796, 812):
        d.rectangle(R(wx, 128, wx + 5, 142), fill=0)          # window slits
        d.ellipse(R(wx, 125, wx + 5, 131), fill=0)
    d.rectangle(R(770, 150, 838, g), fill=255)               # lower curtain wall
    for mx in range(770, 840, 9):
        d.rectangle(R(mx, 144, mx + 5, 150), fill=255)
    g2 = ground(852) + 8
    d.rectangle(R(843, 88, 861, g2), fill=255)
    d.rectangle(R(840, 86, 864, 92), fill=255)               # parapet
    d.polygon(P([(842, 88), (852, 50), (862, 88)]), fill=255)
    d.polygon(P([(852, 48), (859, 60), (855, 66), (850, 58)]), fill=0)  # broken tip
    d.rectangle(R(849, 106, 855, 118), fill=0)
    d.ellipse(R(849, 103, 855, 109), fill=0)
    return np.asarray(im, np.float32) / 255.0


def make_background():
    W, H = 900, 520
    rng = np.random.default_rng(20240611)
    yy, xx = np.mgrid[0:H, 0:W].astype(np.float32)
    u = xx / W
    side = np.minimum(u, 1 - u)  # 0 at the edges, 0.5 in the middle

    # Sky: near black with a slight warm lift towards the horizon.
    sky = ramp(yy / H, [(0.0, (8, 7, 9)), (0.55, (11, 9, 10)), (1.0, (13, 10, 10))])

    # Ember glows low in the sky at the left and right, broken up by smoke.
    smoke = fbm(H, W, 170.0, 5, rng)
    streak = np.repeat(fbm(H // 5 + 1, W, 220.0, 4, rng), 5, axis=0)[:H]
    streak = blur(streak, 2.0)

    def glow_at(gx, gy, rx, ry):
        return np.exp(-(((xx - gx) / rx) ** 2 + ((yy - gy) / ry) ** 2))

    g = (glow_at(-30, 145, 250, 140) * 1.05 + glow_at(930, 135, 260, 140) * 1.10
         + glow_at(-40, 560, 240, 130) * 0.55 + glow_at(940, 560, 240, 130) * 0.55
         + glow_at(450, 600, 420, 90) * 0.12)
    g *= np.clip(1.0 + 0.40 * smoke + 0.30 * streak, 0.25, 2.0)
    ember_stops = [
        (0.0, (0, 0, 0)), (0.22, (40, 13, 5)), (0.50, (120, 46, 14)),
        (0.75, (196, 100, 40)), (1.00, (246, 176, 104)),
    ]
    img = sky + ramp(np.clip(g, 0, 1.4) / 1.4, ember_stops)

    # Haze low over the valley, warmer towards the sides.
    haze = smoothstep(330, 500, yy) * (0.55 + 0.45 * fbm(H, W, 90.0, 4, rng))
    haze_w = 0.3 + 0.7 * smoothstep(0.10, 0.45, 0.5 - side)
    img += (haze * haze_w)[..., None] * np.array([24, 12, 8], np.float32)

    # Ridge layers, far to near: silhouettes against the glow with lit crests.
    ss = 4
    xs = (np.arange(W * ss, dtype=np.float32) + 0.5) / ss
    ys = (np.arange(H * ss, dtype=np.float32) + 0.5) / ss
    sxn = np.minimum(xs / W, 1 - xs / W) / 0.5  # 0 at the edges, 1 in the centre
    layers = [
        dict(edge=140, centre=420, cell=120.0, amp=30, col=(30, 15, 11), rim=0.50, haze=0.60),
        dict(edge=176, centre=500, cell=85.0, amp=24, col=(16, 10, 9), rim=0.80, haze=0.25),
        dict(edge=205, centre=600, cell=60.0, amp=18, col=(8, 6, 7), rim=1.00, haze=0.0),
    ]
    for li, L in enumerate(layers):
        prof = L["edge"] + (L["centre"] - L["edge"]) * smoothstep(0.0, 1.0, sxn) ** 0.75
        ridge = (prof + L["amp"] * noise_1d(W * ss, L["cell"] * ss, 6, rng, 0.55)
                 + 6 * np.abs(noise_1d(W * ss, 12.0 * ss, 3, rng)))
        inside = (ys[:, None] >= ridge[None, :]).astype(np.float32)
        crest = ridge.reshape(W, ss).mean(axis=1)
        if li == 1:
            ground = lambda x, c=crest: float(c[int(np.clip(x, 0, W - 1))])
            inside = np.maximum(inside, ruins_mask(W, H, ss, ground))
        mask = downsample(inside, ss)
        depth = np.clip(yy - crest[None, :], 0, None)
        col = np.array(L["col"], np.float32)
        body = col + (g * L["haze"] * np.exp(-depth / 70.0))[..., None] * np.array([40, 18, 8], np.float32)
        # Crest light: the edge of the silhouette catches the glow behind it.
        rim = np.clip(mask * (1 - np.roll(mask, 2, axis=0)), 0, 1) * np.clip(g, 0, 1.2) * L["rim"]
        img = img * (1 - mask[..., None]) + body * mask[..., None]
        img += rim[..., None] * np.array([200, 100, 42], np.float32)

    # A couple of lit windows in the keep and the tower.
    for wx, wy, b in ((803.5, 135, 0.8), (852, 112, 0.6)):
        img += (b * glow_at(wx, wy, 2.0, 3.5))[..., None] * np.array([255, 150, 60], np.float32)
        img += (0.25 * b * glow_at(wx, wy, 9.0, 9.0))[..., None] * np.array([255, 120, 40], np.float32)

    # Drifting embers, mostly at the sides, a few soft and out of focus.
    emb = np.zeros((H, W), np.float32)
    count = 110
    ex = np.concatenate([rng.beta(0.9, 5.0, count // 2) * W,
                         W - rng.beta(0.9, 5.0, count - count // 2) * W])
    ey = 30 + rng.beta(1.6, 2.6, count) * (H - 40)
    eb = rng.uniform(0.2, 1.0, count) ** 2
    er = rng.uniform(0.45, 1.1, count)
    # Fewer on the dark near slopes, where they would read as specks.
    eb *= np.where(ey > 300, 0.45, 1.0)
    for x, y, b, r in zip(ex, ey, eb, er):
        x0, x1 = int(max(0, x - 8)), int(min(W, x + 9))
        y0, y1 = int(max(0, y - 14)), int(min(H, y + 9))
        py, px = np.mgrid[y0:y1, x0:x1].astype(np.float32)
        # Stretched upwards a little: they rise with the heat.
        d2 = ((px - x) / r) ** 2 + ((py - y) / (r * 2.2)) ** 2 * np.where(py < y, 1.0, 4.0)
        emb[y0:y1, x0:x1] += b * np.exp(-d2)
    emb = emb + blur(emb, 2.5) * 2.5

    # Keep the middle calm: dim everything where the panel and its text sit.
    # The panel's height varies with its content, so fade out slowly downwards.
    inset = np.minimum(xx - 36, 864 - xx)
    calm_x = smoothstep(-36, 44, inset)
    calm_y = smoothstep(146, 214, yy) * (1 - 0.6 * smoothstep(450, 540, yy))
    calm = 0.80 * calm_x * calm_y
    calm = np.maximum(calm, 0.55 * smoothstep(0.12, 0.36, side))
    img *= (1 - calm)[..., None]
    img += (np.clip(emb, 0, 2) * (1 - 0.9 * calm))[..., None] * np.array([255, 150, 70], np.float32)
    # Slightly darker at the very top, under the title strip.
    img *= (0.78 + 0.22 * smoothstep(0, 60, yy))[..., None]

    # Grain and dither against banding; stronger where it is brighter.
    lum = img.max(axis=2, keepdims=True)
    img += rng.normal(0.0, 1.0, (H, W, 1)).astype(np.float32) * (0.3 + 0.012 * lum)
    img += rng.uniform(-0.5, 0.5, (H, W, 3)).astype(np.float32)
    return save_png(img, "RGB", "launcher-bg.png")


def main():
    for fn in (make_icon, make_logo, make_background):
        print("wrote", fn())


if __name__ == "__main__":
    main()
