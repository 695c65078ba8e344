"""The Python module soran against soran-analyze on the same TIFF files: every field of
every image, bit for bit; the settings it takes and refuses against soran-analyze's
--set (both from the settings table); images it cannot analyse. Needs numpy only; run
by ctest with PYTHONPATH naming the module's folder and SORAN_ANALYZE the program."""
import json
import math
import os
import re
import struct
import subprocess
import tempfile
import unittest

import numpy as np

import soran

ANALYZE = os.environ.get("SORAN_ANALYZE", "soran-analyze")
H, W = 200, 240


def camera(seed, beam=True, row=100.0, sigma=6.0, peak=1500.0, spot=None):
    """A 16-bit camera image: offset 100, read noise 5, a streak of `peak` counts over
    columns 50 ... 190 centred on `row` (rows are energy, columns time); `spot` a
    saturated pixel (x, y)."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:H, 0:W].astype(np.float64)
    image = 100.0 + rng.normal(0.0, 5.0, (H, W))
    if beam:
        u = (x - 120.0) / 70.0
        current = np.exp(-0.5 * (u / 0.85) ** 8)
        image += peak * current * np.exp(-0.5 * ((y - row - 4.0 * u) / sigma) ** 2)
    image = np.clip(np.rint(image), 0, 65535).astype(np.uint16)
    if spot is not None:
        image[spot[1], spot[0]] = 65535
    return image


def bits(value):
    """The bits of a number; JSON's null is soran-analyze's NaN."""
    if value is None:
        value = math.nan
    return struct.pack("<d", float(value)) if not math.isnan(value) else b"nan"


def same(testcase, name, expected, got):
    """expected from soran-analyze's JSON, got from the module: equal bit for bit."""
    if isinstance(expected, dict):
        testcase.assertEqual(sorted(expected), sorted(got), name)
        for key in expected:
            same(testcase, name + "." + key, expected[key], got[key])
    elif isinstance(expected, list):
        got = list(got)
        testcase.assertEqual(len(expected), len(got), name)
        for i, (e, g) in enumerate(zip(expected, got)):
            same(testcase, "%s[%d]" % (name, i), e, g)
    elif isinstance(expected, (bool, str)):
        testcase.assertEqual(expected, got, name)
    else:
        testcase.assertEqual(bits(expected), bits(got), "%s: %r != %r" % (name, expected, got))


class Files:
    """The TIFF files of one run in a folder of their own."""

    def __init__(self):
        self._dir = tempfile.TemporaryDirectory()
        self.dir = self._dir.name
        self.background = self.path("background.tiff")
        soran.write_tiff(self.background, camera(1, beam=False))
        self.reference = self.path("reference.tiff")
        soran.write_tiff(self.reference, camera(2))
        # Lasing (energy lost, wider), no beam, a saturated pixel, a frame of another size.
        frames = [camera(3, row=104.0, sigma=7.5), camera(4, beam=False), camera(5, spot=(120, 100)),
                  camera(6)[:, :200].copy(), camera(7, row=99.0)]
        self.frames = []
        for k, f in enumerate(frames):
            self.frames.append(self.path("frame%d.tiff" % k))
            soran.write_tiff(self.frames[-1], f)

    def path(self, name):
        return os.path.join(self.dir, name)

    def close(self):
        self._dir.cleanup()


def analyze(*args):
    run = subprocess.run([ANALYZE, "--quiet"] + list(args), capture_output=True, text=True)
    return run


