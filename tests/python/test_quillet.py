"""The Python module quillet: round trips, its figures against the command
line tool's, errors as quillet.Error, callbacks, cancel and threads."""

import glob
import json
import os
import signal
import subprocess
import tempfile
import threading
import time
import unittest

import numpy as np

import quillet

TOOL = os.environ.get("QUILLET_TOOL", "quillet")


def cloud(n, seed, extent=300.0, x0=512000.0, y0=5400000.0):
    rng = np.random.default_rng(seed)
    pts = np.empty((n, 3))
    pts[:, 0] = x0 + rng.random(n) * extent
    pts[:, 1] = y0 + rng.random(n) * extent
    pts[:, 2] = 100.0 + 10.0 * np.sin(pts[:, 0] / 37.0) + rng.random(n)
    return pts


def unmatched(a, b, bound):
    """Points of a without a point of b within bound on every axis."""
    missing = 0
    for start in range(0, len(a), 500):
        chunk = a[start:start + 500]
        d = np.abs(chunk[:, None, :] - b[None, :, :]).max(axis=2)
        missing += int((d.min(axis=1) > bound).sum())
    return missing


class QuilletTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def synth(self, name, n):
        subprocess.run([TOOL, "synth", self.path(name), "-n", str(n), "-q"], check=True)
        return self.path(name)

    def test_arrays_come_back_within_the_bound(self):
        for r, layout in [(0.5, "C"), (0.25, "F"), (1.0, "float32")]:
            with self.subTest(r=r, layout=layout):
                pts = cloud(1000, seed=int(r * 8))
                given = pts.astype(np.float32) if layout == "float32" else np.asfortranarray(pts)
                quillet.compress(given, self.path("a.q3d"), r)
                back = quillet.decompress(self.path("a.q3d"))
                self.assertEqual(back.dtype, np.float64)
                self.assertEqual(back.ndim, 2)
                self.assertEqual(back.shape[1], 3)
                source = given.astype(np.float64)
                tol = 1e-3 * r
                self.assertEqual(unmatched(source, back, r / 2 + tol), 0)
                self.assertEqual(unmatched(back, source, r / 2 + tol), 0)

    def test_files_match_the_command_line_tool(self):
        las = self.synth("tile.las", 40000)
        quillet.compress(las, self.path("py.q3d"), 0.5)
        subprocess.run([TOOL, "compress", las, "-o", self.path("cli.q3d"), "-r", "0.5", "-q"], check=True)
        ours = quillet.info(self.path("py.q3d"))
        shown = json.loads(subprocess.run([TOOL, "info", self.path("cli.q3d"), "--json"], check=True,
                                          capture_output=True, text=True).stdout)
        for key in ["version", "resolution", "voxel_size", "tiles_x", "tiles_y", "tiles_used", "blocks",
                    "points", "bounds"]:
            self.assertEqual(ours[key], shown[key], key)
        checked = quillet.verify(las, self.path("py.q3d"))
        self.assertTrue(checked["ok"])
        self.assertEqual(checked["points_in"], 40000)
        self.assertEqual(checked["points_out"], ours["points"])
        self.assertEqual(len(quillet.decompress(self.path("py.q3d"))), ours["points"])

        quillet.decompress(self.path("py.q3d"), self.path("py.las"))
        subprocess.run([TOOL, "decompress", self.path("cli.q3d"), "-o", self.path("cli.las"), "-q"], check=True)
        with open(self.path("py.las"), "rb") as a, open(self.path("cli.las"), "rb") as b:
            self.assertEqual(a.read(), b.read())
        quillet.decompress(self.path("py.q3d"), self.path("py.laz"), output_type="laz")
        subprocess.run([TOOL, "decompress", self.path("cli.q3d"), "-o", self.path("cli.laz"), "-t", "laz", "-q"],
                       check=True)
        with open(self.path("py.laz"), "rb") as a, open(self.path("cli.laz"), "rb") as b:
            self.assertEqual(a.read(), b.read())
        # A cloud that is not the archive's does not verify.
        other = self.synth("other.las", 5000)
        self.assertFalse(quillet.verify(other, self.path("py.q3d"))["ok"])

    def test_failures_raise_with_status_and_text(self):
        with open(self.path("junk.q3d"), "w") as f:
            f.write("not a zip archive")
        cases = [
            (lambda: quillet.decompress(self.path("none.q3d")), 3, "does not exist"),
            (lambda: quillet.info(self.path("junk.q3d")), 7, "Failed to open the Q3D file."),
            (lambda: quillet.compress(self.path("none.las"), self.path("o.q3d"), 0.5), 16, "LAS"),
            (lambda: quillet.compress(np.array([[1.0, 2.0, np.nan]]), self.path("o.q3d"), 0.5), 18, "argument"),
            (lambda: quillet.compress(cloud(10, 1), self.path("o.q3d"), -1.0), 18, "argument"),
        ]
        for call, status, text in cases:
            with self.subTest(status=status):
                with self.assertRaises(quillet.Error) as caught:
                    call()
                self.assertEqual(caught.exception.status, status)
                self.assertIn(text, caught.exception.text)
        self.assertFalse(os.path.exists(self.path("o.q3d")))
        # The exception says why, without a message callback: the point that
        # is no number; the output that could not be written and where the
        # finished archive was kept.
        with self.assertRaises(quillet.Error) as caught:
            quillet.compress(np.array([[1.0, 2.0, 3.0], [1.0, np.inf, 3.0]]), self.path("o.q3d"), 0.5)
        self.assertIn("Point 1 has a coordinate that is not a finite number", caught.exception.text)
        # Coordinates too large for the resolution, with the finest that works.
        with self.assertRaises(quillet.Error) as caught:
            quillet.compress(cloud(10, 1) + 1e18, self.path("o.q3d"), 0.5)
        self.assertIn("The coordinates reach 1e+18", caught.exception.text)
        self.assertIn("the finest resolution that works there is 131072", caught.exception.text)
        with self.assertRaises(quillet.Error) as caught:
            quillet.compress(cloud(10, 1), self.path("none/o.q3d"), 0.5)
        self.assertEqual(caught.exception.status, 6)
        self.assertIn("Failed to write " + self.path("none/o.q3d"), caught.exception.text)
        kept = caught.exception.text.split("kept as ")[1].split(")")[0]
        self.assertTrue(os.path.isfile(kept), caught.exception.text)
        os.remove(kept)
        os.rmdir(os.path.dirname(kept))
        # A file cut short is refused, saying how much it holds, unless accepted;
        # an archive cut short and a LAS file of a damaged signature say what they are.
        tile = self.synth("tile.las", 1000)
        with open(tile, "rb") as f:
            whole = f.read()
        with open(self.path("cut.las"), "wb") as f:
            f.write(whole[:len(whole) - 10 * 28])
        with self.assertRaises(quillet.Error) as caught:
            quillet.compress(self.path("cut.las"), self.path("o.q3d"), 0.5)
        self.assertEqual(caught.exception.status, 21)
        self.assertIn("The input holds 990 of the 1000 points its header announces", caught.exception.text)
        self.assertFalse(os.path.exists(self.path("o.q3d")))
        quillet.compress(self.path("cut.las"), self.path("o.q3d"), 0.5, accept_truncated=True)
        quillet.compress(tile, self.path("whole.q3d"), 0.5)
        with open(self.path("whole.q3d"), "rb") as f:
            archive = f.read()
        with open(self.path("cut.q3d"), "wb") as f:
            f.write(archive[:len(archive) // 2])
        with open(self.path("badsig.las"), "wb") as f:
            f.write(b"LASX" + whole[4:])
        for call, status, text in [
                (lambda: quillet.decompress(self.path("cut.q3d")), 7, "the file is cut short or damaged"),
                (lambda: quillet.compress(self.path("badsig.las"), self.path("b.q3d"), 0.5), 16,
                 "ERROR: wrong file signature 'LASX'"),
                (lambda: quillet.verify(self.path("badsig.las"), self.path("whole.q3d")), 16,
                 "Failed to open the LAS File: " + self.path("badsig.las"))]:
            with self.subTest(text=text):
                with self.assertRaises(quillet.Error) as caught:
                    call()
                self.assertEqual(caught.exception.status, status)
                self.assertIn(text, caught.exception.text)
        # A resolution that is no size says so, for a file and for an array.
        for source in (tile, cloud(200, 3)):
            for resolution in (0, -1, float("nan")):
                with self.subTest(resolution=resolution, array=not isinstance(source, str)):
                    with self.assertRaises(quillet.Error) as caught:
                        quillet.compress(source, self.path("r.q3d"), resolution)
                    self.assertEqual(caught.exception.status, 18)
                    self.assertIn(f"Resolution must be a positive number (got {resolution:g})", caught.exception.text)
        self.assertFalse(os.path.exists(self.path("r.q3d")))
        with self.assertRaises(ValueError):
            quillet.compress(np.zeros((4, 2)), self.path("o.q3d"), 0.5)
        with self.assertRaises(ValueError):
            quillet.decompress(self.path("junk.q3d"), self.path("o.las"), output_type="tiff")

    def test_callbacks_and_their_exceptions(self):
        seen, texts = [], []
        quillet.compress(cloud(3000, 2), self.path("c.q3d"), 0.5, progress=seen.append, message=texts.append)
        self.assertEqual(seen[-1], 100)
        self.assertTrue(any("Compression" in t for t in texts))

        def boom(percent):
            raise KeyError("from the callback")

        with self.assertRaises(KeyError):
            quillet.decompress(self.path("c.q3d"), progress=boom)

        # A message callback that raises stops the run as well: no output.
        def loud(text):
            raise KeyError("from the message callback")

        for call in (lambda: quillet.compress(cloud(3000, 2), self.path("m.q3d"), 0.5, message=loud),
                     lambda: quillet.decompress(self.path("c.q3d"), self.path("m.las"), message=loud)):
            with self.assertRaises(KeyError):
                call()
        self.assertEqual(sorted(os.listdir(self.dir)), ["c.q3d"])
        with self.assertRaises(TypeError):
            quillet.decompress(self.path("c.q3d"), cancel=object())

    def test_paths_are_the_file_systems_bytes(self):
        pts = cloud(200, 4)
        # A NUL would cut the path short: refused before anything is written.
        for call in (lambda: quillet.compress(pts, self.path("a.q3d\0b"), 0.5),
                     lambda: quillet.decompress(self.path("a.q3d\0b"), self.path("a.las"))):
            with self.assertRaises(ValueError):
                call()
        self.assertEqual(os.listdir(self.dir), [])
        # A name that is not UTF-8 is used as it is, as bytes or as os.fsdecode gives it.
        folder = os.fsencode(self.dir) + b"/\xff\xfe"
        os.mkdir(folder)
        quillet.compress(pts, folder + b"/a.q3d", 0.5)
        quillet.decompress(os.fsdecode(folder + b"/a.q3d"), folder + b"/a.las")
        self.assertEqual(sorted(os.listdir(folder)), [b"a.las", b"a.q3d"])
        self.assertTrue(quillet.verify(folder + b"/a.las", folder + b"/a.q3d")["ok"])
        with self.assertRaises(quillet.Error) as caught:
            quillet.info(folder + b"/none.q3d")
        self.assertEqual(os.fsencode(caught.exception.text).split(b": ")[-1], folder + b"/none.q3d")

    def test_cancel_from_another_thread_keeps_the_earlier_output(self):
        quillet.compress(cloud(100, 3), self.path("out.q3d"), 0.5)
        with open(self.path("out.q3d"), "rb") as f:
            before = f.read()
        cancel = quillet.Cancel()
        started, requested = threading.Event(), threading.Event()

        def progress(percent):
            started.set()
            requested.wait(10)

        errors = []

        def work():
            try:
                quillet.compress(cloud(20000, 4, extent=1500.0), self.path("out.q3d"), 0.5, progress=progress,
                                 cancel=cancel)
            except quillet.Error as e:
                errors.append(e.status)

        t = threading.Thread(target=work)
        t.start()
        self.assertTrue(started.wait(10))
        cancel.request()
        requested.set()
        t.join()
        self.assertEqual(errors, [17])
        with open(self.path("out.q3d"), "rb") as f:
            self.assertEqual(f.read(), before)

    def test_keyboard_interrupt_stops_a_long_call_and_keeps_the_earlier_output(self):
        pts = cloud(1500000, 5, extent=2000.0)
        quillet.compress(pts, self.path("big.q3d"), 0.05)
        out = self.path("big.xyz.txt")
        with open(out, "wb") as f:
            f.write(b"earlier")
        # SIGINT comes while the library writes the output (under a temporary
        # name beside it), with no callback of ours in the call.
        def interrupt():
            while not glob.glob(glob.escape(out) + ".part-*"):
                time.sleep(0.001)
            os.kill(os.getpid(), signal.SIGINT)

        t = threading.Thread(target=interrupt, daemon=True)
        t.start()
        with self.assertRaises(KeyboardInterrupt):
            quillet.decompress(self.path("big.q3d"), out, output_type="ascii")
        t.join()
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b"earlier")
        self.assertEqual(sorted(os.listdir(self.dir)), ["big.q3d", "big.xyz.txt"])

    def test_threads_run_at_once_with_the_gil_released(self):
        las = self.synth("big.las", 60000)
        quillet.compress(las, self.path("big.q3d"), 0.5)
        counter = [0]
        done = threading.Event()
        figures = {}

        def check():
            before = counter[0]
            figures["ok"] = quillet.verify(las, self.path("big.q3d"))["ok"]
            figures["counted"] = counter[0] - before
            done.set()

        t = threading.Thread(target=check)
        t.start()
        while not done.is_set():
            counter[0] += 1
        t.join()
        self.assertTrue(figures["ok"])
        # This thread went on counting while the other was inside the library.
        self.assertGreater(figures["counted"], 1000)

        results = {}

        def roundtrip(k):
            pts = cloud(1500, 10 + k, x0=1000.0 * k)
            quillet.compress(pts, self.path(f"t{k}.q3d"), 0.5)
            back = quillet.decompress(self.path(f"t{k}.q3d"))
            results[k] = unmatched(pts, back, 0.25 + 1e-3)

        threads = [threading.Thread(target=roundtrip, args=(k,)) for k in range(4)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        self.assertEqual(results, {0: 0, 1: 0, 2: 0, 3: 0})

    def test_thread_counts_give_the_same_points(self):
        pts = cloud(20000, 6, extent=1200.0)
        backs = []
        for threads in (0, 1, 3):
            quillet.compress(pts, self.path(f"t{threads}.q3d"), 0.5, threads=threads)
            backs.append(quillet.decompress(self.path(f"t{threads}.q3d"), threads=threads))
        for back in backs[1:]:
            self.assertTrue(np.array_equal(back, backs[0]))
        with self.assertRaises(quillet.Error) as caught:
            quillet.compress(pts, self.path("n.q3d"), 0.5, threads=-2)
        self.assertEqual(caught.exception.status, 18)

    def test_version(self):
        self.assertRegex(quillet.__version__, r"^\d+\.\d+\.\d+$")
        self.assertEqual(quillet._quillet.library_version, quillet._quillet.header_version)


if __name__ == "__main__":
    unittest.main()
