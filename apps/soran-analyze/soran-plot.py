#!/usr/bin/python3
"""Pictures of a soran-analyze run, drawn with matplotlib.

    soran-plot.py DIR RESULTS.jsonl

RESULTS.jsonl holds soran-analyze's JSON lines (one per image). For every analysed image
DIR/NNNN-<name>.png (1200 x 900 pixels) shows the image with the ROI and the slice
boundaries drawn on it, the current and both power profiles against time, and the
energy centroid and spread per slice of the image and of the reference it was compared
with. DIR/run.png (1200 x 900) shows the run: both pulse energies, the durations and the
methods' agreement per frame, and the mean power profile of the lasing frames.

Run by soran-analyze --plot with Debian's /usr/bin/python3 (python3-matplotlib).
Exit status 0 when every picture was written, 1 otherwise.
"""
import json
import math
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from PIL import Image  # noqa: E402

WIDTH_IN, HEIGHT_IN, DPI = 12, 9, 100  # 1200 x 900 pixels


def values(record, key):
    """A per-slice array as floats, null as NaN."""
    return np.array([math.nan if v is None else float(v) for v in record.get(key) or []], dtype=float)


def number(record, key):
    v = record.get(key)
    return math.nan if v is None else float(v)


def frame_picture(record, path):
    fig = plt.figure(figsize=(WIDTH_IN, HEIGHT_IN), dpi=DPI)
    grid = fig.add_gridspec(2, 2, height_ratios=[1.1, 1])
    energy_unit = record.get("energy_unit", "rows")
    power_unit = "GW" if energy_unit == "MeV" else "rows kA"
    title = "%s  ROI: %s  lasing: %s" % (
        os.path.basename(record["file"]),
        record.get("roi_status_name", ""),
        record.get("lasing_status_name", ""),
    )
    fig.suptitle(title)

    # The image with the ROI and the slice boundaries.
    ax = fig.add_subplot(grid[0, :])
    try:
        pixels = np.asarray(Image.open(record["file"]), dtype=float)
        ax.imshow(pixels, cmap="viridis", origin="upper", aspect="auto", interpolation="nearest")
    except (OSError, ValueError) as error:
        ax.text(0.5, 0.5, "image not readable: %s" % error, transform=ax.transAxes, ha="center")
    roi = record.get("roi") or {}
    (x0, y0), (x1, y1) = roi.get("top_left", [0, 0]), roi.get("bottom_right", [0, 0])
    if roi.get("width", 0) > 0 and roi.get("height", 0) > 0:
        ax.add_patch(plt.Rectangle((x0 - 0.5, y0 - 0.5), x1 - x0 + 1, y1 - y0 + 1, fill=False, color="red", lw=1.5))
        x = x0
        for size in record.get("slice_size") or []:
            if size <= 0:
                continue
            x += size
            if x <= x1:
                ax.plot([x - 0.5, x - 0.5], [y0 - 0.5, y1 + 0.5], color="white", lw=0.6)
    ax.set_xlabel("column (time)")
    ax.set_ylabel("row (energy)")

    # Current and both power profiles against time.
    ax = fig.add_subplot(grid[1, 0])
    t = values(record, "slice_time_fs")
    current = values(record, "current_kA")
    if len(t):
        ax.plot(t, current, "k.-", label="current")
        ax.set_xlabel("time (fs)")
        ax.set_ylabel("current (kA)")
        if record.get("lasing_status") == 0:
            power = ax.twinx()
            power.plot(t, values(record, "loss_power"), "r.-", label="energy loss")
            power.plot(t, values(record, "spread_power"), "b.-", label="energy spread")
            power.set_ylabel("power (%s)" % power_unit)
            power.legend(loc="upper right", fontsize="small")
        ax.legend(loc="upper left", fontsize="small")
    ax.set_title("current and power")

    # Centroid and spread per slice, image and reference.
    ax = fig.add_subplot(grid[1, 1])
    if len(t):
        ax.errorbar(t, values(record, "centroid"), yerr=values(record, "spread"), fmt="k.", capsize=2,
                    label="this image")
        if record.get("lasing_status") == 0:
            ax.errorbar(t, values(record, "ref_centroid"), yerr=values(record, "ref_spread"), fmt="g.", capsize=2,
                        alpha=0.7, label="reference")
        ax.set_xlabel("time (fs)")
        ax.set_ylabel("centroid +- spread (%s)" % energy_unit)
        ax.legend(loc="best", fontsize="small")
    ax.set_title("energy centroid and spread per slice")
    fig.subplots_adjust(left=0.07, right=0.93, top=0.93, bottom=0.07, hspace=0.3, wspace=0.3)
    fig.savefig(path, dpi=DPI)
    plt.close(fig)


