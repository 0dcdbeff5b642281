#!/usr/bin/python3
"""Writes legacy VTK files with VTK's own writers, for the reader's tests.

Usage: write_with_vtk9.py OUTPUT_DIR
Writes poly_<version>_<encoding>.vtk and grid_<version>_<encoding>.vtk for the
versions 42 and 51 and the encodings ascii and binary. The C++ test knows the
values written here.
"""
import os
import sys

import vtk


def poly_data():
    points = vtk.vtkPoints()
    points.SetDataTypeToFloat()
    for p in [(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1.5)]:
        points.InsertNextPoint(p)
    data = vtk.vtkPolyData()
    data.SetPoints(points)
    polys = vtk.vtkCellArray()
    polys.InsertNextCell(3, [0, 1, 2])
    polys.InsertNextCell(3, [0, 1, 3])
    data.SetPolys(polys)
    lines = vtk.vtkCellArray()
    lines.InsertNextCell(3, [1, 2, 3])
    data.SetLines(lines)
    temperature = vtk.vtkFloatArray()
    temperature.SetName("temperature")
    for v in (1.5, 2.5, -3.5, 4.25):
        temperature.InsertNextValue(v)
    data.GetPointData().SetScalars(temperature)
    zone = vtk.vtkIntArray()
    zone.SetName("zone")
    for v in (7, -8, 9):
        zone.InsertNextValue(v)
    data.GetCellData().AddArray(zone)
    return data, vtk.vtkPolyDataWriter()


def grid():
    points = vtk.vtkPoints()
    points.SetDataTypeToDouble()
    for p in [(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1)]:
        points.InsertNextPoint(p)
    data = vtk.vtkUnstructuredGrid()
    data.SetPoints(points)
    data.InsertNextCell(vtk.VTK_TETRA, 4, [0, 1, 2, 3])
    data.InsertNextCell(vtk.VTK_TRIANGLE, 3, [1, 2, 3])
    flow = vtk.vtkDoubleArray()
    flow.SetName("flow")
    flow.SetNumberOfComponents(3)
    for i in range(4):
        flow.InsertNextTuple3(i, 2 * i, 0.5)
    data.GetPointData().SetVectors(flow)
    return data, vtk.vtkUnstructuredGridWriter()


def main():
    out = sys.argv[1]
    for name, build in (("poly", poly_data), ("grid", grid)):
        for version in (42, 51):
            for encoding in ("ascii", "binary"):
                data, writer = build()
                writer.SetInputData(data)
                writer.SetFileVersion(version)
                if encoding == "ascii":
                    writer.SetFileTypeToASCII()
                else:
                    writer.SetFileTypeToBinary()
                writer.SetFileName(os.path.join(out, f"{name}_{version}_{encoding}.vtk"))
                if not writer.Write():
                    sys.exit(f"writing {name} {version} {encoding} failed")


if __name__ == "__main__":
    main()
