"""Writes, with segyio, a 3D survey decimated for delivery: ten inlines and ten
crosslines kept out of every five, numbered as in the full survey.

Usage: write_decimated_survey.py PATH

Inlines 1000, 1005, ..., 1045 and crosslines 2000, 2005, ..., 2045; x is
45000 + 12.5 (xline - 2000) and y 670000 + 25 (iline - 1000), in centimetres
(scalar -100); 6 IEEE samples at 2 ms, sample s of a trace holding
10000 s + 100 (iline - 1000) + (xline - 2000).
"""
import sys

import numpy as np
import segyio

ILINES = list(range(1000, 1050, 5))
XLINES = list(range(2000, 2050, 5))
SAMPLES = 6


def main():
    layout = segyio.spec()
    layout.ilines = ILINES
    layout.xlines = XLINES
    layout.samples = list(range(SAMPLES))
    layout.format = 5
    layout.sorting = 2
    with segyio.create(sys.argv[1], layout) as f:
        f.bin.update(hns=SAMPLES, hdt=2000, format=5, mfeet=1)
        k = 0
        for il in ILINES:
            for xl in XLINES:
                f.header[k] = {
                    segyio.su.iline: il,
                    segyio.su.xline: xl,
                    segyio.su.cdpx: 4500000 + 1250 * (xl - 2000),
                    segyio.su.cdpy: 67000000 + 2500 * (il - 1000),
                    segyio.su.scalco: -100,
                    segyio.su.ns: SAMPLES,
                    segyio.su.dt: 2000,
                    segyio.su.trid: 1,
                }
                f.trace[k] = np.array([10000.0 * s + 100 * (il - 1000) + (xl - 2000) for s in range(SAMPLES)],
                                      dtype=np.float32)
                k += 1


if __name__ == "__main__":
    main()
