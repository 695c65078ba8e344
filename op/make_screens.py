#!/usr/bin/env python3
"""Writes the SORAN plugin's operator screens from the layout below:

    op/bob/NDPluginSORAN*.bob   Phoebus displays
    op/adl/NDPluginSORAN*.adl   MEDM displays (the same widgets; images as their sizes)

Run it from anywhere after changing the layout or adding a parameter's widgets:

    python3 op/make_screens.py

or with --out DIR to write DIR/bob and DIR/adl instead of op/bob and op/adl (the test
that the committed screens are those the layout makes compares the two).

It reads db/NDSORAN.template to choose each record's widget (a menu for a bo or mbbo, a
text entry for a number or a file name, a text update for a readback) and stops with an
error naming a record the template does not have. Macros of every screen: P and R, as
the template's; the plugin-base part is ADCore's NDPluginBase screen, found on the
display path.
"""
import os
import re
import sys
from xml.sax.saxutils import escape

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
# Where the screens are written: op/ itself, or the folder --out names.
OUT = HERE

# ---------------------------------------------------------------------------- layout
# A screen is a title and columns; a column is a list of boxes (title, rows) or
# ("embed", file, width, height) or ("buttons", [(label, screen)]). Rows:
#   ("set", label, record)          a setting: its control and its readback record_RBV
#   ("cmd", label, record)          a one-shot command: a button writing 1, its readback
#   ("file", label, record)         a file name to write, its readback below
#   ("show", label, record)         a value (a status shows its text)
#   ("text", label, record)         a long text (a CHAR waveform), on the line below
#   ("pair", label, rec1, rec2)     two values on one line
#   ("plot", title, traces, xlabel, ylabel, height)
#                                   traces: (y record, x record or None, legend)
#   ("image", title, record, width, height, size)
#                                   width, height: records of the image's size or numbers;
#                                   size: the widget's height in pixels
SCREENS = {
    "NDPluginSORAN": {
        "title": "SORAN plugin: $(P)$(R)",
        "columns": [
            [
                ("embed", "NDPluginBase", 380, 555),
                ("Timing (us) and frames", [
                    ("pair", "Processing min / avg", "MinTime_RBV", "AvgTime_RBV"),
                    ("show", "Processing max", "MaxTime_RBV"),
                    ("set", "Processing times", "ResetTime"),
                    ("pair", "Frame gap min / avg", "MinCbTime_RBV", "AvgCbTime_RBV"),
                    ("show", "Frame gap max", "MaxCbTime_RBV"),
                    ("show", "Frame rate (Hz)", "RateCbTime_RBV"),
                    ("set", "Frame gaps", "ResetCbTime"),
                    ("show", "Pulse id", "PulseId_RBV"),
                    ("show", "Frames finished", "FrameCounter_RBV"),
                    ("show", "Settings generation", "SettingsGeneration_RBV"),
                    ("show", "Failed analyses", "ProcessFailCount_RBV"),
                    ("set", "Images every (s)", "ImagePeriod"),
                ]),
                ("Test image", [
                    ("set", "Analyse", "EnableTestFile"),
                    ("file", "Test file", "TestFileName"),
                ]),
            ],
            [
                ("Analysis settings", [
                    ("set", "Analyse frames", "EnableAutoROI"),
                    ("set", "Waveforms", "EnableWaveforms"),
                    ("set", "Slices", "ROIArraySlices"),
                    ("set", "Slice shown", "ROIVerticalSlice"),
                    ("set", "Strength", "StrengthParam"),
                    ("set", "Charge from", "UseCharge"),
                    ("set", "Charge (pC)", "Charge"),
                    ("set", "Column scan (px)", "ROIScanX"),
                    ("set", "Row scan (px)", "ROIScanY"),
                    ("set", "Threshold (%)", "ROIThreshold"),
                    ("set", "Seed average (px)", "ROIMaxWindow"),
                    ("set", "Least S/N at seed", "ROIMinSNR"),
                    ("set", "Margin x (px)", "ROIExtraX"),
                    ("set", "Margin y (px)", "ROIExtraY"),
                    ("set", "Growth width (px)", "ROIMaxWidth"),
                    ("set", "Growth height (px)", "ROIMaxHeight"),
                ]),
                ("Background", [
                    ("cmd", "Take background", "SaveBackground"),
                    ("pair", "Size (px)", "BGArraySize0_RBV", "BGArraySize1_RBV"),
                    ("file", "Read file", "BackgroundLoadFileName"),
                    ("file", "Write file", "BackgroundSaveFileName"),
                    ("text", "Stored", "BackgroundSource_RBV"),
                ]),
                ("Reference (lasing off)", [
                    ("set", "Frames a capture", "ReferenceCount"),
                    ("cmd", "Take reference", "SaveReference"),
                    ("show", "Frames taken", "RefCaptureProgress_RBV"),
                    ("cmd", "Analyse reference", "ProcessReference"),
                    ("show", "Reference analysis", "ReferenceValid_RBV"),
                    ("file", "Read file", "ReferenceLoadFileName"),
                    ("file", "Write file", "ReferenceSaveFileName"),
                    ("text", "Held", "ReferenceSource_RBV"),
                ]),
            ],
            [
                ("Status", [
                    ("show", "ROI", "ROIArrayStatus_RBV"),
                    ("show", "Energy profile", "EnergyProfileStatus_RBV"),
                    ("show", "Energy inputs", "EnergyInputStatus_RBV"),
                    ("show", "Lasing", "LasingStatus_RBV"),
                    ("show", "Reference ROI", "RefROIStatus_RBV"),
                    ("show", "Saturation", "Saturated_RBV"),
                    ("show", "Saturated pixels", "SaturatedPixels_RBV"),
                    ("set", "Saturation level", "SaturationLevel"),
                    ("show", "Last file", "FileStatus_RBV"),
                    ("text", "What it did", "FileStatusMessage_RBV"),
                    ("plot", "Frame analyses per ROI status (0 OK ... 7 background)",
                     [("ROIStatusCounter", None, "frames")], "ROI status code", "analyses", 150),
                ]),
                ("ROI", [
                    ("pair", "Top left x, y", "ROITopLeftX_RBV", "ROITopLeftY_RBV"),
                    ("pair", "Bottom right x, y", "ROIBottomRightX_RBV", "ROIBottomRightY_RBV"),
                    ("pair", "Size (px)", "ROIArraySize0_RBV", "ROIArraySize1_RBV"),
                    ("pair", "S/N at seed, noise", "ROISNR_RBV", "ROINoise_RBV"),
                ]),
                ("Energy and beam data", [
                    ("show", "Bunch energy", "BunchEnergy_RBV"),
                    ("show", "Charge of beam data (pC)", "PDXCharge_RBV"),
                    ("show", "Its packet", "PdxChargeMatch_RBV"),
                    ("show", "Gas detector (mJ)", "PDXGDET_RBV"),
                    ("show", "Its packet", "PdxGDETMatch_RBV"),
                ]),
                ("buttons", [("Reference...", "NDPluginSORANReference"), ("Lasing...", "NDPluginSORANLasing"),
                             ("Beam data...", "NDPluginSORANBeamData")]),
            ],
            [
                ("Per slice", [
                    ("plot", "Energy profile: energy lost per slice", [("ROIEnergyProfile", None, "energy lost")],
                     "slice", "energy (a.u.)", 150),
                    ("plot", "Energy centre and RMS per slice",
                     [("ROIEnergyCenter", None, "centre"), ("RefROIEnergyCenter", None, "reference centre"),
                      ("ROIEnergyRMS", None, "RMS")], "slice", "energy (a.u.)", 160),
                    ("plot", "Selected slice: vertical profile",
                     [("ROIVerticalProfile", None, "intensity")], "row in the ROI", "counts", 125),
                    ("plot", "Selected slice: row energies",
                     [("ROIVerticalEnergyProfile", None, "energy")], "row in the ROI", "energy (a.u.)", 125),
                ]),
                ("Images", [
                    ("image", "ROI image (background subtracted)", "ROIArrayData", "ROIArraySize0_RBV",
                     "ROIArraySize1_RBV", 180),
                    ("image", "Full ROI image (1024 x 1024)", "ROIArrayDataFull", 1024, 1024, 180),
                ]),
            ],
        ],
    },
    "NDPluginSORANReference": {
        "title": "SORAN plugin: background and reference, $(P)$(R)",
        "columns": [
            [
                ("Reference analysis", [
                    ("show", "ROI status", "RefROIStatus_RBV"),
                    ("show", "Reference analysis", "ReferenceValid_RBV"),
                    ("pair", "ROI size (px)", "RefROIArraySize0_RBV", "RefROIArraySize1_RBV"),
                    ("pair", "Image size (px)", "RefArraySize0_RBV", "RefArraySize1_RBV"),
                    ("set", "Compare with", "ReferenceStrategy"),
                    ("set", "Frames a capture", "ReferenceCount"),
                    ("show", "Frames taken", "RefCaptureProgress_RBV"),
                    ("pair", "Analysed, refused", "RefAnalysed_RBV", "RefRefused_RBV"),
                    ("show", "Arrival jitter (fs)", "RefArrivalJitter_RBV"),
                    ("pair", "Best match: age, distance", "RefChoiceAge_RBV", "RefChoiceDistance_RBV"),
                    ("file", "Write set", "ReferenceSetSaveFileName"),
                    ("plot", "Reference analyses per ROI status", [("RefROIStatusCounter", None, "analyses")],
                     "ROI status code", "analyses", 150),
                ]),
                ("Reference per slice", [
                    ("plot", "Energy and energy centre", [("RefROIEnergy", None, "energy"),
                                                           ("RefROIEnergyCenter", None, "centre"),
                                                           ("RefROIEnergyRMS", None, "RMS")],
                     "slice", "energy (a.u.)", 170),
                    ("plot", "Intensity per slice", [("RefROIProfile", None, "intensity")], "slice", "counts", 150),
                    ("plot", "Selected slice", [("RefROIVerticalProfile", None, "intensity"),
                                                ("RefROIVerticalEnergyProfile", None, "energy")],
                     "row in the ROI", "counts, energy", 150),
                ]),
            ],
            [
                ("Reference moments", [
                    ("plot", "Centroid and spread per slice, calibrated",
                     [("RefROISliceCentroid", "RefROISliceTime", "centroid"),
                      ("RefROISliceSpread", "RefROISliceTime", "spread"),
                      ("RefCentroidJitter", "RefROISliceTime", "jitter")], "time (fs)", "MeV", 170),
                    ("plot", "Centroid and spread per slice, uncalibrated",
                     [("RefROISliceCentroidRows", "RefROISliceTime", "centroid"),
                      ("RefROISliceSpreadRows", "RefROISliceTime", "spread"),
                      ("RefCentroidJitterRows", "RefROISliceTime", "jitter")], "time (fs)", "rows", 170),
                ]),
                ("Images", [
                    ("image", "Background", "BGArrayData", "BGArraySize0_RBV", "BGArraySize1_RBV", 240),
                    ("image", "Reference", "RefArrayData", "RefArraySize0_RBV", "RefArraySize1_RBV", 240),
                    ("image", "Reference ROI", "RefROIArrayData", "RefROIArraySize0_RBV", "RefROIArraySize1_RBV",
                     200),
                ]),
            ],
        ],
    },
    "NDPluginSORANLasing": {
        "title": "SORAN plugin: lasing analysis, $(P)$(R)",
        "columns": [
            [
                ("Energy calibration and methods", [
                    ("set", "Energy per row (MeV)", "EnergyPerRow"),
                    ("set", "Beam energy (MeV)", "BeamEnergy"),
                    ("set", "At row", "EnergyReferenceRow"),
                    ("set", "Energy grows with row", "EnergyDirection"),
                    ("set", "Spread constant", "SpreadMatch"),
                    ("set", "Constant A", "SpreadConstant"),
                ]),
                ("Results", [
                    ("show", "Lasing", "LasingStatus_RBV"),
                    ("show", "Energies in", "EnergyCalibrated_RBV"),
                    ("pair", "Pulse energy, loss (uJ, rows pC)", "PulseEnergyLoss_RBV", "PulseEnergyLossRows_RBV"),
                    ("pair", "Pulse energy, spread (uJ, rows pC)", "PulseEnergySpread_RBV",
                     "PulseEnergySpreadRows_RBV"),
                    ("pair", "Pulse FWHM, RMS (fs)", "PulseFWHM_RBV", "PulseRMS_RBV"),
                    ("show", "Time shift (fs)", "TimeShift_RBV"),
                    ("pair", "Constant used (MeV, rows)", "SpreadConstantUsed_RBV", "SpreadConstantUsedRows_RBV"),
                    ("pair", "Energy ratio, correlation", "EnergyRatio_RBV", "PowerCorrelation_RBV"),
                ]),
                ("Per slice", [
                    ("plot", "Energy per slice and centre difference", [("ROIEnergy", None, "energy"),
                                                                        ("ROIEnergyCenterDiff", None,
                                                                         "reference minus frame")],
                     "slice", "energy (a.u.)", 170),
                    ("plot", "Intensity per slice", [("ROIProfile", None, "intensity")], "slice", "counts", 150),
                ]),
            ],
            [
                ("Against the reference", [
                    ("plot", "Power, calibrated", [("PowerLoss", "SliceTime", "energy loss"),
                                                   ("PowerSpread", "SliceTime", "energy spread")],
                     "time (fs)", "GW", 160),
                    ("plot", "Power, uncalibrated", [("PowerLossRows", "SliceTime", "energy loss"),
                                                     ("PowerSpreadRows", "SliceTime", "energy spread")],
                     "time (fs)", "rows x kA", 160),
                    ("plot", "Energy centroid, calibrated", [("SliceCentroid", "SliceTime", "frame"),
                                                             ("RefCentroid", "SliceTime", "reference"),
                                                             ("EnergyLoss", "SliceTime", "loss")],
                     "time (fs)", "MeV", 150),
                    ("plot", "Energy centroid, uncalibrated", [("SliceCentroidRows", "SliceTime", "frame"),
                                                               ("RefCentroidRows", "SliceTime", "reference"),
                                                               ("EnergyLossRows", "SliceTime", "loss")],
                     "time (fs)", "rows", 150),
                    ("plot", "Energy spread", [("SliceSpread", "SliceTime", "frame, MeV"),
                                               ("RefSpread", "SliceTime", "reference, MeV"),
                                               ("SliceSpreadRows", "SliceTime", "frame, rows"),
                                               ("RefSpreadRows", "SliceTime", "reference, rows")],
                     "time (fs)", "MeV or rows", 150),
                    ("plot", "Current", [("SliceCurrent", "SliceTime", "frame"),
                                         ("RefCurrent", "SliceTime", "reference")], "time (fs)", "kA", 160),
                ]),
            ],
        ],
    },
    "NDPluginSORANBeamData": {
        "title": "SORAN plugin: beam data, $(P)$(R)",
        "columns": [
            [
                ("Beam data of the frame's pulse", [
                    ("set", "Charge from", "UseCharge"),
                    ("show", "Charge (pC)", "PDXCharge_RBV"),
                    ("show", "Its packet", "PdxChargeMatch_RBV"),
                    ("show", "Pulses behind newest", "PdxChargePulsesBehind_RBV"),
                    ("show", "Gas detector (mJ)", "PDXGDET_RBV"),
                    ("show", "Its packet", "PdxGDETMatch_RBV"),
                    ("set", "Oldest packet taken (s)", "PdxMaxAge"),
                    ("show", "Damaged packets", "PdxDamaged_RBV"),
                    ("show", "Packets not finite", "PdxNotFinite_RBV"),
                    ("show", "Packets beyond bound", "PdxBeyondBound_RBV"),
                    ("plot", "Datagrams refused (0 short, 1 long, 2 empty, 3 header)",
                     [("PdxRefused", None, "datagrams")], "kind", "datagrams", 120),
                    ("pair", "Console lines dropped, held", "LogLinesDropped_RBV", "LogLinesSuppressed_RBV"),
                    ("show", "Pulse id of the frame", "PulseId_RBV"),
                    ("plot", "E-beam lookups per match (0 own ... 3 none)", [("PdxMatchCounter", None, "lookups")],
                     "match code", "frames", 150),
                ]),
            ],
        ],
    },
}

