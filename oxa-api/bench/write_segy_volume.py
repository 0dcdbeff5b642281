"""Writes a SEG-Y volume of about MB megabytes with segyio, as a survey's
processing software writes one: IEEE floats, big-endian, 1000 samples of
4 ms per trace, 500 crosslines per inline, band-limited random amplitudes.

Usage: write_segy_volume.py OUT MB

The file is written under a temporary name and renamed when complete, so
that a file at OUT is always whole.
"""
import os
import sys

import numpy as np
import segyio

SAMPLES = 1000
CROSSLINES = 500
TRACE_BYTES = 240 + 4 * SAMPLES


def amplitudes(rng, traces):
    """A resonant filter over white noise, trace by trace: the band-limited
    look of recorded amplitudes, which no compressor shrinks much."""
    noise = rng.uniform(-0.5, 0.5, size=(traces, SAMPLES)) * 200.0
    out = np.empty((traces, SAMPLES), dtype=np.float64)
    y1 = np.zeros(traces)
    y2 = np.zeros(traces)
    for s in range(SAMPLES):
        y = 1.6 * y1 - 0.8 * y2 + noise[:, s]
        out[:, s] = y
        y2, y1 = y1, y
    return out.astype(np.float32)


def main():
    out, mb = sys.argv[1], int(sys.argv[2])
    traces = (mb << 20) // TRACE_BYTES
    inlines = max(1, (traces + CROSSLINES - 1) // CROSSLINES)
    spec = segyio.spec()
    spec.ilines = list(range(1, inlines + 1))
    spec.xlines = list(range(1, CROSSLINES + 1))
    spec.samples = [4.0 * s for s in range(SAMPLES)]
    spec.format = 5
    spec.sorting = 2
    partial = out + ".partial"
    rng = np.random.default_rng(42)
    with segyio.create(partial, spec) as f:
        k = 0
        for il in spec.ilines:
            values = amplitudes(rng, CROSSLINES)
            for n, xl in enumerate(spec.xlines):
                f.header[k] = {
                    segyio.su.tracl: k + 1,
                    segyio.su.iline: il,
                    segyio.su.xline: xl,
                    segyio.su.cdpx: 10 * (1000 + 25 * xl),
                    segyio.su.cdpy: 10 * (2000 + 25 * il),
                    segyio.su.scalco: -10,
                    segyio.su.ns: SAMPLES,
                    segyio.su.dt: 4000,
                }
                f.trace[k] = values[n]
                k += 1
    os.replace(partial, out)


if __name__ == "__main__":
    main()