def run_picture(records, path):
    frames = [r for r in records if not r.get("reference") and "error" not in r]
    lasing = [r for r in frames if r.get("lasing_status") == 0]
    fig = plt.figure(figsize=(WIDTH_IN, HEIGHT_IN), dpi=DPI)
    unit = lasing[0].get("energy_unit", "rows") if lasing else "rows"
    pulse_unit = "uJ" if unit == "MeV" else "rows pC"
    fig.suptitle("%d images, %d frames, %d with power profiles" % (len(records), len(frames), len(lasing)))
    index = np.arange(len(frames))

    def series(key):
        return np.array([number(r, key) if r.get("lasing_status") == 0 else math.nan for r in frames])

    ax = fig.add_subplot(2, 2, 1)
    ax.plot(index, series("loss_pulse_energy"), "r.", label="energy loss")
    ax.plot(index, series("spread_pulse_energy"), "b.", label="energy spread")
    ax.set_xlabel("frame")
    ax.set_ylabel("pulse energy (%s)" % pulse_unit)
    ax.legend(fontsize="small")
    ax = fig.add_subplot(2, 2, 2)
    ax.plot(index, series("fwhm_fs"), "k.", label="FWHM")
    ax.plot(index, series("rms_duration_fs"), "m.", label="RMS")
    ax.set_xlabel("frame")
    ax.set_ylabel("duration (fs)")
    ax.legend(fontsize="small")
    ax = fig.add_subplot(2, 2, 3)
    ax.plot(index, series("correlation"), "k.", label="correlation")
    ax.plot(index, series("energy_ratio"), "g.", label="energy ratio")
    ax.set_xlabel("frame")
    ax.set_ylabel("agreement of the methods")
    ax.legend(fontsize="small")
    ax = fig.add_subplot(2, 2, 4)
    for r in lasing:
        ax.plot(values(r, "slice_time_fs") - number(r, "time_shift_fs"), values(r, "loss_power"), color="r",
                alpha=0.2, lw=0.8)
    ax.set_xlabel("time (fs, aligned to the reference)")
    ax.set_ylabel("energy-loss power (%s)" % ("GW" if unit == "MeV" else "rows kA"))
    fig.subplots_adjust(left=0.08, right=0.97, top=0.93, bottom=0.07, hspace=0.3, wspace=0.3)
    fig.savefig(path, dpi=DPI)
    plt.close(fig)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: soran-plot.py DIR RESULTS.jsonl\n")
        return 2
    folder, results = argv[1], argv[2]
    records = []
    with open(results, encoding="utf-8") as lines:
        for line in lines:
            if line.strip():
                records.append(json.loads(line))
    written = 0
    for k, record in enumerate(records):
        if "error" in record:
            continue
        name = os.path.splitext(os.path.basename(record["file"]))[0]
        frame_picture(record, os.path.join(folder, "%04d-%s.png" % (k + 1, name)))
        written += 1
    run_picture(records, os.path.join(folder, "run.png"))
    sys.stderr.write("soran-plot: %d image pictures and run.png in %s\n" % (written, folder))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
