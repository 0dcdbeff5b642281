"""Writes the HDF5 arrays of a RESQML voxet of 2 x 2 x 2 cells with h5py, as
modelling tools store them: node points (Nk + 1, Nj + 1, Ni + 1, 3), a node
property over the nodes and a cell property over the cells.

Usage: write_voxet_arrays.py <file.h5>
"""
import sys

import h5py
import numpy as np


def main(path):
    k, j, i = np.meshgrid(np.arange(3), np.arange(3), np.arange(3), indexing="ij")
    points = np.stack([10.0 * i, 20.0 * j, 5.0 * k], axis=-1)
    with h5py.File(path, "w") as f:
        f.create_dataset("RESQML/grid/Points", data=points)
        f.create_dataset("RESQML/node_depth/values_patch0", data=(100 * k + 10 * j + i).astype(np.float64))
        f.create_dataset("RESQML/porosity/values_patch0", data=np.arange(8, dtype=np.float64).reshape(2, 2, 2) / 10)


if __name__ == "__main__":
    main(sys.argv[1])
