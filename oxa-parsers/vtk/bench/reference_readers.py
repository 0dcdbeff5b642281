#!/usr/bin/python3
"""Writes the benchmark's triangle mesh with VTK's own writers, and times
VTK's readers and meshio on a file, for comparison with our reader.

  reference_readers.py write FOLDER SIDE   -> FOLDER/mesh.vtk, FOLDER/mesh.vtu (appended,
                                              zlib), FOLDER/mesh_appended_base64.vtu and
                                              FOLDER/mesh_inline_base64.vtu (no compression)
  reference_readers.py time READER FILE    -> seconds of one read on stdout
READER is one of: vtk, meshio.
"""
import sys
import time


def write(folder, side):
    import numpy as np
    import vtk
    from vtk.util import numpy_support

    side = int(side)
    xs, ys = np.meshgrid(np.arange(side, dtype=np.float64), np.arange(side, dtype=np.float64))
    zs = np.sin(xs * 0.01) * np.cos(ys * 0.01) * 50.0
    coords = np.column_stack([xs.ravel() * 10.0 + 500000.0, ys.ravel() * 10.0 + 5800000.0, zs.ravel()])
    points = vtk.vtkPoints()
    points.SetData(numpy_support.numpy_to_vtk(coords.astype(np.float32), deep=True))

    i, j = np.meshgrid(np.arange(side - 1), np.arange(side - 1))
    a = (j * side + i).ravel()
    tris = np.concatenate([np.column_stack([a, a + 1, a + side]), np.column_stack([a + 1, a + side + 1, a + side])])
    cells = vtk.vtkCellArray()
    offsets = numpy_support.numpy_to_vtkIdTypeArray(np.arange(0, 3 * len(tris) + 1, 3, dtype=np.int64), deep=True)
    connectivity = numpy_support.numpy_to_vtkIdTypeArray(tris.ravel().astype(np.int64), deep=True)
    cells.SetData(offsets, connectivity)

    grid = vtk.vtkUnstructuredGrid()
    grid.SetPoints(points)
    grid.SetCells(vtk.VTK_TRIANGLE, cells)
    depth = numpy_support.numpy_to_vtk(zs.ravel().astype(np.float32), deep=True)
    depth.SetName("depth")
    grid.GetPointData().AddArray(depth)

    legacy = vtk.vtkUnstructuredGridWriter()
    legacy.SetFileName(folder + "/mesh.vtk")
    legacy.SetFileTypeToBinary()
    legacy.SetInputData(grid)
    legacy.Write()

    xml = vtk.vtkXMLUnstructuredGridWriter()
    xml.SetFileName(folder + "/mesh.vtu")
    xml.SetDataModeToAppended()
    xml.EncodeAppendedDataOn()
    xml.SetCompressorTypeToZLib()
    xml.SetInputData(grid)
    xml.Write()

    for name, appended in (("mesh_appended_base64.vtu", True), ("mesh_inline_base64.vtu", False)):
        plain = vtk.vtkXMLUnstructuredGridWriter()
        plain.SetFileName(folder + "/" + name)
        if appended:
            plain.SetDataModeToAppended()
            plain.EncodeAppendedDataOn()
        else:
            plain.SetDataModeToBinary()
        plain.SetCompressorTypeToNone()
        plain.SetInputData(grid)
        plain.Write()


def read_vtk(path):
    import vtk
    reader = vtk.vtkUnstructuredGridReader() if path.endswith(".vtk") else vtk.vtkXMLUnstructuredGridReader()
    reader.SetFileName(path)
    if path.endswith(".vtk"):
        reader.ReadAllScalarsOn()
    reader.Update()
    return reader.GetOutput().GetNumberOfPoints()


def read_meshio(path):
    import meshio
    return len(meshio.read(path).points)


def main():
    if sys.argv[1] == "write":
        write(sys.argv[2], sys.argv[3])
        return
    reader = {"vtk": read_vtk, "meshio": read_meshio}[sys.argv[2]]
    if sys.argv[2] == "vtk":
        import vtk  # noqa: F401  (the import is not part of the read)
    else:
        import meshio  # noqa: F401
    start = time.perf_counter()
    count = reader(sys.argv[3])
    elapsed = time.perf_counter() - start
    if count <= 0:
        sys.exit("nothing read")
    print(elapsed)


if __name__ == "__main__":
    main()
