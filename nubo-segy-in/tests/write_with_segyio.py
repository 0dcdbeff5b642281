"""Writes small SEG-Y files with segyio and what segyio reads back from them.

Usage: write_with_segyio.py OUTDIR

For every case, OUTDIR/<name>.sgy is the file and OUTDIR/<name>.json holds the
binary-header fields, the textual header and every trace's header fields and
samples as segyio reads them, for the tests to compare with our reading.

segyio leaves the fixed-length flag 0, as most files in the field do. The
varying-length cases splice traces of files segyio wrote with other sample
counts into one file; their lengths add up to what traces of the binary
header's length would take, so that the file's size alone does not tell.
"""
import json
import math
import os
import sys

import numpy as np
import segyio

CASES = [
    # name, sample format, byte order
    ("ibm_big", 1, "big"),
    ("ieee_little", 5, "little"),
    ("ieee_big", 5, "big"),
    ("int32_big", 2, "big"),
    ("int16_little", 3, "little"),
]
VARYING = [
    # name, sample format, byte order, samples of each trace
    ("ieee_varying_big", 5, "big", [50, 50, 50, 60, 40, 50, 50, 50, 50, 50, 60, 40]),
    ("int16_varying_little", 3, "little", [40, 60, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50]),
]
WIDTH = {1: 4, 2: 4, 3: 2, 5: 4}
ILINES = [10, 11, 12]
XLINES = [20, 21, 22, 23]
SAMPLES = 50


def sample_values(fmt, il, xl, samples=SAMPLES):
    t = np.arange(samples, dtype=np.float64)
    if fmt in (1, 5):
        v = 1000.0 * np.sin(0.3 * t + il) * np.exp(-0.01 * t) + xl * 0.125
    else:
        v = np.round(3000.0 * np.cos(0.2 * t + xl) - il)
        return v.astype(np.int32 if fmt == 2 else np.int16)
    return v.astype(np.float32)


def write(path, fmt, endian, samples=SAMPLES):
    layout = segyio.spec()
    layout.ilines = ILINES
    layout.xlines = XLINES
    layout.samples = list(range(samples))
    layout.format = fmt
    layout.sorting = 2
    layout.endian = endian
    with segyio.create(path, layout) as f:
        f.text[0] = segyio.tools.create_text_header(
            {1: "CROSS CHECK WRITTEN BY SEGYIO", 2: "FORMAT %d %s ENDIAN" % (fmt, endian.upper())})
        f.bin.update(hns=samples, format=fmt, jobid=77, mfeet=1)
        k = 0
        for il in ILINES:
            for xl in XLINES:
                f.header[k] = {
                    segyio.su.tracl: k + 1,
                    segyio.su.tracr: k + 1,
                    segyio.su.iline: il,
                    segyio.su.xline: xl,
                    segyio.su.cdpx: 500000 + 25 * xl,
                    segyio.su.cdpy: 6000000 + 25 * il,
                    segyio.su.sx: 123456789 + k,
                    segyio.su.scalco: -100,
                    segyio.su.ns: samples,
                    segyio.su.dt: 4000,
                    segyio.su.trid: 1,
                }
                f.trace[k] = sample_values(fmt, il, xl, samples)
                k += 1


def read_back(path, endian):
    out = {"traces": []}
    with segyio.open(path, ignore_geometry=True, endian=endian) as f:
        out["text"] = f.text[0].decode("ascii", errors="replace")
        out["bin"] = {
            "no_samples": f.bin[segyio.BinField.Samples],
            "sample_interval": f.bin[segyio.BinField.Interval],
            "format": f.bin[segyio.BinField.Format],
            "job_id": f.bin[segyio.BinField.JobID],
            "measurement_system": f.bin[segyio.BinField.MeasurementSystem],
        }
        for k in range(f.tracecount):
            h = f.header[k]
            samples = [float(v) for v in np.asarray(f.trace[k], dtype=np.float64)]
            assert all(math.isfinite(v) for v in samples)
            out["traces"].append({
                "trace_sequence_on_line": h[segyio.TraceField.TRACE_SEQUENCE_LINE],
                "inline": h[segyio.TraceField.INLINE_3D],
                "crossline": h[segyio.TraceField.CROSSLINE_3D],
                "x": h[segyio.TraceField.CDP_X],
                "y": h[segyio.TraceField.CDP_Y],
                "source_x": h[segyio.TraceField.SourceX],
                "coordinate_scalar": h[segyio.TraceField.SourceGroupScalar],
                "no_samples": h[segyio.TraceField.TRACE_SAMPLE_COUNT],
                "sample_interval": h[segyio.TraceField.TRACE_SAMPLE_INTERVAL],
                "samples": samples,
            })
    return out


def write_varying(outdir, name, fmt, endian, lengths):
    """Trace k of the file written with lengths[k] samples, behind the headers
    of the one written with SAMPLES."""
    sources = {}
    for n in sorted(set(lengths) | {SAMPLES}):
        path = os.path.join(outdir, "%s_%d.part" % (name, n))
        write(path, fmt, endian, n)
        with open(path, "rb") as f:
            sources[n] = (f.read(), read_back(path, endian))
        os.remove(path)
    data, expected = sources[SAMPLES]
    out = bytearray(data[:3600])
    for k, n in enumerate(lengths):
        size = 240 + n * WIDTH[fmt]
        out += sources[n][0][3600 + k * size:3600 + (k + 1) * size]
        expected["traces"][k] = sources[n][1]["traces"][k]
    assert len(out) == len(data)
    with open(os.path.join(outdir, name + ".sgy"), "wb") as f:
        f.write(out)
    return expected


def main():
    outdir = sys.argv[1]
    cases = [(name, fmt, endian, None) for name, fmt, endian in CASES] + VARYING
    for name, fmt, endian, lengths in cases:
        path = os.path.join(outdir, name + ".sgy")
        if lengths:
            expected = write_varying(outdir, name, fmt, endian, lengths)
        else:
            write(path, fmt, endian)
            expected = read_back(path, endian)
        expected["format_name"] = {1: "IbmFloat32", 2: "Int32", 3: "Int16", 5: "Float32"}[fmt]
        expected["little_endian"] = endian == "little"
        with open(os.path.join(outdir, name + ".json"), "w") as f:
            json.dump(expected, f)


if __name__ == "__main__":
    main()
