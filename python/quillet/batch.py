"""quillet-batch: compress or decompress many files on a Dask cluster.

One task per file. Each task writes its output under a temporary name in the
output's folder and renames it into place only when the library reported
success, so a worker that dies in the middle of a file leaves no partial
output at the output's name; the scheduler gives the task to another worker.
Temporary files of dead workers are removed when the batch ends.

A local cluster of worker processes on this machine by default, or
--scheduler tcp://host:port for a running one (whose workers must be able to
import quillet and reach the same paths).
"""

import argparse
import glob
import json
import os
import shutil
import signal
import struct
import sys
import tempfile
import time
import uuid

PART_MARK = ".quillet-part-"
OUTPUT_TYPES = {"las": ".las", "laz": ".laz", "xyz": ".xyz", "ascii": ".xyz.txt"}


def _size(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return None


def _las_records(path):
    """(announced, held) of a LAS file as the library reads it: the count its
    header announces and the whole records the file holds (-1 for LAZ, which
    holds no fixed number per byte); None when it is no LAS file."""
    from quillet import _path, _quillet

    try:
        return _quillet.las_records(_path(path))
    except ValueError:
        return None


def _xyz_count(path):
    """(size, leading count) of an XYZ binary file, or None."""
    try:
        size = os.path.getsize(path)
        with open(path, "rb") as f:
            head = f.read(4)
    except OSError:
        return None
    return (size, struct.unpack_from("<i", head, 0)[0]) if len(head) == 4 else None


def _points_in_cloud(path, input_type):
    """The point count a LAS header or an XYZ binary file announces, or None."""
    if input_type != "xyz":
        records = _las_records(path)
        return records[0] if records is not None else None
    xyz = _xyz_count(path)
    return xyz[1] if xyz is not None else None


def _shortfall(path, input_type):
    """(points held, points announced) when the cloud file holds fewer whole
    points than its header (LAS) or its count (XYZ binary) announces, else
    None; a compressed LAS (LAZ) holds no fixed number of points per byte."""
    if input_type != "xyz":
        records = _las_records(path)
        if records is not None:
            announced, held = records
            return (held, announced) if 0 <= held < announced else None
        if os.path.basename(path).lower().endswith((".las", ".laz")):
            return None  # read as LAS by its name, as the library detects it: its load says why
        try:
            with open(path, "rb") as f:
                if f.read(4) == b"LASF":
                    return None  # a LAS header the library cannot read: its load says why
        except OSError:
            return None
    xyz = _xyz_count(path)
    if xyz is None:
        return None
    size, announced = xyz
    held = (size - 4) // 24
    return (held, announced) if 0 <= held < announced else None


def _stated_bound(text):
    """The bound of a written file from the library's message "Error bound of
    the output : B" (a decompressed file adds its step and float rounding to
    resolution / 2), as a list of none or one number."""
    head, _, value = text.partition(":")
    if head.strip() != "Error bound of the output":
        return []
    try:
        return [float(value)]
    except ValueError:
        return []


def _place(temporary, output, force):
    """Puts the finished temporary file at output in one step: replacing what
    is there with force, else only when nothing is (an existing output is
    then left alone and the run fails)."""
    if force:
        os.replace(temporary, output)
        return
    try:
        os.link(temporary, output)
    finally:
        os.unlink(temporary)


def run_job(job):
    """Runs one file on a worker and gives its report (the fields of
    quillet --json). Never raises for a failure of the file itself."""
    import quillet

    command, source, output = job["command"], job["input"], job["output"]
    report = {"command": command, "input": source, "output": output}
    if job.get("refused"):
        report.update(ok=False, status=None, error=job["refused"])
        return report
    if not os.path.isfile(source):
        report.update(ok=False, status=None, error="not a regular file" if os.path.lexists(source) else "no such file")
        return report
    if not job["force"] and os.path.lexists(output):
        report.update(ok=False, status=None, error="refused: exists already (use -f to replace it)")
        return report
    if command == "compress" and not job.get("accept_truncated"):
        # A cut-off file would pass for the whole cloud.
        short = _shortfall(source, job["input_type"])
        if short:
            report.update(ok=False, status=None,
                          error=f"holds {short[0]:,} of {short[1]:,} points its header announces "
                                "(--accept-truncated compresses them)")
            return report
    bounds = []  # the bound the library states for the file it wrote
    folder, name = os.path.split(os.path.abspath(output))
    temporary = os.path.join(folder, "." + name + PART_MARK + uuid.uuid4().hex)
    start = time.monotonic()
    try:
        try:
            if command == "compress":
                quillet.compress(source, temporary, job["resolution"], input_type=job["input_type"],
                                 threads=job["threads"], accept_truncated=bool(job.get("accept_truncated")))
            else:
                quillet.decompress(source, temporary, output_type=job["output_type"], threads=job["threads"],
                                   message=lambda text: bounds.extend(_stated_bound(text)))
            _place(temporary, output, job["force"])
        finally:
            if os.path.lexists(temporary):
                os.unlink(temporary)
    except quillet.Error as e:
        report.update(ok=False, status=e.status, error=e.text)
        return report
    except OSError as e:
        report.update(ok=False, status=None, error=f"{output}: {e.strerror}")
        return report
    seconds = time.monotonic() - start
    archive = output if command == "compress" else source
    summary = quillet.info(archive)
    in_bytes, out_bytes = _size(source), _size(output)
    if command == "compress":
        points_in = _points_in_cloud(source, job["input_type"])
    else:
        points_in = summary["points"]
    report.update(ok=True, input_bytes=in_bytes, output_bytes=out_bytes,
                  ratio=(in_bytes / out_bytes if command == "compress" else out_bytes / in_bytes)
                  if in_bytes and out_bytes else None,
                  points_in=points_in, points_out=summary["points"], resolution=summary["resolution"],
                  error_bound=bounds[-1] if bounds else summary["resolution"] / 2.0, seconds=round(seconds, 3))
    return report


def _patterns(command, xyz=False):
    """The files of a folder that a command takes."""
    if command != "compress":
        return ["*.q3d", "*.Q3D"]
    return ["*.xyz", "*.XYZ"] if xyz else ["*.las", "*.LAS", "*.laz", "*.LAZ", "*.xyz"]


def _inputs(paths, list_file, command, xyz=False):
    """Files named, files listed one per line in list_file, and the files of
    named folders (*.las, *.laz and *.xyz to compress, *.xyz alone with
    --xyz, *.q3d to decompress)."""
    found = []
    if list_file:
        with open(list_file) as f:
            found += [line.strip() for line in f if line.strip()]
    for p in paths:
        if os.path.isdir(p):
            found += sorted({f for pat in _patterns(command, xyz) for f in glob.glob(os.path.join(p, pat))})
        else:
            found.append(p)
    return found


def _output_for(source, args):
    base = os.path.basename(source)
    stem = base[:-4] if base.lower().endswith((".las", ".laz", ".xyz", ".q3d")) else base
    extension = ".q3d" if args.command == "compress" else OUTPUT_TYPES[args.type]
    folder = args.output if args.output else os.path.dirname(source)
    return os.path.join(folder, stem + extension)


def make_jobs(args):
    """One job per input; an input whose output is its own input, or the
    output of an input before it, is refused (its job says why)."""
    jobs = []
    claimed = {}  # absolute output -> input
    for source in _inputs(args.inputs, args.list, args.command, args.xyz):
        job = {"command": args.command, "input": source, "output": _output_for(source, args),
               "force": args.force, "resolution": args.resolution,
               "input_type": "xyz" if args.xyz else "detect", "output_type": args.type,
               "threads": args.threads, "accept_truncated": getattr(args, "accept_truncated", False)}
        absolute = os.path.abspath(job["output"])
        if absolute == os.path.abspath(source):
            job["refused"] = "refused: the output would replace its own input"
        elif absolute in claimed:
            job["refused"] = f"refused: the output of both {claimed[absolute]} and {source}"
        claimed.setdefault(absolute, source)
        jobs.append(job)
    return jobs


def remove_leftovers(jobs):
    """Temporary files that workers which died left beside the outputs."""
    for job in jobs:
        folder, name = os.path.split(os.path.abspath(job["output"]))
        for stale in glob.glob(os.path.join(glob.escape(folder), "." + glob.escape(name) + PART_MARK + "*")):
            try:
                os.unlink(stale)
            except OSError:
                pass


def run_batch(jobs, client, retries=3):
    """Runs the jobs on the client's cluster, one task per file; the reports
    in the jobs' order."""
    futures = client.map(run_job, jobs, pure=False, retries=retries)
    try:
        return _gather(futures, jobs)
    finally:
        remove_leftovers(jobs)


def _gather(futures, jobs):
    from distributed import wait

    wait(futures)
    reports = []
    for future, job in zip(futures, jobs):
        try:
            reports.append(future.result())
        except Exception as e:  # the task failed on every worker it was given to
            reports.append({"command": job["command"], "input": job["input"], "output": job["output"],
                            "ok": False, "status": None, "error": f"task failed: {e}"})
    return reports


def summary_table(reports):
    rows = [("file", "result", "points in", "points out", "bytes in", "bytes out", "ratio", "seconds")]
    for r in reports:
        if r["ok"]:
            rows.append((r["input"], "ok", str(r["points_in"]), str(r["points_out"]), str(r["input_bytes"]),
                         str(r["output_bytes"]), f"{r['ratio']:.2f}" if r["ratio"] else "-", f"{r['seconds']:.2f}"))
        else:
            rows.append((r["input"], "FAILED: " + r["error"], "", "", "", "", "", ""))
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    lines = ["  ".join(cell.ljust(w) for cell, w in zip(row, widths)).rstrip() for row in rows]
    ok = sum(1 for r in reports if r["ok"])
    lines.append(f"{ok} of {len(reports)} files done")
    return "\n".join(lines)


def parse(argv):
    p = argparse.ArgumentParser(prog="quillet-batch", description=__doc__.split("\n\n")[0])
    p.add_argument("command", choices=["compress", "decompress"])
    p.add_argument("inputs", nargs="*", help="files, or folders of them")
    p.add_argument("--list", help="a file naming one input per line")
    p.add_argument("-o", "--output", help="the folder for the outputs (created if missing); default: beside each input")
    p.add_argument("-r", "--resolution", type=float, default=1.0, help="sub-cell edge (compress; default 1.0)")
    p.add_argument("--xyz", action="store_true", help="the inputs are XYZ binary files, not LAS")
    p.add_argument("-t", "--type", choices=sorted(OUTPUT_TYPES), default="las", help="output type (decompress)")
    p.add_argument("-f", "--force", action="store_true", help="replace existing outputs")
    p.add_argument("--accept-truncated", action="store_true",
                   help="compress the points of a file holding fewer than it announces (by default such a file fails)")
    p.add_argument("--scheduler", help="address of a running scheduler, e.g. tcp://host:8786")
    p.add_argument("--workers", type=int, default=0, help="worker processes of the local cluster (0: a few)")
    p.add_argument("--threads", type=int, default=0,
                   help="threads per file (0: the worker's library pool, QUILLET_THREADS or every core)")
    p.add_argument("--retries", type=int, default=3, help="times a failed task is tried again")
    p.add_argument("--json", action="store_true", help="JSON lines on standard output, the table on standard error")
    args = p.parse_intermixed_args(argv)
    if not args.inputs and not args.list:
        p.error("no inputs")
    if not args.resolution > 0:
        p.error("the resolution must be a positive number")
    if args.threads < 0:
        p.error("--threads must be 0 or more")
    return args


class Stopped(Exception):
    """SIGINT, SIGTERM or SIGHUP came: the run stops."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def _stop(signum, frame):
    # The clean-up that follows is not to be cut short by another signal.
    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, signal.SIG_IGN)
    raise Stopped(signum)


def main(argv=None):
    args = parse(sys.argv[1:] if argv is None else argv)
    jobs = make_jobs(args)
    if not jobs:
        # A folder of other files, or an empty list: nothing done is no success.
        print(f"quillet-batch: {args.command}: no input files (a folder is searched for "
              f"{' '.join(_patterns(args.command, args.xyz))})", file=sys.stderr)
        return 1
    if args.output:
        os.makedirs(args.output, exist_ok=True)
    from distributed import Client, LocalCluster

    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, _stop)
    work = None
    try:
        try:
            if args.scheduler:
                client = Client(args.scheduler)
                cluster = None
            else:
                workers = args.workers or max(1, min(8, (os.cpu_count() or 1) // 2))
                # The library's pool is sized per process: share the cores out.
                os.environ.setdefault("QUILLET_THREADS", str(max(1, (os.cpu_count() or 1) // workers)))
                # The local workers keep their temporary files (the library's
                # working folders among them) in a folder of the run's own,
                # removed at its end: a worker stopped in the middle of a file
                # leaves nothing behind.
                work = tempfile.mkdtemp(prefix="quillet-batch-")
                os.environ["TMPDIR"] = work
                tempfile.tempdir = None
                # Everything listens on the loopback only: a dashboard address of
                # None still opens one on every interface.
                cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                                       dashboard_address="127.0.0.1:0", silence_logs=40)
                client = Client(cluster)
            try:
                reports = run_batch(jobs, client, retries=args.retries)
            finally:
                client.close()
                if cluster is not None:
                    cluster.close()
        finally:
            # What workers stopped with the cluster left beside the outputs.
            remove_leftovers(jobs)
            if work is not None:
                shutil.rmtree(work, ignore_errors=True)
    except (Stopped, KeyboardInterrupt) as e:
        signum = e.signum if isinstance(e, Stopped) else signal.SIGINT
        print(f"quillet-batch: stopped by {signal.Signals(signum).name}", file=sys.stderr)
        return 128 + signum
    table = summary_table(reports)
    if args.json:
        print(table, file=sys.stderr)
        for r in reports:
            print(json.dumps(r, separators=(",", ":")))
    else:
        print(table)
    return 0 if all(r["ok"] for r in reports) else 1


if __name__ == "__main__":
    sys.exit(main())