class AgainstSoranAnalyze(unittest.TestCase):
    """The same files through soran-analyze and the module: the same fields, bit for bit."""

    def setUp(self):
        self.files = Files()

    def tearDown(self):
        self.files.close()

    def compare(self, options, keywords, reference=None, images=None):
        """reference: the file soran-analyze reads, images what the module is given."""
        f = self.files
        if reference is None:
            reference, images = f.reference, soran.read_tiff(f.reference)
        run = analyze("--background", f.background, "--reference", reference, *options, *f.frames)
        self.assertEqual(run.returncode, 0, run.stderr)
        lines = [json.loads(line) for line in run.stdout.splitlines() if line.startswith("{")]
        self.assertEqual(len(lines), 1 + len(f.frames))
        analyzer = soran.Analyzer(soran.read_tiff(f.background), **keywords)
        results = [analyzer.reference(images, file=reference)]
        results += [analyzer.analyse(soran.read_tiff(name), file=name) for name in f.frames]
        for expected, result in zip(lines, results):
            with self.subTest(file=os.path.basename(expected["file"])):
                got = result.fields()
                self.assertEqual(sorted(expected), sorted(got), "the same fields")
                for name in expected:
                    same(self, name, expected[name], got[name])
                    self.assertIs(getattr(result, name), got[name])
        return lines

    def test_start_values(self):
        lines = self.compare([], {})
        # The files are what the cases are about: lasing compared, no beam, a saturated
        # pixel, a frame of another size than the background.
        self.assertTrue(lines[0]["ok"])
        self.assertEqual(lines[1]["lasing_status"], 0)
        self.assertEqual(lines[2]["roi_status"], 6)
        self.assertEqual(lines[3]["saturated_pixels"], 1)
        self.assertEqual(lines[4]["roi_status"], 7)

    def test_settings_calibrated(self):
        # Every keyword soran-analyze's --set takes, each away from its start value.
        sets = {"ROI_THRESHOLD": 30, "ROI_EXTRA_X": 3, "ROI_EXTRA_Y": 15, "ENERGY_PER_ROW": -0.25,
                "BEAM_ENERGY": 4000, "ENERGY_REFERENCE_ROW": 100, "SPREAD_MATCH": 0, "SPREAD_CONSTANT": 2.5,
                "SATURATION_LEVEL": 1500, "STRENGTH_PARAM": 2.0, "ROI_MIN_SNR": 5, "ROI_SCAN_X": 7,
                "ROI_SCAN_Y": 9, "ROI_MAX_WINDOW": 2, "ROI_MAX_WIDTH": 1000, "ROI_MAX_HEIGHT": 900,
                "ENERGY_DIRECTION": -1, "REFERENCE_STRATEGY": 1}
        options = ["--slices", "12", "--charge", "250"]
        for name, value in sets.items():
            options += ["--set", "%s=%s" % (name, value)]
        keywords = {name.lower(): value for name, value in sets.items()}
        lines = self.compare(options, dict(keywords, slices=12, charge=250.0))
        self.assertEqual(lines[1]["energy_unit"], "MeV")
        self.assertEqual(len(lines[1]["slice_size"]), 12)


    def test_reference_set(self):
        # Three lasing-off shots (newest first) of other arrival and energy; each strategy.
        path = self.files.path("set.tiff")
        shots = [camera(10, row=101.0), camera(11, row=98.0), camera(12, row=100.0)]
        soran.write_reference_set(path, shots)
        pages = soran.read_reference_set(path)
        self.assertEqual(len(pages), 3)
        for page, shot in zip(pages, shots):
            self.assertTrue(np.array_equal(page, shot))
        for strategy in (0, 1):
            with self.subTest(strategy=strategy):
                lines = self.compare(["--set", "REFERENCE_STRATEGY=%d" % strategy, "--set", "ENERGY_PER_ROW=0.5"],
                                     {"reference_strategy": strategy, "energy_per_row": 0.5}, path, pages)
                self.assertEqual(lines[0]["reference_images"], 3)
                self.assertEqual(lines[0]["references_analysed"], 3)
                # The best match is one stored shot, the average none.
                self.assertEqual(lines[1]["reference_age"] >= 0, strategy == 1)


