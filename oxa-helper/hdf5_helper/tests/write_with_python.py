"""Writes HDF5 files as netCDF4-python and h5py write them by default, each
with a byte array among its values that reads as a damaged global heap
collection (which only a scan of the whole file looks at):

- netcdf4_python.nc: dimensions (one unlimited) with coordinate variables,
  a text and a string attribute, a string variable and a group, each group
  of at most 8 members (HDF5 keeps more in dense storage, which the
  structure walk does not follow);
- h5py_strings.h5: string attributes on the file and on a dataset;
- h5py_scales.h5: two dimension scales attached to a dataset.

Usage: write_with_python.py <folder>
"""
import os
import sys

import h5py
import netCDF4
import numpy as np


def look_alike():
    # "GCOL", version 1, a size of 4096, then object 1 declaring 1 MiB.
    values = np.zeros(8192, dtype=np.uint8)
    values[1024:1028] = np.frombuffer(b"GCOL", dtype=np.uint8)
    values[1028] = 1
    values[1024 + 9] = 0x10
    values[1024 + 16] = 1
    values[1024 + 24 + 2] = 0x10
    return values


def netcdf4_python(path):
    with netCDF4.Dataset(path, "w") as nc:
        nc.createDimension("time", None)
        nc.createDimension("y", 4)
        for name, size in (("time", 2), ("y", 4)):
            axis = nc.createVariable(name, "f8", (name,))
            axis.units = "m"
            axis[:] = np.arange(size)
        amp = nc.createVariable("amp", "f4", ("time", "y"))
        amp.missing_value = np.float32(-1)
        amp[:] = np.arange(8, dtype=np.float32).reshape(2, 4)
        nc.title = "grid"
        nc.setncattr_string("labels", ["a", "bc"])
        nc.createDimension("label", 2)
        labels = nc.createVariable("labels", str, ("label",))
        labels[0] = "a"
        labels[1] = "bc"
        nc.createDimension("bytes", 8192)
        nc.createVariable("raw", "u1", ("bytes",))[:] = look_alike()
        sub = nc.createGroup("sub")
        sub.createDimension("w", 2)
        sub.createVariable("w", "i4", ("w",))[:] = [1, 2]
        sub.createVariable("amp", "f4", ("y", "w"))[:] = np.ones((4, 2), dtype=np.float32)


def h5py_strings(path):
    with h5py.File(path, "w") as f:
        f.attrs["title"] = "grid"
        f.attrs["labels"] = ["a", "bc"]
        raw = f.create_dataset("raw", data=look_alike())
        raw.attrs["units"] = "counts"


def h5py_scales(path):
    with h5py.File(path, "w") as f:
        f["y"] = np.arange(4.0)
        f["x"] = np.arange(3.0)
        f["amp"] = np.arange(12.0).reshape(4, 3)
        for axis, name in ((0, "y"), (1, "x")):
            f[name].make_scale(name)
            f["amp"].dims[axis].attach_scale(f[name])
        f["raw"] = look_alike()


def main(folder):
    netcdf4_python(os.path.join(folder, "netcdf4_python.nc"))
    h5py_strings(os.path.join(folder, "h5py_strings.h5"))
    h5py_scales(os.path.join(folder, "h5py_scales.h5"))


if __name__ == "__main__":
    main(sys.argv[1])