# ---------------------------------------------------------------------------- template
def read_template():
    path = os.path.join(TOP, "db", "NDSORAN.template")
    text = open(path).read()
    records = {}
    for m in re.finditer(r'record\((\w+),\s*"\$\(P\)\$\(R\)([^"]+)"\)\s*\{(.*?)\n\}', text, re.S):
        fields = dict(re.findall(r'field\((\w+),\s*"([^"]*)"\)', m.group(3)))
        records[m.group(2)] = (m.group(1), fields)
    return records


RECORDS = read_template()
# ADCore's records of the plugin base the screens may name.
BASE = {"EnableCallbacks", "EnableCallbacks_RBV", "ArrayCounter_RBV", "ExecutionTime_RBV"}


def record(name):
    if name not in RECORDS and name not in BASE:
        sys.exit("make_screens: %s is not a record of db/NDSORAN.template" % name)
    return RECORDS.get(name, ("", {}))


def pv(name):
    record(name)
    return "$(P)$(R)" + name


# ---------------------------------------------------------------------------- geometry
ROW = 24
LABEL_W = 170
FIELD_W = 100
BOX_W = 400
PLOT_W = 480
GAP = 5
TITLE_H = 26


class Widget:
    """One widget, drawn by both writers: kind, geometry and what it shows."""

    def __init__(self, kind, x, y, w, h, **kw):
        self.kind, self.x, self.y, self.w, self.h = kind, x, y, w, h
        self.__dict__.update(kw)


