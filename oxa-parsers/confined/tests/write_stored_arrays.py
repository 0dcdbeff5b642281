"""Writes the HDF5 arrays of a RESQML point set with h5py, stored contiguous
in the types and byte orders tools leave them in: coordinates as big-endian
32-bit floats, a continuous property as big-endian doubles with NaN and a
null value among them, a discrete property as little-endian 32-bit integers
and another as big-endian unsigned 16-bit integers, each with its null value.

Usage: write_stored_arrays.py <file.h5> <points>
"""
import sys

import h5py
import numpy as np


def main(path, n):
    k = np.arange(n)
    xyz = np.stack([0.5 * k, 2.0 * (k % 100), -1.0 * (k % 7)], axis=-1).astype(">f4")
    depth = (0.25 * (k % 1013)).astype(">f8")
    depth[k % 97 == 3] = np.nan
    depth[k % 89 == 5] = -999.25
    count = (k % 50000 - 7).astype("<i4")
    count[k % 61 == 0] = -1
    code = (k % 65536).astype(">u2")
    code[k % 71 == 2] = 65535
    with h5py.File(path, "w") as f:
        f.create_dataset("typed/xyz", data=xyz)
        f.create_dataset("typed/depth", data=depth)
        f.create_dataset("typed/count", data=count)
        f.create_dataset("typed/code", data=code)


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]))
