#!/usr/bin/python3
"""Writes VTK XML files with VTK's own writers, for the reader's tests.

Usage: write_xml_with_vtk9.py OUTPUT_DIR
Writes image_<layout>_<compressor>.vti and grid_<layout>_<compressor>.vtu for
the layouts ascii, binary and appended (Base64) and the compressors none,
zlib, lz4 and lzma. The image's point array holds 8192 floats, exactly one
compressed block of VTK's default size.
"""
import os
import sys

import vtk


def image():
    data = vtk.vtkImageData()
    data.SetDimensions(32, 16, 16)
    data.SetOrigin(1.0, 2.0, 3.0)
    data.SetSpacing(0.5, 0.25, 2.0)
    values = vtk.vtkFloatArray()
    values.SetName("height")
    for i in range(32 * 16 * 16):
        values.InsertNextValue((i % 97) * 0.5)
    data.GetPointData().SetScalars(values)
    cells = vtk.vtkIntArray()
    cells.SetName("zone")
    for i in range(31 * 15 * 15):
        cells.InsertNextValue(i % 5 - 2)
    data.GetCellData().AddArray(cells)
    return data, vtk.vtkXMLImageDataWriter()


def grid():
    points = vtk.vtkPoints()
    points.SetDataTypeToFloat()
    for p in [(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1), (1, 1, 1)]:
        points.InsertNextPoint(p)
    data = vtk.vtkUnstructuredGrid()
    data.SetPoints(points)
    data.InsertNextCell(vtk.VTK_TETRA, 4, [0, 1, 2, 3])
    data.InsertNextCell(vtk.VTK_TRIANGLE, 3, [1, 2, 4])
    velocity = vtk.vtkDoubleArray()
    velocity.SetName("velocity")
    velocity.SetNumberOfComponents(3)
    for i in range(5):
        velocity.InsertNextTuple3(i, -i * 0.5, 0.25)
    data.GetPointData().SetVectors(velocity)
    return data, vtk.vtkXMLUnstructuredGridWriter()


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
    for name, make, extension in (("image", image, "vti"), ("grid", grid, "vtu")):
        for layout, set_layout in layouts.items():
            for compressor, set_compressor in compressors.items():
                data, writer = make()
                writer.SetInputData(data)
                set_layout(writer)
                set_compressor(writer)
                writer.SetFileName(os.path.join(out, f"{name}_{layout}_{compressor}.{extension}"))
                if writer.Write() != 1:
                    sys.exit(f"writing {name} {layout} {compressor} failed")


if __name__ == "__main__":
    main(sys.argv[1])