def row_widgets(row, x, y, w):
    """The widgets of one row of a box at (x, y), width w; returns them and the height."""
    kind = row[0]
    out = []
    label_w = LABEL_W
    fx = x + label_w + 10
    if kind in ("set", "cmd", "file", "show", "pair", "text"):
        out.append(Widget("label", x + 5, y, label_w, 20, text=row[1]))
    if kind == "set":
        rtype = record(row[2])[0]
        if rtype in ("bo", "mbbo"):
            out.append(Widget("menu", fx, y, FIELD_W, 20, pv=pv(row[2])))
        else:
            out.append(Widget("entry", fx, y, FIELD_W, 20, pv=pv(row[2])))
        out.append(Widget("update", fx + FIELD_W + 5, y, FIELD_W, 20, pv=pv(row[2] + "_RBV")))
        return out, ROW
    if kind == "cmd":
        out.append(Widget("button", fx, y, FIELD_W, 20, pv=pv(row[2]), text="Start", value="1"))
        out.append(Widget("update", fx + FIELD_W + 5, y, FIELD_W, 20, pv=pv(row[2] + "_RBV")))
        return out, ROW
    if kind == "file":
        fw = w - label_w - 20
        out.append(Widget("entry", fx, y, fw, 20, pv=pv(row[2]), string=True))
        out.append(Widget("update", fx, y + ROW, fw, 20, pv=pv(row[2] + "_RBV"), string=True))
        return out, 2 * ROW
    if kind == "text":
        out.append(Widget("update", x + 5, y + ROW, w - 10, 20, pv=pv(row[2]), string=True))
        return out, 2 * ROW
    if kind == "show":
        out.append(Widget("update", fx, y, 2 * FIELD_W + 5, 20, pv=pv(row[2])))
        return out, ROW
    if kind == "pair":
        out.append(Widget("update", fx, y, FIELD_W, 20, pv=pv(row[2])))
        out.append(Widget("update", fx + FIELD_W + 5, y, FIELD_W, 20, pv=pv(row[3])))
        return out, ROW
    if kind == "plot":
        _, title, traces, xlabel, ylabel, height = row
        tr = [(pv(t[0]), pv(t[1]) if t[1] else "", t[2]) for t in traces]
        out.append(Widget("plot", x + 5, y, w - 10, height, title=title, traces=tr, xlabel=xlabel, ylabel=ylabel))
        return out, height + GAP
    if kind == "image":
        _, title, data, width, height, size = row
        out.append(Widget("label", x + 5, y, w - 10, 20, text=title))
        dims = []
        for d in (width, height):
            dims.append(pv(d) if isinstance(d, str) else d)
        out.append(Widget("image", x + 5, y + ROW, w - 10, size, pv=pv(data), width_pv=dims[0], height_pv=dims[1]))
        return out, size + ROW + GAP
    sys.exit("make_screens: unknown row kind %s" % kind)


