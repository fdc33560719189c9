"""Small inline SVG charts for the run reports: no plotting library, no script, no network.

Each function returns one ``<svg>`` element as text, sized for a report card. Inputs are NumPy
arrays; large inputs are thinned or binned first, so a report stays a few hundred kilobytes whatever
the run's size.
"""

from __future__ import annotations

import math
from html import escape
from typing import Sequence

import numpy as np

WIDTH, HEIGHT = 460, 300
MARGIN = {"left": 64, "right": 16, "top": 14, "bottom": 46}
COLOR = "#2f6db5"
GRID = "#e3e7ee"
TEXT = "#333"
# Points of a ramp from dark blue to yellow (perceptually ordered, readable in grey).
RAMP = np.array([[68, 1, 84], [59, 82, 139], [33, 145, 140], [94, 201, 98], [253, 231, 37]], dtype=float)
MAX_LINE_POINTS = 600
MAX_SPOTS = 6_000  # beyond this (a Visium slide has 4,992), spots are binned on a grid
GRID_SQUARES = 100  # squares along the longer side of a binned map
COLOUR_LEVELS = 32  # marks of one level share one element's fill


def _num(v: float) -> str:
    return f"{v:.1f}".rstrip("0").rstrip(".")


def _label(v: float) -> str:
    """Tick label: 1, 10, 1k, 10k, 1M ... or a plain number."""
    if v >= 1e6 and v == int(v):
        return f"{v / 1e6:g}M"
    if v >= 1e3 and v == int(v):
        return f"{v / 1e3:g}k"
    return f"{v:g}"


def ramp_color(t: float) -> str:
    """Colour of t in [0, 1] on the ramp."""
    t = min(max(float(t), 0.0), 1.0) * (len(RAMP) - 1)
    i = min(int(t), len(RAMP) - 2)
    c = RAMP[i] + (RAMP[i + 1] - RAMP[i]) * (t - i)
    return "#%02x%02x%02x" % tuple(int(round(x)) for x in c)


class _Frame:
    """Maps data to the plot area; draws the axes, grid and tick labels."""

    def __init__(self, x_range: tuple[float, float], y_range: tuple[float, float], log_x: bool, log_y: bool,
                 width: int = WIDTH, height: int = HEIGHT) -> None:
        self.w, self.h = width, height
        self.log_x, self.log_y = log_x, log_y
        self.x0, self.x1 = (math.log10(v) for v in x_range) if log_x else x_range
        self.y0, self.y1 = (math.log10(v) for v in y_range) if log_y else y_range
        if self.x1 <= self.x0:
            self.x1 = self.x0 + 1
        if self.y1 <= self.y0:
            self.y1 = self.y0 + 1
        self.left, self.top = MARGIN["left"], MARGIN["top"]
        self.pw = width - MARGIN["left"] - MARGIN["right"]
        self.ph = height - MARGIN["top"] - MARGIN["bottom"]

    def x(self, v):
        v = np.log10(v) if self.log_x else np.asarray(v, dtype=float)
        return self.left + (v - self.x0) / (self.x1 - self.x0) * self.pw

    def y(self, v):
        v = np.log10(v) if self.log_y else np.asarray(v, dtype=float)
        return self.top + self.ph - (v - self.y0) / (self.y1 - self.y0) * self.ph

    def _ticks(self, lo: float, hi: float, log: bool) -> list[float]:
        if log:
            # Decades; with less than two decades shown, 2 and 5 times them as well.
            steps = (1, 2, 5) if hi - lo <= 2 else (1,)
            return [m * 10.0 ** e for e in range(math.floor(lo) - 1, math.ceil(hi) + 1) for m in steps
                    if lo - 1e-9 <= math.log10(m * 10.0 ** e) <= hi + 1e-9]
        step = _nice_step((hi - lo) / 5)
        first = math.ceil(lo / step) * step
        return [first + i * step for i in range(int((hi - first) / step + 1e-9) + 1)]

    def axes(self, x_title: str, y_title: str) -> list[str]:
        out = []
        for v in self._ticks(self.x0, self.x1, self.log_x):
            px = float(self.x(v))
            out.append(f'<line x1="{_num(px)}" y1="{self.top}" x2="{_num(px)}" y2="{self.top + self.ph}" stroke="{GRID}"/>')
            out.append(f'<text x="{_num(px)}" y="{self.top + self.ph + 16}" text-anchor="middle">{_label(v)}</text>')
        for v in self._ticks(self.y0, self.y1, self.log_y):
            py = float(self.y(v))
            out.append(f'<line x1="{self.left}" y1="{_num(py)}" x2="{self.left + self.pw}" y2="{_num(py)}" stroke="{GRID}"/>')
            out.append(f'<text x="{self.left - 6}" y="{_num(py + 4)}" text-anchor="end">{_label(v)}</text>')
        out.append(f'<rect x="{self.left}" y="{self.top}" width="{self.pw}" height="{self.ph}" fill="none" '
                   f'stroke="#9aa3b0"/>')
        out.append(f'<text x="{self.left + self.pw / 2}" y="{self.h - 8}" text-anchor="middle" '
                   f'class="title">{escape(x_title)}</text>')
        cy = self.top + self.ph / 2
        out.append(f'<text x="14" y="{cy}" text-anchor="middle" transform="rotate(-90 14 {cy})" '
                   f'class="title">{escape(y_title)}</text>')
        return out


