"""Lossy compression of airborne LiDAR point clouds into Q3D files.

    import quillet
    quillet.compress("tile.las", "tile.q3d", 0.25)
    points = quillet.decompress("tile.q3d")          # numpy array (N, 3), float64
    quillet.compress(points, "again.q3d", 0.25)
    quillet.info("tile.q3d")["points"]
    quillet.verify("tile.las", "tile.q3d")["ok"]

Every point comes back within resolution / 2 along each axis, plus the
rounding of coordinates held as 32-bit floats; a written LAS, LAZ or XYZ text
file adds half its step (0.01 for resolution >= 0.1, else the largest power of
ten at most resolution / 10), and the message "Error bound of the output"
states the bound of the file written. The library
works with the GIL released, so calls from several Python threads run at
once. Callbacks: progress(percent) (a true result stops the run) and
message(text); cancel=quillet.Cancel() stops a run from another thread when
its request() is called, and a signal whose handler raises (KeyboardInterrupt
on SIGINT) stops it as well, with that exception. A failed call raises quillet.Error with .status and
.text; an existing output is replaced only by a call that succeeds.
"""

import os

from ._errors import Error
from . import _quillet
from ._quillet import Cancel

__all__ = ["Cancel", "Error", "compress", "decompress", "info", "verify", "__version__"]

__version__ = _quillet.library_version


def _path(p):
    """A path as the bytes the file system takes (any name Python can give,
    UTF-8 or not); a NUL would cut it short, so it is refused."""
    encoded = os.fsencode(os.fspath(p))
    if b"\0" in encoded:
        raise ValueError(f"embedded null byte in path {os.fsdecode(encoded)!r}")
    return encoded


def compress(source, output, resolution=1.0, *, input_type="detect", progress=None, message=None, cancel=None,
             threads=0, accept_truncated=False):
    """Compresses a LAS or XYZ binary file (a path) or an array of shape
    (N, 3) into the Q3D file output. input_type: "detect" (by the file's
    signature, else a .las or .laz name), "las" or "xyz"; used for files
    only. threads: 0 the library's pool, 1 the calling thread alone, n about
    n threads. A file that holds fewer points than it announces (cut short)
    raises quillet.Error unless accept_truncated is true; then the points it
    holds are compressed."""
    if isinstance(source, (str, bytes, os.PathLike)):
        _quillet.compress_file(_path(source), _path(output), float(resolution), input_type, progress, message,
                               cancel, threads, bool(accept_truncated))
    else:
        _quillet.compress_array(source, _path(output), float(resolution), progress, message, cancel, threads)


def decompress(path, output=None, *, output_type="las", progress=None, message=None, cancel=None, threads=0):
    """Without output: the points of the Q3D file as a numpy array (N, 3) of
    float64. With output: writes them there ("las", "laz", "xyz" or "ascii")
    and returns None."""
    if output is None:
        return _quillet.decompress_array(_path(path), progress, message, cancel, threads)
    _quillet.decompress_file(_path(path), _path(output), output_type, progress, message, cancel, threads)
    return None


def info(path, *, progress=None, cancel=None):
    """What a Q3D file holds: file_base, version, bounds, resolution,
    voxel_size, tiles_x, tiles_y, tiles_used, blocks, points, archive_bytes."""
    return _quillet.info(_path(path), progress, cancel)


def verify(original, archive, *, input_type="detect", cancel=None):
    """Checks archive against the cloud it was made from: "ok" is True when
    every original point has a decoded point within resolution / 2 on each
    axis and every decoded point an original one."""
    return _quillet.verify(_path(original), _path(archive), input_type, cancel)