def layout(screen):
    """Every widget of a screen and its size."""
    widgets = []
    title_bar = Widget("title", 0, 5, 0, TITLE_H, text=screen["title"])
    widgets.append(title_bar)
    x = GAP
    height = 0
    for column in screen["columns"]:
        y = TITLE_H + 15
        col_w = BOX_W
        for item in column:
            if item[0] == "embed":
                _, name, w, h = item
                widgets.append(Widget("embed", x, y, w, h, file=name))
                col_w = max(col_w, w)
                y += h + GAP
                continue
            if item[0] == "buttons":
                bw = (BOX_W - 4 * GAP) // 3
                for i, (text, target) in enumerate(item[1]):
                    widgets.append(Widget("open", x + i * (bw + GAP), y, bw, 24, text=text, file=target))
                y += 24 + 2 * GAP
                continue
            title, rows = item
            w = PLOT_W if any(r[0] in ("plot", "image") for r in rows) else BOX_W
            col_w = max(col_w, w)
            top = y
            y += TITLE_H + 4
            inner = []
            for row in rows:
                ws, h = row_widgets(row, x, y, w)
                inner.extend(ws)
                y += h
            widgets.append(Widget("box", x, top, w, y - top + 4, text=title))
            widgets.extend(inner)
            y += 4 + GAP
        height = max(height, y)
        x += col_w + GAP
    title_bar.w = x
    return widgets, x, height + GAP