def _decade_below(v: float) -> float:
    return 10.0 ** math.floor(math.log10(v) + 1e-9)


def _decade_above(v: float) -> float:
    return 10.0 ** math.ceil(math.log10(v) - 1e-9)


def _nice_step(raw: float) -> float:
    if raw <= 0:
        return 1.0
    mag = 10 ** math.floor(math.log10(raw))
    for m in (1, 2, 2.5, 5, 10):
        if raw <= m * mag:
            return m * mag
    return 10 * mag


def _svg(body: Sequence[str], label: str, width: int = WIDTH, height: int = HEIGHT) -> str:
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" viewBox="0 0 {width} {height}" '
            f'role="img" aria-label="{escape(label)}" font-family="sans-serif" font-size="11" fill="{TEXT}">'
            + "".join(body) + "</svg>")


def empty_chart(label: str, message: str) -> str:
    return _svg([f'<text x="{WIDTH / 2}" y="{HEIGHT / 2}" text-anchor="middle">{escape(message)}</text>'], label)


def rank_plot(values: np.ndarray, label: str, x_title: str, y_title: str) -> str:
    """Values sorted from largest down against their rank, both axes logarithmic (a knee plot);
    zeros are left out (they have no place on a log axis)."""
    v = np.sort(np.asarray(values, dtype=float))[::-1]
    v = v[v > 0]
    if len(v) == 0:
        return empty_chart(label, "no cell has a count")
    ranks = np.arange(1, len(v) + 1, dtype=float)
    if len(v) > MAX_LINE_POINTS:  # log-spaced ranks keep the curve's shape at every scale
        keep = np.unique(np.geomspace(1, len(v), MAX_LINE_POINTS).astype(np.int64) - 1)
        ranks, v = ranks[keep], v[keep]
    f = _Frame((1, _decade_above(max(ranks[-1], 10))), (_decade_below(v.min()), _decade_above(v.max() * 1.01)), True, True)
    points = " ".join(f"{_num(float(x))},{_num(float(y))}" for x, y in zip(f.x(ranks), f.y(v)))
    body = f.axes(x_title, y_title)
    body.append(f'<polyline points="{points}" fill="none" stroke="{COLOR}" stroke-width="2"/>')
    return _svg(body, label)