class Settings(unittest.TestCase):
    def setUp(self):
        self.files = Files()
        self.background = soran.read_tiff(self.files.background)

    def tearDown(self):
        self.files.close()

    def test_keywords_are_the_settings_of_soran_analyze(self):
        run = analyze("--help")
        self.assertEqual(run.returncode, 0)
        settable = set(re.findall(r"^ {27}([A-Z_]+) ", run.stdout, re.M))
        self.assertIn("ROI_THRESHOLD", settable)
        keywords = set(soran.Analyzer(self.background).settings)
        self.assertEqual(keywords, {name.lower() for name in settable} | {"slices", "charge"})
        for name in ("pdx_max_age", "image_period", "roi_vertical_slice", "reference_count"):
            self.assertNotIn(name, keywords)

    def test_start_values_and_what_is_set(self):
        a = soran.Analyzer(self.background, slices=8, roi_threshold=35, energy_per_row=0.5)
        self.assertEqual(a.slices, 8)
        self.assertEqual(a.settings["roi_threshold"], 35)
        self.assertEqual(a.settings["energy_per_row"], 0.5)
        # The table's start values, as soran-analyze's help gives them.
        self.assertEqual(a.settings["roi_extra_y"], 20)
        self.assertEqual(a.settings["strength_param"], 1.0)
        self.assertEqual(a.charge, 1.0)

    def test_refusals_are_the_plugins_texts(self):
        cases = [  # keyword, value, the text (soran-analyze's --set gives the same)
            ("roi_threshold", 101, "ROI_THRESHOLD 101 refused: accepted range is 0 ... 100"),
            ("roi_threshold", -1, "ROI_THRESHOLD -1 refused: accepted range is 0 ... 100"),
            ("roi_scan_x", 2.5, "ROI_SCAN_X 2.5 refused: accepted range is 1 ... 2147483647"),
            ("strength_param", 0, "STRENGTH_PARAM 0 refused: accepted values are finite and not 0"),
            ("energy_per_row", math.inf, "ENERGY_PER_ROW inf refused: accepted values are finite"),
            ("saturation_level", 65536, "SATURATION_LEVEL 65536 refused: accepted range is 1 ... 65535"),
            ("energy_direction", 0, "ENERGY_DIRECTION 0 refused: accepted range is -1 ... 1 without 0"),
        ]
        for keyword, value, text in cases:
            with self.subTest(keyword=keyword, value=value):
                with self.assertRaises(ValueError) as refused:
                    soran.Analyzer(self.background, **{keyword: value})
                self.assertEqual(str(refused.exception), text)
                run = analyze("--background", self.files.background, "--set",
                              "%s=%s" % (keyword.upper(), value), self.files.frames[0])
                self.assertEqual(run.returncode, 2)
                self.assertIn(text, run.stderr)
        for keyword, value, text in [("slices", 0, "ROI_ARRAY_SLICES 0 refused: accepted range is 1 ... 512"),
                                     ("slices", 513, "ROI_ARRAY_SLICES 513 refused: accepted range is 1 ... 512"),
                                     ("charge", math.nan, "CHARGE nan refused: accepted values are finite")]:
            with self.subTest(keyword=keyword, value=value):
                with self.assertRaises(ValueError) as refused:
                    soran.Analyzer(self.background, **{keyword: value})
                self.assertEqual(str(refused.exception), text)

    def test_names_that_are_no_setting_of_the_analysis(self):
        for keyword, text in [("roi_thresold", "roi_thresold refused: no such setting"),
                              ("ROI_THRESHOLD", "ROI_THRESHOLD refused: no such setting"),
                              ("pdx_max_age", "pdx_max_age refused: PDX_MAX_AGE acts in the plugin alone, "
                                              "not in the analysis"),
                              ("roi_vertical_slice", "roi_vertical_slice refused: ROI_VERTICAL_SLICE acts in "
                                                     "the plugin alone, not in the analysis")]:
            with self.subTest(keyword=keyword):
                with self.assertRaises(ValueError) as refused:
                    soran.Analyzer(self.background, **{keyword: 1})
                self.assertEqual(str(refused.exception), text)
        with self.assertRaises(ValueError) as refused:
            soran.Analyzer(self.background, roi_threshold="high")
        self.assertEqual(str(refused.exception), "roi_threshold refused: not a number")


