#!/usr/bin/python3
"""Writes meshes with VTK's own XML writer, for the reader's tests.

Usage: write_meshes_with_vtk9.py OUTPUT_DIR
Writes tin_<layout>_<compressor>.vtu (a triangulated surface of Float32
points, little-endian, 32-bit block headers) and tets_<layout>_<compressor>.vtu
(a tetrahedral mesh of Float64 points, big-endian, 64-bit block headers) for
the layouts ascii, binary and appended (Base64) and the compressors none,
zlib, lz4 and lzma. Each array of points and cells spans several compressed
blocks of VTK's default size, the last one short.
"""
import os
import sys

import vtk


def tin():
    side = 97
    points = vtk.vtkPoints()
    points.SetDataTypeToFloat()
    for j in range(side):
        for i in range(side):
            points.InsertNextPoint(1000.0 + i * 2.5, 2000.0 + j * 1.5, (i * 7 + j * 3) % 11 - 5.0)
    data = vtk.vtkUnstructuredGrid()
    data.SetPoints(points)
    zone = vtk.vtkIntArray()
    zone.SetName("zone")
    for j in range(side - 1):
        for i in range(side - 1):
            a = j * side + i
            data.InsertNextCell(vtk.VTK_TRIANGLE, 3, [a, a + 1, a + side])
            data.InsertNextCell(vtk.VTK_TRIANGLE, 3, [a + 1, a + side + 1, a + side])
            zone.InsertNextValue((i + j) % 5 - 2)
            zone.InsertNextValue((i * j) % 7)
    height = vtk.vtkFloatArray()
    height.SetName("height")
    for k in range(side * side):
        height.InsertNextValue(k * 0.25)
    data.GetPointData().AddArray(height)
    data.GetCellData().AddArray(zone)
    return data, lambda w: None


def tets():
    side = 25
    points = vtk.vtkPoints()
    points.SetDataTypeToDouble()
    for k in range(side):
        for j in range(side):
            for i in range(side):
                points.InsertNextPoint(i * 0.1, j * 0.2, k * 0.3 + 0.001 * i * j)
    data = vtk.vtkUnstructuredGrid()
    data.SetPoints(points)
    rock = vtk.vtkDoubleArray()
    rock.SetName("rock")
    for k in range(side - 1):
        for j in range(side - 1):
            for i in range(side - 1):
                a = (k * side + j) * side + i
                data.InsertNextCell(vtk.VTK_TETRA, 4, [a, a + 1, a + side, a + side * side])
                rock.InsertNextValue(i + 0.5 * j - 0.25 * k)
    data.GetCellData().AddArray(rock)

    def settings(writer):
        writer.SetByteOrderToBigEndian()
        writer.SetHeaderTypeToUInt64()

    return data, settings


def main(out):
    compressors = {
        "none": lambda w: w.SetCompressorTypeToNone(),
        "zlib": lambda w: w.SetCompressorTypeToZLib(),
        "lz4": lambda w: w.SetCompressorTypeToLZ4(),
        "lzma": lambda w: w.SetCompressorTypeToLZMA(),
    }
    layouts = {
        "ascii": lambda w: w.SetDataModeToAscii(),
        "binary": lambda w: w.SetDataModeToBinary(),
        "appended": lambda w: (w.SetDataModeToAppended(), w.SetEncodeAppendedData(True)),
    }
    for name, make in (("tin", tin), ("tets", tets)):
        for layout, set_layout in layouts.items():
            for compressor, set_compressor in compressors.items():
                data, settings = make()
                writer = vtk.vtkXMLUnstructuredGridWriter()
                writer.SetInputData(data)
                settings(writer)
                set_layout(writer)
                set_compressor(writer)
                writer.SetFileName(os.path.join(out, f"{name}_{layout}_{compressor}.vtu"))
                if writer.Write() != 1:
                    sys.exit(f"writing {name} {layout} {compressor} failed")


if __name__ == "__main__":
    main(sys.argv[1])