def histogram(values: np.ndarray, label: str, x_title: str, y_title: str = "cells", log_x: bool = True,
              bins: int = 30) -> str:
    """Bars of how many values fall in each bin (logarithmic bins by default; zeros are counted in a
    note, since a log axis has no place for them)."""
    v = np.asarray(values, dtype=float)
    zeros = int((v <= 0).sum()) if log_x else 0
    v = v[v > 0] if log_x else v
    if len(v) == 0:
        return empty_chart(label, "no values")
    lo, hi = float(v.min()), float(v.max())
    if log_x:
        edges = np.geomspace(lo, hi * 1.0001 if hi > lo else lo * 2, bins + 1)
    else:
        hi = hi if hi > lo else lo + 1
        edges = np.linspace(lo, hi, bins + 1)
    counts, _ = np.histogram(v, edges)
    x_range = (_decade_below(edges[0]), _decade_above(edges[-1])) if log_x else (edges[0], edges[-1])
    f = _Frame(x_range, (0, max(counts.max() * 1.1, 1)), log_x, False)
    body = f.axes(x_title, y_title)
    for c, a, b in zip(counts, edges[:-1], edges[1:]):
        if c == 0:
            continue
        x0, x1, y = float(f.x(a)), float(f.x(b)), float(f.y(c))
        body.append(f'<rect x="{_num(x0)}" y="{_num(y)}" width="{_num(max(x1 - x0 - 1, 1))}" '
                    f'height="{_num(f.top + f.ph - y)}" fill="{COLOR}"><title>{_label(round(a, 1))}-'
                    f'{_label(round(b, 1))}: {int(c):,}</title></rect>')
    if zeros:
        body.append(f'<text x="{f.left + f.pw - 4}" y="{f.top + 14}" text-anchor="end">{zeros:,} at 0 not shown</text>')
    return _svg(body, label)


def bar_chart(names: Sequence[str], values: Sequence[float], label: str, x_title: str) -> str:
    """Horizontal bars, one per name, in the order given (largest first reads best)."""
    if len(names) == 0:
        return empty_chart(label, "nothing to show")
    row = 18
    height = MARGIN["top"] + row * len(names) + MARGIN["bottom"]
    left = 150
    width = WIDTH
    pw = width - left - MARGIN["right"] - 40
    top_value = max(max(values), 1)
    body = []
    for i, (n, v) in enumerate(zip(names, values)):
        y = MARGIN["top"] + i * row
        w = pw * v / top_value
        short = n if len(n) <= 22 else n[:21] + "\u2026"
        body.append(f'<text x="{left - 6}" y="{y + 13}" text-anchor="end"><title>{escape(n)}</title>{escape(short)}</text>')
        body.append(f'<rect x="{left}" y="{y + 2}" width="{_num(max(w, 1))}" height="{row - 5}" fill="{COLOR}"/>')
        body.append(f'<text x="{_num(left + w + 4)}" y="{y + 13}">{v:,.0f}</text>')
    body.append(f'<text x="{left + pw / 2}" y="{height - 14}" text-anchor="middle" class="title">{escape(x_title)}</text>')
    return _svg(body, label, width, height)