# ---------------------------------------------------------------------------- Phoebus
COLOURS = {
    "screen": (187, 187, 187), "title": (218, 218, 218), "blue": (10, 0, 184), "entry": (115, 223, 255),
    "update": (187, 187, 187), "button": (115, 223, 255), "text": (0, 0, 0), "box": (0, 0, 0),
    "plot": (255, 255, 255),
}
TRACE_COLOURS = [(0, 0, 0), (253, 0, 0), (0, 127, 0), (42, 99, 228)]


def colour(tag, rgb, indent):
    return "%s<%s>\n%s  <color red=\"%d\" green=\"%d\" blue=\"%d\"/>\n%s</%s>\n" % (
        indent, tag, indent, rgb[0], rgb[1], rgb[2], indent, tag)


def geometry(w, indent="    "):
    return "%s<x>%d</x>\n%s<y>%d</y>\n%s<width>%d</width>\n%s<height>%d</height>\n" % (
        indent, w.x, indent, w.y, indent, w.w, indent, w.h)


def bob_widget(w, n):
    i = "    "
    head = '  <widget type="%s" version="2.0.0">\n' + i + "<name>%s</name>\n"
    if w.kind == "title":
        return (head % ("label", "title")) + i + "<text>%s</text>\n" % escape(w.text) + geometry(w) + \
            colour("foreground_color", COLOURS["blue"], i) + colour("background_color", COLOURS["title"], i) + \
            i + "<transparent>false</transparent>\n" + i + "<horizontal_alignment>1</horizontal_alignment>\n" + \
            i + '<font>\n' + i + '  <font family="Liberation Sans" style="REGULAR" size="16.0"/>\n' + i + \
            "</font>\n  </widget>\n"
    if w.kind == "box":
        # An outline, and the title on a light band at its top, as ADCore's screens have them.
        band = Widget("", w.x + 1, w.y + 1, w.w - 2, TITLE_H - 4)
        return ('  <widget type="rectangle" version="2.0.0">\n' + i + "<name>box %d</name>\n" % n + geometry(w) +
                i + "<line_width>1</line_width>\n" + colour("line_color", COLOURS["box"], i) +
                colour("background_color", COLOURS["screen"], i) + i + "<transparent>true</transparent>\n" +
                "  </widget>\n" + (head % ("label", "box title %d" % n)) + i + "<text>%s</text>\n" % escape(w.text) +
                geometry(band) + colour("foreground_color", COLOURS["blue"], i) +
                colour("background_color", COLOURS["title"], i) + i + "<transparent>false</transparent>\n" +
                i + "<horizontal_alignment>1</horizontal_alignment>\n  </widget>\n")
    if w.kind == "label":
        return (head % ("label", "label %d" % n)) + i + "<text>%s</text>\n" % escape(w.text) + geometry(w) + \
            i + "<horizontal_alignment>0</horizontal_alignment>\n  </widget>\n"
    if w.kind == "update":
        return (head % ("textupdate", "update %d" % n)) + i + "<pv_name>%s</pv_name>\n" % escape(w.pv) + \
            geometry(w) + colour("foreground_color", COLOURS["blue"], i) + \
            colour("background_color", COLOURS["update"], i) + \
            (i + "<format>6</format>\n" if getattr(w, "string", False) else "") + \
            i + "<show_units>true</show_units>\n" + i + "<border_alarm_sensitive>true</border_alarm_sensitive>\n" + \
            "  </widget>\n"
    if w.kind == "entry":
        return ('  <widget type="textentry" version="3.0.0">\n' + i + "<name>entry %d</name>\n" % n) + \
            i + "<pv_name>%s</pv_name>\n" % escape(w.pv) + geometry(w) + \
            colour("background_color", COLOURS["entry"], i) + \
            (i + "<format>6</format>\n" if getattr(w, "string", False) else "") + \
            i + "<show_units>false</show_units>\n  </widget>\n"
    if w.kind == "menu":
        return (head % ("combo", "menu %d" % n)) + i + "<pv_name>%s</pv_name>\n" % escape(w.pv) + geometry(w) + \
            colour("background_color", COLOURS["entry"], i) + "  </widget>\n"
    if w.kind == "button":
        return ('  <widget type="action_button" version="3.0.0">\n' + i + "<name>button %d</name>\n" % n) + \
            i + "<actions>\n" + i + '  <action type="write_pv">\n' + i + "    <pv_name>%s</pv_name>\n" % escape(w.pv) + \
            i + "    <value>%s</value>\n" % w.value + i + "    <description>%s</description>\n" % escape(w.text) + \
            i + "  </action>\n" + i + "</actions>\n" + i + "<pv_name>%s</pv_name>\n" % escape(w.pv) + \
            i + "<text>%s</text>\n" % escape(w.text) + geometry(w) + \
            colour("background_color", COLOURS["button"], i) + "  </widget>\n"
    if w.kind == "open":
        return ('  <widget type="action_button" version="3.0.0">\n' + i + "<name>open %d</name>\n" % n) + \
            i + "<actions>\n" + i + '  <action type="open_display">\n' + i + "    <file>%s.bob</file>\n" % w.file + \
            i + "    <target>tab</target>\n" + i + "    <description>%s</description>\n" % escape(w.text) + \
            i + "  </action>\n" + i + "</actions>\n" + i + "<text>%s</text>\n" % escape(w.text) + geometry(w) + \
            colour("background_color", COLOURS["title"], i) + "  </widget>\n"
    if w.kind == "embed":
        return (head % ("embedded", "plugin base")) + i + "<file>%s.bob</file>\n" % w.file + \
            i + "<macros>\n" + i + "  <P>$(P)</P>\n" + i + "  <R>$(R)</R>\n" + i + "</macros>\n" + geometry(w) + \
            "  </widget>\n"
    if w.kind == "plot":
        s = '  <widget type="xyplot" version="3.0.0">\n' + i + "<name>plot %d</name>\n" % n + geometry(w) + \
            i + "<title>%s</title>\n" % escape(w.title) + i + "<show_legend>true</show_legend>\n" + \
            i + "<x_axis>\n" + i + "  <title>%s</title>\n" % escape(w.xlabel) + i + "  <autoscale>true</autoscale>\n" + \
            i + "</x_axis>\n" + i + "<y_axes>\n" + i + "  <y_axis>\n" + i + "    <title>%s</title>\n" % escape(w.ylabel) + \
            i + "    <autoscale>true</autoscale>\n" + i + "  </y_axis>\n" + i + "</y_axes>\n" + i + "<traces>\n"
        for k, (y, x, legend) in enumerate(w.traces):
            c = TRACE_COLOURS[k % len(TRACE_COLOURS)]
            s += i + "  <trace>\n" + i + "    <name>%s</name>\n" % escape(legend) + \
                i + "    <x_pv>%s</x_pv>\n" % escape(x) + i + "    <y_pv>%s</y_pv>\n" % escape(y) + \
                i + "    <axis>0</axis>\n" + i + "    <trace_type>1</trace_type>\n" + \
                i + "    <color>\n" + i + '      <color red="%d" green="%d" blue="%d"/>\n' % c + i + "    </color>\n" + \
                i + "  </trace>\n"
        return s + i + "</traces>\n  </widget>\n"
    if w.kind == "image":
        s = (head % ("image", "image %d" % n)) + i + "<pv_name>%s</pv_name>\n" % escape(w.pv) + geometry(w) + \
            i + "<color_bar>\n" + i + "  <visible>false</visible>\n" + i + "</color_bar>\n" + \
            i + "<data_width>%s</data_width>\n" % (w.width_pv if isinstance(w.width_pv, int) else 1024) + \
            i + "<data_height>%s</data_height>\n" % (w.height_pv if isinstance(w.height_pv, int) else 1024) + \
            i + "<unsigned>true</unsigned>\n" + i + "<autoscale>true</autoscale>\n"
        rules = []
        for prop, src in (("data_width", w.width_pv), ("data_height", w.height_pv)):
            if isinstance(src, str):
                rules.append(i + '  <rule name="%s" prop_id="%s" out_exp="true">\n' % (prop, prop) +
                             i + '    <exp bool_exp="true">\n' + i + "      <expression>pv0</expression>\n" +
                             i + "    </exp>\n" + i + "    <pv_name>%s</pv_name>\n" % escape(src) + i + "  </rule>\n")
        if rules:
            s += i + "<rules>\n" + "".join(rules) + i + "</rules>\n"
        return s + "  </widget>\n"
    sys.exit("make_screens: no Phoebus widget for %s" % w.kind)


