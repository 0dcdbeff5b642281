#!/usr/bin/python3
"""Writes legacy VTK files with VTK's own writers, for the reader's tests.

Usage: write_with_vtk9.py OUTPUT_DIR
Writes poly_<version>_<encoding>.vtk, grid_<version>_<encoding>.vtk and
ids_<version>_<encoding>.vtk for the versions 42 and 51 and the encodings
ascii and binary. The C++ test knows the values written here.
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


def ids():
    """Attributes that the reader steps over (global and pedigree ids, edge
    flags, an array's METADATA block) between two that it keeps."""
    points = vtk.vtkPoints()
    points.SetDataTypeToFloat()
    for p in [(0, 0, 0), (1, 0, 0), (0, 1, 0)]:
        points.InsertNextPoint(p)
    data = vtk.vtkPolyData()
    data.SetPoints(points)
    strips = vtk.vtkCellArray()
    strips.InsertNextCell(3, [0, 1, 2])
    data.SetStrips(strips)
    height = vtk.vtkFloatArray()
    height.SetName("height")
    for v in (0.5, 1.5, 2.5):
        height.InsertNextValue(v)
    data.GetPointData().SetScalars(height)
    global_ids = vtk.vtkIdTypeArray()
    global_ids.SetName("gid")
    for v in (10, 11, 12):
        global_ids.InsertNextValue(v)
    data.GetPointData().SetGlobalIds(global_ids)
    pedigree = vtk.vtkIdTypeArray()
    pedigree.SetName("ped")
    for v in (5, 6, 7):
        pedigree.InsertNextValue(v)
    data.GetPointData().SetPedigreeIds(pedigree)
    flags = vtk.vtkUnsignedCharArray()
    flags.SetName("edges")
    for v in (1, 0, 1):
        flags.InsertNextValue(v)
    data.GetPointData().SetAttribute(flags, vtk.vtkDataSetAttributes.EDGEFLAG)
    # Named components make the writer add a METADATA block after the array.
    pair = vtk.vtkFloatArray()
    pair.SetName("pair")
    pair.SetNumberOfComponents(2)
    pair.SetComponentName(0, "low")
    pair.SetComponentName(1, "high")
    for v in (1, 2, 3, 4, 5, 6):
        pair.InsertNextValue(v)
    data.GetPointData().AddArray(pair)
    depth = vtk.vtkIntArray()
    depth.SetName("depth")
    for v in (-1, -2, -3):
        depth.InsertNextValue(v)
    data.GetPointData().AddArray(depth)
    cell_ids = vtk.vtkIdTypeArray()
    cell_ids.SetName("cell_gid")
    cell_ids.InsertNextValue(3)
    data.GetCellData().SetGlobalIds(cell_ids)
    names = vtk.vtkStringArray()
    names.SetName("cell_names")
    names.InsertNextValue("first strip")
    data.GetCellData().SetPedigreeIds(names)
    zone = vtk.vtkIntArray()
    zone.SetName("zone")
    zone.InsertNextValue(4)
    data.GetCellData().AddArray(zone)
    return data, vtk.vtkPolyDataWriter()


def main():
    out = sys.argv[1]
    for name, build in (("poly", poly_data), ("grid", grid), ("ids", ids)):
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