def spot_map(xy: np.ndarray, values: np.ndarray, label: str, value_title: str) -> str:
    """Spots at their positions (image coordinates: y grows downward), coloured by log10(1 + value);
    with more than MAX_SPOTS spots, values are summed on a grid of squares instead."""
    xy = np.asarray(xy, dtype=float).reshape(-1, 2)
    values = np.asarray(values, dtype=float)
    ok = np.isfinite(xy).all(axis=1)
    xy, values = xy[ok], values[ok]
    if len(xy) == 0:
        return empty_chart(label, "no spot positions")
    side = 380  # the longer side of the map
    (xmin, ymin), (xmax, ymax) = xy.min(axis=0), xy.max(axis=0)
    span = max(xmax - xmin, ymax - ymin, 1e-9)
    radius = 0.0
    if len(xy) <= MAX_SPOTS:
        radius = max(min(_spacing(xy) / span * side * 0.45, 8.0), 1.0)
    pad = 6 + radius
    scale = (side - 2 * pad) / span
    map_w, map_h = (xmax - xmin) * scale + 2 * pad, (ymax - ymin) * scale + 2 * pad
    cell = None
    binned_note = ""
    if len(xy) > MAX_SPOTS:
        n_bins = GRID_SQUARES
        cell = span / n_bins
        gx = np.minimum(((xy[:, 0] - xmin) / cell).astype(np.int64), n_bins - 1)
        gy = np.minimum(((xy[:, 1] - ymin) / cell).astype(np.int64), n_bins - 1)
        sums = np.zeros((n_bins, n_bins))
        np.add.at(sums, (gx, gy), values)
        used = np.zeros((n_bins, n_bins), dtype=bool)
        used[gx, gy] = True
        gx, gy = np.nonzero(used)
        xy = np.column_stack([xmin + (gx + 0.5) * cell, ymin + (gy + 0.5) * cell])
        values = sums[gx, gy]
        binned_note = f"summed per square ({len(gx):,} squares)"
    colour_of = np.log10(1 + values)
    top = float(colour_of.max()) or 1.0
    px = pad + (xy[:, 0] - xmin) * scale
    py = pad + (xy[:, 1] - ymin) * scale
    level = np.minimum((colour_of / top * COLOUR_LEVELS).astype(np.int64), COLOUR_LEVELS - 1)
    marks = []
    for lv in np.unique(level):  # ascending: the brightest drawn last, on top
        sel = np.nonzero(level == lv)[0]
        fill = ramp_color((lv + 0.5) / COLOUR_LEVELS)
        if cell is not None:
            size = _num(cell * scale + 0.3)
            d = "".join(f"M{_num(px[i] - cell * scale / 2)} {_num(py[i] - cell * scale / 2)}h{size}v{size}h-{size}z"
                        for i in sel)
            marks.append(f'<path fill="{fill}" d="{d}"/>')
        else:
            r = _num(radius)  # from the typical distance to the nearest neighbour
            marks.append(f'<g fill="{fill}">' + "".join(f'<circle cx="{_num(px[i])}" cy="{_num(py[i])}" r="{r}"/>'
                                                         for i in sel) + "</g>")
    legend_x = map_w + 16
    stops = "".join(f'<stop offset="{i / 4:g}" stop-color="{ramp_color(i / 4)}"/>' for i in range(5))
    legend = [f'<defs><linearGradient id="ramp" x1="0" y1="1" x2="0" y2="0">{stops}</linearGradient></defs>',
              f'<rect x="{legend_x}" y="{pad}" width="14" height="200" fill="url(#ramp)"/>',
              f'<text x="{legend_x + 20}" y="{pad + 10}">{_label(round(10 ** top - 1))}</text>',
              f'<text x="{legend_x + 20}" y="{pad + 200}">0</text>',
              f'<text x="{legend_x}" y="{pad + 222}" class="title">{escape(value_title)}</text>',
              f'<text x="{legend_x}" y="{pad + 238}">colour: log scale</text>']
    if binned_note:
        legend.append(f'<text x="{legend_x}" y="{pad + 254}">{escape(binned_note)}</text>')
    frame = f'<rect x="0.5" y="0.5" width="{_num(map_w - 1)}" height="{_num(map_h - 1)}" fill="#fbfbfd" stroke="#9aa3b0"/>'
    return _svg([frame, *marks, *legend], label, int(map_w) + 170, int(max(map_h, 250)))


def _spacing(xy: np.ndarray) -> float:
    """Median distance from a spot to its nearest neighbour (on a sample of spots)."""
    from scipy.spatial import cKDTree

    unique = np.unique(xy, axis=0)
    if len(unique) < 2:
        return 1.0
    sample = unique[:: max(len(unique) // 500, 1)]
    dist, _ = cKDTree(unique).query(sample, k=2)
    return float(np.median(dist[:, 1]))