def write_bob(name, screen):
    widgets, width, height = layout(screen)
    out = ['<?xml version="1.0" encoding="UTF-8"?>\n',
           "<!-- Written by op/make_screens.py from its layout: change that and run it again. -->\n",
           '<display version="2.0.0">\n', "  <name>%s</name>\n" % name,
           "  <width>%d</width>\n  <height>%d</height>\n" % (width, height),
           colour("background_color", COLOURS["screen"], "  ")]
    for n, w in enumerate(widgets):
        out.append(bob_widget(w, n))
    out.append("</display>\n")
    path = os.path.join(OUT, "bob", name + ".bob")
    with open(path, "w") as f:
        f.write("".join(out))
    return path


# ---------------------------------------------------------------------------- MEDM
# A colour map of the screen's own: indices used below.
ADL_COLOURS = ["ffffff", "000000", "bbbbbb", "dadada", "0a00b8", "73dfff", "fd0000", "007f00", "2a63e4"]
C_WHITE, C_BLACK, C_GREY, C_LIGHT, C_BLUE, C_ENTRY, C_RED, C_GREEN, C_TRACE = range(9)


def adl_object(w):
    return "\tobject {\n\t\tx=%d\n\t\ty=%d\n\t\twidth=%d\n\t\theight=%d\n\t}\n" % (w.x, w.y, w.w, w.h)


