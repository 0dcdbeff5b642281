/*
 * Holds the sample VTK files as string literals in one table and hands it out by reference. Short
 * value runs are generated by a small number-writing helper and joined into the literals when the
 * table is first built. The serial piece file that the parallel file points to starts out empty
 * and gets its text from the plain mesh entry in a second pass, so the two cannot drift apart.
 * Callers use some entries by position as well as by name, so the order of the table is part of
 * its contract.
 */
#include "fixtures.hpp"

namespace oxa::parsers::vtk::testing {

namespace {

// Writes an evenly stepped run as text, separated by blanks and closed by a newline, so that a
// further section can follow directly. std::to_string gives six decimals: numbers(3, 0.5, 0.25) is
// "0.500000 0.750000 1.000000" and a newline. Steps that need more decimals would be rounded in
// the file. A count of 0 gives an empty string without the newline.
std::string numbers(int count, double first, double step) {
  std::string out;
  for (int i = 0; i < count; ++i) out += std::to_string(first + i * step) + (i + 1 < count ? " " : "\n");
  return out;
}

// One value per node of cube.vtk: DIMENSIONS 3 4 5 make 3 * 4 * 5 = 60, the number its POINT_DATA
// line declares. They run from 0.25 to 59.25, and the import test expects that same ramp.
std::string image_values() { return numbers(60, 0.25, 1.0); }

}  // namespace

// Positions matter: entry 0 must stay the legacy file points.vtk, whose text a test of file
// extensions borrows, and entry 7 must stay mesh.vtu, which is copied into its piece file below.
// Add new files at the end, or adjust those indices.
const std::vector<FixtureFile>& importable_fixtures() {
  static const std::vector<FixtureFile> files = {
      {"points.vtk",
       "# vtk DataFile Version 3.0\nBorehole 7\nASCII\nDATASET POLYDATA\nPOINTS 4 float\n"
       "0 0 0 1 0 0 1 1 0 0 1 2\nPOINT_DATA 4\nSCALARS depth double 1\nLOOKUP_TABLE default\n1.5 2.5 3.5 4.5\n"
       "VECTORS flow float\n1 0 0 0 1 0 0 0 1 1 1 1\n"},
      {"lines.vtk",
       "# vtk DataFile Version 3.0\nfaults\nASCII\nDATASET POLYDATA\nPOINTS 5 double\n"
       "0 0 0 1 0 0 2 0 0 0 5 0 1 5 0\nLINES 3 9\n3 0 1 2\n1 3\n2 3 4\n"
       "CELL_DATA 3\nSCALARS zone int 1\nLOOKUP_TABLE default\n7 8 9\n"
       "POINT_DATA 5\nSCALARS code unsigned_char 1\nLOOKUP_TABLE default\n200 1 2 3 255\n"},
      {"strips.vtk",
       "# vtk DataFile Version 3.0\nstrips\nASCII\nDATASET UNSTRUCTURED_GRID\nPOINTS 6 float\n"
       "0 0 0 1 0 0 0 1 0 1 1 0 0 2 0 2 0 0\nCELLS 2 10\n5 0 1 2 3 4\n3 1 2 5\nCELL_TYPES 2\n6\n6\n"
       "CELL_DATA 2\nSCALARS id short 1\nLOOKUP_TABLE default\n-3 4\n"
       "FIELD FieldData 3\nA 1 2 float\n0.5 1.5\nB 3 2 float\n1 2 3 4 5 6\nC 1 2 unsigned_int\n4294967295 0\n"},
      {"tets.vtk",
       "# vtk DataFile Version 3.0\nsolid\nASCII\nDATASET UNSTRUCTURED_GRID\nPOINTS 5 float\n"
       "0 0 0 1 0 0 0 1 0 0 0 1 1 1 1\nCELLS 2 10\n4 0 1 2 3\n4 1 2 3 4\nCELL_TYPES 2\n10\n10\n"
       "POINT_DATA 5\nSCALARS t float 1\nLOOKUP_TABLE default\n10 11 12 13 14\n"},
      {"cube.vtk",
       "# vtk DataFile Version 3.0\ncube\nASCII\nDATASET STRUCTURED_POINTS\nDIMENSIONS 3 4 5\n"
       "ORIGIN 10 20 30\nSPACING 1 2 0.5\nPOINT_DATA 60\nSCALARS amp float 1\nLOOKUP_TABLE default\n" +
           image_values()},
      {"sgrid.vtk",
       "# vtk DataFile Version 3.0\nbent\nASCII\nDATASET STRUCTURED_GRID\nDIMENSIONS 3 2 1\nPOINTS 6 float\n"
       "0 0 0 1 0 0.5 2 0 1 0 1 0 1 1 0.5 2 1 1\nPOINT_DATA 6\nSCALARS p int 1\nLOOKUP_TABLE default\n1 2 3 4 5 6\n"},
      {"dem.vtk",
       "# vtk DataFile Version 3.0\ndem\nASCII\nDATASET UNSTRUCTURED_GRID\nPOINTS 12 double\n"
       "100 200 1 110 200 2 120 200 3 130 200 4 100 205 5 110 205 6 120 205 7 130 205 8 "
       "100 210 9 110 210 10 120 210 11 130 210 12\n"
       "CELLS 6 30\n4 0 1 5 4\n4 1 2 6 5\n4 2 3 7 6\n4 4 5 9 8\n4 5 6 10 9\n4 6 7 11 10\n"
       "CELL_TYPES 6\n9\n9\n9\n9\n9\n9\n"
       "CELL_DATA 6\nSCALARS facies int 1\nLOOKUP_TABLE default\n1 2 3 4 5 6\n"
       "POINT_DATA 12\nSCALARS slope float 1\nLOOKUP_TABLE default\n" +
           numbers(12, 0.5, 0.25)},
      {"mesh.vtu",
       R"(<?xml version="1.0"?>
<VTKFile type="UnstructuredGrid" version="1.0" byte_order="LittleEndian" header_type="UInt32">
  <UnstructuredGrid>
    <Piece NumberOfPoints="4" NumberOfCells="2">
      <PointData Scalars="h">
        <DataArray type="Float64" Name="h" format="ascii">1 2 3 4</DataArray>
      </PointData>
      <CellData>
        <DataArray type="Int32" Name="zone" format="ascii">5 6</DataArray>
        <DataArray type="Float32" Name="normal" NumberOfComponents="3" format="ascii">0 0 1 0 0 1</DataArray>
      </CellData>
      <Points>
        <DataArray type="Float32" NumberOfComponents="3" format="ascii">0 0 0 1 0 0 0 1 0 1 1 0</DataArray>
      </Points>
      <Cells>
        <DataArray type="Int64" Name="connectivity" format="ascii">0 1 2 2 1 3</DataArray>
        <DataArray type="Int64" Name="offsets" format="ascii">3 6</DataArray>
        <DataArray type="UInt8" Name="types" format="ascii">5 5</DataArray>
      </Cells>
    </Piece>
  </UnstructuredGrid>
</VTKFile>
)"},
      {"parts/mesh_0.vtu", ""},  // filled below with the text of mesh.vtu
      {"mesh.pvtu",
       R"(<?xml version="1.0"?>
<VTKFile type="PUnstructuredGrid" version="1.0" byte_order="LittleEndian" header_type="UInt32">
  <PUnstructuredGrid GhostLevel="0">
    <PPointData Scalars="h"><PDataArray type="Float64" Name="h"/></PPointData>
    <PCellData><PDataArray type="Int32" Name="zone"/></PCellData>
    <PPoints><PDataArray type="Float32" NumberOfComponents="3"/></PPoints>
    <Piece Source="parts/mesh_0.vtu"/>
  </PUnstructuredGrid>
</VTKFile>
)"},
      {"image.vti",
       R"(<?xml version="1.0"?>
<VTKFile type="ImageData" version="1.0" byte_order="LittleEndian" header_type="UInt32">
  <ImageData WholeExtent="2 5 0 3 1 1" Origin="1.5 2.5 -10" Spacing="-1 1 1">
    <Piece Extent="2 5 0 3 1 1">
      <CellData>
        <DataArray type="Int16" Name="rock" format="ascii">1 2 3 4 5 6 7 8 9</DataArray>
      </CellData>
    </Piece>
  </ImageData>
</VTKFile>
)"},
      {"grid.vts",
       R"(<?xml version="1.0"?>
<VTKFile type="StructuredGrid" version="1.0" byte_order="LittleEndian" header_type="UInt32">
  <StructuredGrid WholeExtent="0 2 0 1 0 0">
    <Piece Extent="0 2 0 1 0 0">
      <PointData>
        <DataArray type="Float64" Name="poro" format="ascii">0.1 0.2 0.3 0.4 0.5 0.6</DataArray>
      </PointData>
      <Points>
        <DataArray type="Float64" NumberOfComponents="3" format="ascii">0 0 0 1 0 0 2 0 0 0 1 0 1 1 0 2 1 0</DataArray>
      </Points>
    </Piece>
  </StructuredGrid>
</VTKFile>
)"},
      {"wells.vtp",
       R"(<?xml version="1.0"?>
<VTKFile type="PolyData" version="1.0" byte_order="LittleEndian" header_type="UInt32">
  <PolyData>
    <Piece NumberOfPoints="4" NumberOfVerts="0" NumberOfLines="1" NumberOfStrips="0" NumberOfPolys="0">
      <CellData>
        <DataArray type="Int8" Name="well" format="ascii">-3</DataArray>
      </CellData>
      <Points>
        <DataArray type="Float32" NumberOfComponents="3" format="ascii">0 0 0 0 0 -1 0 0 -2 0 1 -3</DataArray>
      </Points>
      <Lines>
        <DataArray type="Int32" Name="connectivity" format="ascii">3 2 1 0</DataArray>
        <DataArray type="Int32" Name="offsets" format="ascii">4</DataArray>
      </Lines>
      <Polys>
        <DataArray type="Int32" Name="connectivity" format="ascii"></DataArray>
        <DataArray type="Int32" Name="offsets" format="ascii"></DataArray>
      </Polys>
    </Piece>
  </PolyData>
</VTKFile>
)"},
  };
  // The table above is const, so the piece text is filled into a copy, and this second static
  // keeps the result. The lambda runs once, on the first call; the language makes that
  // initialization happen once even when several threads arrive together.
  static const std::vector<FixtureFile> filled = [] {
    auto out = files;
    // The piece is found by its name, but its source by position: index 7 counts from 0 at
    // points.vtk. With another entry there, mesh.pvtu would lead to the wrong mesh or to a file of
    // another kind.
    for (auto& f : out)
      if (f.name == "parts/mesh_0.vtu") f.text = out[7].text;
    return out;
  }();
  // The reference is to a static, so callers may keep it and its strings for as long as the
  // program runs.
  return filled;
}

}  // namespace oxa::parsers::vtk::testing
