"""quillet-batch on a Dask cluster of worker processes on 127.0.0.1: a worker
killed in the middle of a file, and outputs complete and the same as the
command line tool's."""

import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import numpy as np

import quillet

try:
    import distributed  # noqa: F401
except ImportError:
    distributed = None

TOOL = os.environ.get("QUILLET_TOOL", "quillet")
BATCH = os.environ.get("QUILLET_BATCH", "quillet-batch")
TILES = 5
SAMPLE_14 = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "shared", "data", "1_4_w_evlr.las")


def listening_sockets(pid):
    """The listening TCP sockets (address, port) of a process and its
    descendants, from /proc."""
    tree, grew = {pid}, True
    while grew:
        grew = False
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) in tree:
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            if parent in tree:
                tree.add(int(entry))
                grew = True
    inodes = set()
    for p in tree:
        try:
            for fd in os.listdir(f"/proc/{p}/fd"):
                target = os.readlink(f"/proc/{p}/fd/{fd}")
                if target.startswith("socket:["):
                    inodes.add(target[8:-1])
        except OSError:
            continue
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                cols = line.split()
                if cols[3] == "0A" and cols[9] in inodes:  # LISTEN
                    address, port = cols[1].split(":")
                    found.append((address, int(port, 16)))
    return found


def is_loopback(hex_address):
    if len(hex_address) == 8:  # IPv4, little-endian words
        return hex_address.endswith("7F")
    return hex_address in ("00000000000000000000000001000000",)  # ::1