class Images(unittest.TestCase):
    def setUp(self):
        self.background = camera(1, beam=False)
        self.frame = camera(3)

    def test_unusable_images_raise_the_plugins_text(self):
        a = soran.Analyzer(self.background)
        cases = [  # the plugin's dataType numbers: 1 UInt8, 2 Int16, 8 Float32, 9 Float64
            (self.frame.astype(np.uint8), "frame: Failed to process image, pixels are not 16-bit unsigned "
                                          "(dataType=1)"),
            (self.frame.astype(np.int16), "frame: Failed to process image, pixels are not 16-bit unsigned "
                                          "(dataType=2)"),
            (self.frame.astype(np.float32), "frame: Failed to process image, pixels are not 16-bit unsigned "
                                            "(dataType=8)"),
            (self.frame.astype(np.float64), "frame: Failed to process image, pixels are not 16-bit unsigned "
                                            "(dataType=9)"),
            (self.frame.reshape(-1), "frame: an image has 2 dimensions (rows, columns), this array 1"),
            (self.frame[np.newaxis], "frame: an image has 2 dimensions (rows, columns), this array 3"),
            (np.zeros((0, 5), np.uint16), "frame: zero size (5x0)"),
            (np.zeros((1, 4000001), np.uint16), "frame: size 4000001x1 is too large (at most 4000000 pixels)"),
        ]
        for image, text in cases:
            with self.subTest(text=text):
                with self.assertRaises(ValueError) as refused:
                    a.analyse(image)
                self.assertEqual(str(refused.exception), text)
        with self.assertRaises(ValueError) as refused:
            soran.Analyzer(np.zeros((10, 1025), np.uint16))
        self.assertEqual(str(refused.exception), "background: size 1025x10 is too large for a background or "
                                                 "reference image (at most 1024x1024)")
        with self.assertRaises(ValueError) as refused:
            a.reference([self.frame] * 33)
        self.assertEqual(str(refused.exception), "reference: 33 images, at most 32 are taken")

    def test_any_layout_gives_the_same_result(self):
        a = soran.Analyzer(self.background)
        a.reference(camera(2))
        packed = a.analyse(self.frame).fields()
        # Fortran order and a strided view are copied once; the contiguous array is read in place.
        for image in (np.asfortranarray(self.frame), np.repeat(self.frame, 2, axis=1)[:, ::2]):
            self.assertFalse(image.flags.c_contiguous)
            other = a.analyse(image).fields()
            for name in packed:
                if isinstance(packed[name], np.ndarray):
                    self.assertTrue(np.array_equal(packed[name], other[name], equal_nan=True), name)
                elif isinstance(packed[name], float):
                    self.assertEqual(bits(packed[name]), bits(other[name]), name)
                else:
                    self.assertEqual(packed[name], other[name], name)

    def test_results_are_numpy_arrays_with_units(self):
        a = soran.Analyzer(self.background, energy_per_row=0.5, charge=250.0)
        ref = a.reference([camera(2), camera(8)])
        self.assertEqual(ref.reference_images, 2)
        self.assertEqual(ref.units["centroid_jitter"], "MeV")
        r = a.analyse(camera(3, row=104.0))
        self.assertTrue(r.ok)
        self.assertEqual(r.current_kA.dtype, np.float64)
        self.assertEqual(r.slice_size.dtype, np.int32)
        self.assertEqual(r.current_kA.shape, (20,))
        self.assertEqual(r.units["loss_power"], "GW")
        self.assertEqual(r.units["loss_pulse_energy"], "uJ")
        self.assertEqual(r.units["current_kA"], "kA")
        self.assertEqual(r.units["slice_time_fs"], "fs")
        self.assertEqual(r.units["roi"], "pixels")
        # 250 pC over the slices' durations: the currents add up to the charge.
        self.assertAlmostEqual(float(np.nansum(r.current_kA * r.slice_duration_fs)), 250.0, delta=1e-6)
        self.assertEqual(set(dir(r)) - {"fields", "units"}, set(r.fields()))
        with self.assertRaises(AttributeError):
            r.no_such_field

    def test_tiff_files_round_trip(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "image.tiff")
            soran.write_tiff(path, self.frame)
            back = soran.read_tiff(path)
            self.assertEqual(back.dtype, np.uint16)
            self.assertTrue(np.array_equal(back, self.frame))
            with self.assertRaises(ValueError) as refused:
                soran.read_tiff(os.path.join(folder, "none.tiff"))
            self.assertIn("cannot open the file (No such file or directory)", str(refused.exception))


if __name__ == "__main__":
    unittest.main()