def adl_quote(text):
    return text.replace('"', "'")


def adl_widget(w):
    if w.kind in ("title", "label"):
        s = ""
        if w.kind == "title":
            s = "rectangle {\n" + adl_object(w) + "\t\"basic attribute\" {\n\t\tclr=%d\n\t}\n}\n" % C_LIGHT
        align = '\talign="horiz. centered"\n' if w.kind == "title" else ""
        return s + "text {\n" + adl_object(w) + "\t\"basic attribute\" {\n\t\tclr=%d\n\t}\n" % (
            C_BLUE if w.kind == "title" else C_BLACK) + "\ttextix=\"%s\"\n" % adl_quote(w.text) + align + "}\n"
    if w.kind == "box":
        return "rectangle {\n" + adl_object(w) + "\t\"basic attribute\" {\n\t\tclr=%d\n\t\tfill=\"outline\"\n\t}\n}\n" % C_BLACK + \
            "text {\n\tobject {\n\t\tx=%d\n\t\ty=%d\n\t\twidth=%d\n\t\theight=20\n\t}\n" % (w.x + 5, w.y + 3, w.w - 10) + \
            "\t\"basic attribute\" {\n\t\tclr=%d\n\t}\n\ttextix=\"%s\"\n\talign=\"horiz. centered\"\n}\n" % (
                C_BLUE, adl_quote(w.text))
    if w.kind == "update":
        return "\"text update\" {\n" + adl_object(w) + "\tmonitor {\n\t\tchan=\"%s\"\n\t\tclr=%d\n\t\tbclr=%d\n\t}\n" % (
            w.pv, C_BLUE, C_GREY) + "\tclrmod=\"alarm\"\n\tlimits {\n\t}\n" + \
            ('\tformat="string"\n' if getattr(w, "string", False) else "") + "}\n"
    if w.kind == "entry":
        return "\"text entry\" {\n" + adl_object(w) + "\tcontrol {\n\t\tchan=\"%s\"\n\t\tclr=%d\n\t\tbclr=%d\n\t}\n" % (
            w.pv, C_BLACK, C_ENTRY) + ('\tformat="string"\n' if getattr(w, "string", False) else "") + "\tlimits {\n\t}\n}\n"
    if w.kind == "menu":
        return "menu {\n" + adl_object(w) + "\tcontrol {\n\t\tchan=\"%s\"\n\t\tclr=%d\n\t\tbclr=%d\n\t}\n}\n" % (
            w.pv, C_BLACK, C_ENTRY)
    if w.kind == "button":
        return "\"message button\" {\n" + adl_object(w) + "\tcontrol {\n\t\tchan=\"%s\"\n\t\tclr=%d\n\t\tbclr=%d\n\t}\n" % (
            w.pv, C_BLACK, C_ENTRY) + "\tlabel=\"%s\"\n\tpress_msg=\"%s\"\n}\n" % (adl_quote(w.text), w.value)
    if w.kind == "open":
        return "\"related display\" {\n" + adl_object(w) + "\tdisplay[0] {\n\t\tlabel=\"%s\"\n\t\tname=\"%s.adl\"\n" % (
            adl_quote(w.text), w.file) + "\t\targs=\"P=$(P),R=$(R)\"\n\t}\n\tclr=%d\n\tbclr=%d\n\tlabel=\"-%s\"\n}\n" % (
                C_BLACK, C_LIGHT, adl_quote(w.text))
    if w.kind == "embed":
        return "composite {\n" + adl_object(w) + "\t\"composite name\"=\"\"\n\t\"composite file\"=\"%s.adl;P=$(P),R=$(R)\"\n}\n" % w.file
    if w.kind == "plot":
        s = "\"cartesian plot\" {\n" + adl_object(w) + "\tplotcom {\n\t\ttitle=\"%s\"\n\t\txlabel=\"%s\"\n\t\tylabel=\"%s\"\n" % (
            adl_quote(w.title), adl_quote(w.xlabel), adl_quote(w.ylabel)) + "\t\tclr=%d\n\t\tbclr=%d\n\t}\n" % (C_BLACK, C_WHITE)
        for k, (y, x, _) in enumerate(w.traces):
            s += "\ttrace[%d] {\n" % k + ("\t\txdata=\"%s\"\n" % x if x else "") + "\t\tydata=\"%s\"\n" % y + \
                "\t\tdata_clr=%d\n\t}\n" % [C_BLACK, C_RED, C_GREEN, C_TRACE][k % 4]
        return s + "}\n"
    if w.kind == "image":
        # MEDM shows no images: the image's size, and the waveform's name for an image viewer.
        s = "text {\n" + adl_object(Widget("", w.x, w.y, w.w, 20)) + "\t\"basic attribute\" {\n\t\tclr=%d\n\t}\n" % C_BLACK + \
            "\ttextix=\"image %s (an image viewer shows it)\"\n}\n" % w.pv
        for k, src in enumerate((w.width_pv, w.height_pv)):
            if isinstance(src, str):
                s += "\"text update\" {\n" + adl_object(Widget("", w.x + k * 105, w.y + ROW, 100, 20)) + \
                    "\tmonitor {\n\t\tchan=\"%s\"\n\t\tclr=%d\n\t\tbclr=%d\n\t}\n\tlimits {\n\t}\n}\n" % (src, C_BLUE, C_GREY)
        return s
    sys.exit("make_screens: no MEDM widget for %s" % w.kind)