@unittest.skipIf(distributed is None, "python3-distributed is not installed")
class BatchTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.processes = []
        os.makedirs(self.path("tiles"))
        for k in range(TILES):
            subprocess.run([TOOL, "synth", self.path(f"tiles/t{k}.las"), "-n", "120000", "--seed", str(k), "-q"],
                           check=True)

    def tearDown(self):
        for p in self.processes:
            if p.poll() is None:
                p.kill()
            p.wait()
        self.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def start(self, args, **kw):
        p = subprocess.Popen([sys.executable, "-m"] + args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             **kw)
        self.processes.append(p)
        return p

    def cluster(self, workers):
        """A scheduler and worker processes, each worker with a temporary
        folder of its own (where the library makes its working folders)."""
        scheduler_file = self.path("scheduler.json")
        self.start(["distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                    "--scheduler-file", scheduler_file])
        procs = []
        for k in range(workers):
            tmp = self.path(f"worker{k}")
            os.makedirs(tmp)
            env = dict(os.environ, TMPDIR=tmp, QUILLET_THREADS="1")
            procs.append((self.start(["distributed.cli.dask_worker", "--scheduler-file", scheduler_file,
                                      "--nworkers", "1", "--nthreads", "1", "--no-nanny", "--no-dashboard",
                                      "--host", "127.0.0.1"], env=env), tmp))
        deadline = time.monotonic() + 30
        while not os.path.exists(scheduler_file) and time.monotonic() < deadline:
            time.sleep(0.05)
        with open(scheduler_file) as f:
            address = json.load(f)["address"]
        from distributed import Client

        with Client(address, timeout=30) as client:
            client.wait_for_workers(workers, timeout=30)
        return address, procs

    def reports(self, out):
        return [json.loads(line) for line in out.splitlines() if line.startswith("{")]

    def test_a_killed_worker_leaves_every_output_whole(self):
        address, workers = self.cluster(3)
        batch = subprocess.Popen([BATCH, "compress", self.path("tiles"), "-o", self.path("out"), "-r", "0.5",
                                  "--scheduler", address, "--json"], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        # Kill a worker while the library works on a file there.
        killed = False
        deadline = time.monotonic() + 60
        while not killed and batch.poll() is None and time.monotonic() < deadline:
            for proc, tmp in workers:
                if glob.glob(os.path.join(tmp, "QRX-*")):
                    proc.send_signal(signal.SIGKILL)
                    killed = True
                    break
            time.sleep(0.002)
        out, err = batch.communicate(timeout=120)
        self.assertTrue(killed, "no worker was seen working on a file")
        self.assertEqual(batch.returncode, 0, err)
        reports = self.reports(out)
        self.assertEqual(len(reports), TILES)
        self.assertTrue(all(r["ok"] for r in reports), reports)
        self.assertEqual(sorted(os.listdir(self.path("out"))), [f"t{k}.q3d" for k in range(TILES)])

        tiles = [self.path(f"tiles/t{k}.las") for k in range(TILES)]
        subprocess.run([TOOL, "compress", *tiles, "-o", self.path("cli"), "-r", "0.5", "-q", "-j", "0"], check=True)
        for k in range(TILES):
            ours = quillet.decompress(self.path(f"out/t{k}.q3d"))
            theirs = quillet.decompress(self.path(f"cli/t{k}.q3d"))
            self.assertTrue(np.array_equal(ours, theirs), k)
            report = reports[k]
            self.assertEqual(report["points_out"], len(ours))
            self.assertEqual(report["points_in"], 120000)
            self.assertEqual(report["error_bound"], 0.25)

        # Decompression gives the tool's bytes.
        run = subprocess.run([BATCH, "decompress", self.path("out"), "-o", self.path("back"), "--scheduler", address,
                              "--json"], capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(len(self.reports(run.stdout)), TILES)
        archives = [self.path(f"out/t{k}.q3d") for k in range(TILES)]
        cli = subprocess.run([TOOL, "decompress", *archives, "-o", self.path("cli"), "--json", "-j", "0"],
                             check=True, capture_output=True, text=True)
        for k in range(TILES):
            with open(self.path(f"back/t{k}.las"), "rb") as a, open(self.path(f"cli/t{k}.las"), "rb") as b:
                self.assertEqual(a.read(), b.read(), k)
        # The bound stated is that of the LAS file written (its step and float
        # rounding on top of r / 2), as the tool states it.
        stated = {r["input"]: r["error_bound"] for r in self.reports(cli.stdout)}
        for report in self.reports(run.stdout):
            self.assertGreater(report["error_bound"], 0.25)
            self.assertEqual(report["error_bound"], stated[report["input"]], report)

        # On a local cluster: without -f an existing output is refused, and
        # stays as it was.
        before = os.path.getmtime(self.path("back/t0.las"))
        run = subprocess.run([BATCH, "decompress", self.path("out/t0.q3d"), "-o", self.path("back"), "--workers", "1",
                              "--json"], capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 1)
        self.assertIn("exists already", self.reports(run.stdout)[0]["error"])
        self.assertEqual(os.path.getmtime(self.path("back/t0.las")), before)

    def test_files_that_would_lose_points_fail_and_are_named(self):
        tiles = self.path("tiles")
        with open(self.path("tiles/t1.las"), "rb") as f:
            whole = f.read()
        with open(self.path("tiles/cut.las"), "wb") as f:
            f.write(whole[:len(whole) // 2])
        with open(self.path("tiles/junk.las"), "wb") as f:
            f.write(b"junk")  # no LAS signature, but read as LAS by its name
        with open(self.path("tiles/sig.las"), "wb") as f:
            f.write(b"LASX" + whole[4:])  # a damaged signature: not a cut-short XYZ binary file
        with open(self.path("tiles/t0.xyz"), "wb") as f:
            f.write(np.int32(2).tobytes() + np.arange(6, dtype="<f8").tobytes())
        inputs = [f"{tiles}/t0.las", f"{tiles}/t0.xyz", f"{tiles}/cut.las", f"{tiles}/junk.las", f"{tiles}/t2.las",
                  f"{tiles}/sig.las"]
        run = subprocess.run([BATCH, "compress", *inputs, "-o", self.path("out"), "-r", "0.5", "-f", "--workers", "1",
                              "--json"], capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 1, run.stderr)
        reports = self.reports(run.stdout)
        self.assertEqual([r["ok"] for r in reports], [True, False, False, False, True, False], reports)
        self.assertEqual(reports[1]["error"], f"refused: the output of both {tiles}/t0.las and {tiles}/t0.xyz")
        self.assertTrue(reports[2]["error"].startswith("holds "), reports[2])
        self.assertIn(" of 120,000 points", reports[2]["error"])
        self.assertIn("Failed to open the LAS File", reports[3]["error"])
        self.assertIn("ERROR: reading header", reports[3]["error"])
        self.assertIn("ERROR: wrong file signature 'LASX'", reports[5]["error"])
        self.assertEqual(sorted(os.listdir(self.path("out"))), ["t0.q3d", "t2.q3d"])
        self.assertEqual(quillet.info(self.path("out/t0.q3d"))["points"], reports[0]["points_out"])

        # An archive given to compress would be its own output.
        quillet.compress(self.path("tiles/t3.las"), self.path("tiles/t3.q3d"), 0.5)
        with open(self.path("tiles/t3.q3d"), "rb") as f:
            before = f.read()
        run = subprocess.run([BATCH, "compress", self.path("tiles/t3.q3d"), f"{tiles}/cut.las", "-f",
                              "--accept-truncated", f"{tiles}/gone.las", "--workers", "1", "--json"],
                             capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 1, run.stderr)
        reports = self.reports(run.stdout)
        self.assertEqual(reports[0]["error"], "refused: the output would replace its own input")
        self.assertTrue(reports[1]["ok"], reports[1])
        # A file that is not there is said to be missing, as the tool says it.
        self.assertEqual(reports[2]["error"], "no such file")
        self.assertNotIn("file pointer", run.stderr)
        with open(self.path("tiles/t3.q3d"), "rb") as f:
            self.assertEqual(f.read(), before)

    def test_a_folder_without_inputs_fails_and_xyz_takes_xyz_files_alone(self):
        os.makedirs(self.path("none"))
        with open(self.path("none/readme.txt"), "w") as f:
            f.write("no clouds here")
        run = subprocess.run([BATCH, "compress", self.path("none"), "--workers", "1"], capture_output=True,
                             text=True, timeout=120)
        self.assertEqual(run.returncode, 1, run.stdout)
        self.assertIn("no input files", run.stderr)
        os.makedirs(self.path("mixed"))
        shutil.copy(self.path("tiles/t0.las"), self.path("mixed/t0.las"))
        with open(self.path("mixed/p.xyz"), "wb") as f:
            f.write(np.int32(2).tobytes() + np.arange(6, dtype="<f8").tobytes())
        run = subprocess.run([BATCH, "compress", self.path("mixed"), "--xyz", "-o", self.path("out"), "--workers", "1",
                              "--json"], capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual([r["input"] for r in self.reports(run.stdout)], [self.path("mixed/p.xyz")])

    def test_a_folder_of_laz_tiles_is_compressed_to_their_names(self):
        quillet.compress(self.path("tiles/t0.las"), self.path("t0.q3d"), 0.5)
        os.makedirs(self.path("laz"))
        quillet.decompress(self.path("t0.q3d"), self.path("laz/t0.laz"), output_type="laz")
        run = subprocess.run([BATCH, "compress", self.path("laz"), "-o", self.path("out"), "-r", "0.5",
                              "--workers", "1", "--json"], capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr)
        reports = self.reports(run.stdout)
        self.assertEqual([(r["input"], r["ok"]) for r in reports], [(self.path("laz/t0.laz"), True)], reports)
        self.assertEqual(os.listdir(self.path("out")), ["t0.q3d"])
        self.assertEqual(quillet.info(self.path("out/t0.q3d"))["points"], quillet.info(self.path("t0.q3d"))["points"])

    def test_a_stopped_run_leaves_nothing_behind(self):
        tmp = self.path("tmp")
        os.makedirs(tmp)
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig=sig):
                batch = subprocess.Popen([BATCH, "compress", self.path("tiles"), "-o", self.path("out"), "-r", "0.01",
                                          "-f", "--workers", "2"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                         text=True, env=dict(os.environ, TMPDIR=tmp))
                self.processes.append(batch)
                # Stop it while the library works on a file.
                deadline = time.monotonic() + 60
                while (batch.poll() is None and time.monotonic() < deadline
                       and not glob.glob(os.path.join(tmp, "**", "QRX-*"), recursive=True)):
                    time.sleep(0.002)
                self.assertIsNone(batch.poll(), "the run ended before a file was begun")
                batch.send_signal(sig)
                out, err = batch.communicate(timeout=60)
                self.assertEqual(batch.returncode, 128 + sig, err)
                self.assertIn(f"stopped by {signal.Signals(sig).name}", err)
                self.assertEqual(os.listdir(tmp), [])
                for name in os.listdir(self.path("out")):
                    self.assertRegex(name, r"^t\d\.q3d$")
                    self.assertGreater(quillet.info(self.path("out/" + name))["points"], 0)

    @unittest.skipUnless(os.path.exists(SAMPLE_14), "the real samples are not here")
    def test_a_las_1_4_count_is_read_from_its_64_bits(self):
        run = subprocess.run([BATCH, "compress", SAMPLE_14, "-o", self.path("out"), "-r", "0.5", "--workers", "1",
                              "--json"], capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr)
        report = self.reports(run.stdout)[0]
        self.assertEqual(report["points_in"], 1000)  # the legacy count is 0
        self.assertEqual(report["points_out"], quillet.info(self.path("out/1_4_w_evlr.q3d"))["points"])

    def test_a_local_cluster_listens_on_loopback_only(self):
        batch = subprocess.Popen([BATCH, "compress", *sorted(glob.glob(self.path("tiles/*.las"))), "-o",
                                  self.path("out"), "-r", "0.01", "--workers", "2", "-f"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(batch)
        seen = []
        while batch.poll() is None and len(seen) < 3:
            seen = listening_sockets(batch.pid)
            time.sleep(0.05)
        self.assertGreaterEqual(len(seen), 3, "the scheduler and its workers were never seen listening")
        for address, port in seen:
            self.assertTrue(is_loopback(address), f"listens on {address}:{port}")
        self.assertEqual(batch.wait(timeout=300), 0)


if __name__ == "__main__":
    unittest.main()
