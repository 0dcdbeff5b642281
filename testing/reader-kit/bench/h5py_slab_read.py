#!/usr/bin/python3
"""Reads HDF5 datasets with h5py the way a streaming reader does: in slabs
along the first axis into buffers that are reused, for the benchmarks'
reference side.

  h5py_slab_read.py FILE SLAB PASSES DATASET[:DTYPE]...

SLAB is the number of elements per read (rounded to whole rows); DTYPE the
numpy type to read into (the dataset's own by default). One untimed pass
fills the buffers; then every pass opens the file, reads every dataset whole
in slabs and closes it, and its seconds are printed, one line per pass.
PASSES 0 times the first read of a new interpreter instead: one pass, the
buffers made inside it, its seconds printed.
"""
import sys
import time

import h5py
import numpy as np


def main():
    path, slab, passes = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    start = time.perf_counter()
    wanted = []
    with h5py.File(path, "r") as f:
        for spec in sys.argv[4:]:
            name, _, dtype = spec.partition(":")
            ds = f[name]
            row = int(np.prod(ds.shape[1:])) if len(ds.shape) > 1 else 1
            rows = max(1, slab // row)
            buf = np.empty((min(rows, ds.shape[0]),) + ds.shape[1:], dtype=np.dtype(dtype) if dtype else ds.dtype)
            wanted.append((name, rows, buf))

    def one_pass():
        total = 0
        with h5py.File(path, "r") as f:
            for name, rows, buf in wanted:
                ds = f[name]
                n = ds.shape[0]
                for at in range(0, n, rows):
                    k = min(rows, n - at)
                    ds.read_direct(buf, source_sel=np.s_[at:at + k], dest_sel=np.s_[0:k])
                    total += k
        return total

    if one_pass() <= 0:
        sys.exit("nothing read")
    if passes == 0:
        print(time.perf_counter() - start, flush=True)
    for _ in range(passes):
        start = time.perf_counter()
        one_pass()
        print(time.perf_counter() - start, flush=True)


if __name__ == "__main__":
    main()