def write_adl(name, screen):
    widgets, width, height = layout(screen)
    out = ["\nfile {\n\tname=\"%s.adl\"\n\tversion=030109\n}\n" % name,
           "display {\n\tobject {\n\t\tx=100\n\t\ty=100\n\t\twidth=%d\n\t\theight=%d\n\t}\n" % (width, height) +
           "\tclr=%d\n\tbclr=%d\n\tcmap=\"\"\n\tgridSpacing=5\n\tgridOn=0\n\tsnapToGrid=0\n}\n" % (C_BLACK, C_GREY),
           "\"color map\" {\n\tncolors=%d\n\tcolors {\n" % len(ADL_COLOURS) +
           "".join("\t\t%s,\n" % c for c in ADL_COLOURS) + "\t}\n}\n"]
    for w in widgets:
        out.append(adl_widget(w))
    path = os.path.join(OUT, "adl", name + ".adl")
    with open(path, "w") as f:
        f.write("".join(out))
    return path


def main():
    global OUT
    args = sys.argv[1:]
    if args[:1] == ["--out"] and len(args) == 2:
        OUT = os.path.abspath(args[1])
    elif args:
        sys.exit("usage: make_screens.py [--out DIR]")
    os.makedirs(os.path.join(OUT, "bob"), exist_ok=True)
    os.makedirs(os.path.join(OUT, "adl"), exist_ok=True)
    for name, screen in SCREENS.items():
        print(write_bob(name, screen))
        print(write_adl(name, screen))


if __name__ == "__main__":
    main()
