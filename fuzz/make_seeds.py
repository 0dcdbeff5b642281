#!/usr/bin/python3
"""Writes the generated seeds of the fuzz targets into fuzz/corpus/<target>/

Small, valid inputs of each form, like the readers' test fixtures; the
fuzzer grows its own corpus from them. Uses Debian's gdal-bin (ogr2ogr) and
python3-h5py. Run with /usr/bin/python3 from the repository root or
anywhere: the corpus lands beside this script.
"""
import io
import os
import struct
import subprocess
import sys
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")
SEP = b"\n--next-file--\n"  # fuzz_target.hpp's kFileSeparator


def put(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def stl():
    put("stl", "ascii.stl", "solid s\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\n"
        "vertex 0 1 0\nendloop\nendfacet\nendsolid s\n")
    tri = struct.pack("<12fH", 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0)
    put("stl", "binary.stl", b"\0" * 80 + struct.pack("<I", 2) + tri + tri)


OBJ = "o box\nv 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvn 0 0 1\nf 1/1/1 2/2/1 3\nf 1 3 4\nl 1 2\n"
OBJ_MTL = ("mtllib f.mtl\nusemtl red\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n", "newmtl red\nKd 1 0 0\nd 0.5\nmap_Kd a.png\n")


def obj():
    for target in ("obj", "obj_loader"):
        put(target, "faces.obj", OBJ)
        put(target, "material.obj", OBJ_MTL[0].encode() + SEP + OBJ_MTL[1].encode())


def gocad():
    head = "GOCAD {} 1\nHEADER {{\nname:obj\n}}\n"
    put("gocad", "tsurf.ts", head.format("TSurf") + "PROPERTIES a\nTFACE\nPVRTX 1 0 0 0 5\nPVRTX 2 1 0 0 6\n"
        "PVRTX 3 0 1 0 7\nTRGL 1 2 3\nEND\n")
    put("gocad", "pline.pl", head.format("PLine") + "ILINE\nVRTX 1 0 0 0\nVRTX 2 1 0 0\nSEG 1 2\nEND\n")
    put("gocad", "vset.vs", head.format("VSet") + "VRTX 1 0 0 0\nVRTX 2 1 1 1\nEND\n")


def be(fmt, values):
    return struct.pack(">%d%s" % (len(values), fmt), *values)


# The gocad_grids target names the companion files "c1@@" .. "c4@@".
GRID_AXES = "AXIS_U 100 0 0\nAXIS_V 0 50 0\nAXIS_W 0 0 10\nAXIS_MIN 0 0 0\nAXIS_MAX 1 1 1\n"


def gocad_grids():
    head = "GOCAD {} 1\nHEADER {{\nname:{}\n}}\n"
    flags = b"XXXX" + b"".join(bytes([n % 2, n]) for n in range(12)) + b"tail"
    voxet = (head.format("Voxet", "voxet") + "AXIS_O 5 6 7\n" + GRID_AXES + "AXIS_N 3 2 2\n"
             "FLAGS_FILE c1@@\nFLAGS_OFFSET 4\nFLAGS_ESIZE 2\nFLAGS_BIT_LENGTH 16\nFLAGS_ARRAY_LENGTH 12\n"
             "REGION top 1\nREGION base 0\n"
             "PROPERTY 1 porosity\nPROP_ESIZE 1 4\nPROP_ETYPE 1 IEEE\nPROP_NO_DATA_VALUE 1 -99999.99\n"
             "PROP_FILE 1 c2@@\nPROPERTY 2 facies\nPROP_ESIZE 2 2\nPROP_SIGNED 2 1\nPROP_STORAGE_TYPE 2 Short\n"
             "INTERPOLATION_METHOD Block\nPROP_FILE 2 c3@@\nEND\n")
    put("gocad_grids", "voxet", SEP.join([
        voxet.encode(), flags, be("f", [0.1, 0.2, -99999.99, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0, 1.1, 1.2]),
        be("h", [1, 2, 3, -9999, 5, 6, 7, 8, 9, 10, 11, -12])]))
    gsurf = (head.format("GSurf", "gsurf") + "ORIGIN 10 20 3\n" + GRID_AXES.replace("AXIS_U 100", "AXIS_U 30")
             + "AXIS_N 3 2\nPROPERTY 1 Z\nPROP_ESIZE 1 4\nPROP_ETYPE 1 IEEE\nPROP_FILE 1 c1@@\n"
             "PROPERTY 2 porosity\nPROP_ESIZE 2 4\nPROP_TYPE 2 ieee\nPROP_FILE 2 c2@@\nEND\n")
    put("gocad_grids", "gsurf", SEP.join([
        gsurf.encode(), be("f", [1.5, -9999.0, 3.0, 4.0, 5.25, 6.0]), be("f", [0.5, 0.25, -9999.0, 1.0, 2.0, 3.0])]))
    sgrid = (head.format("SGrid", "sgrid") + "AXIS_N 3 2 2\nPROP_ALIGNMENT CELLS\nPOINTS_FILE c1@@\n"
             "FLAGS_FILE c2@@\nREGION_FLAGS_FILE c3@@\nREGION_FLAGS_OFFSET 0\nREGION_FLAGS_ESIZE 1\n"
             "REGION_FLAGS_BIT_LENGTH 8\nREGION_FLAGS_ARRAY_LENGTH 2\nREGION all 0\nREGION east 1\n"
             "PROPERTY 1 perm\nPROP_ESIZE 1 4\nPROP_ETYPE 1 IEEE\nPROP_FILE 1 c4@@\n"
             "SPLIT 1 0 1 10.5 0.5 100 7 1 0 0 0 0 0 0 1\nSPLIT 2 1 0 20 10 50 8 0 1 0 0 0 0 1 0\n"
             "FACE_SET fault1 2\n0 0+\n1 2-\nSIDED_FACE_SET fault1 1\n1 1\nEND\n")
    points = [v for k in range(2) for j in range(2) for i in range(3) for v in (10.0 * i, 10.0 * j, 100.0 * k)]
    put("gocad_grids", "sgrid", SEP.join([
        sgrid.encode(), be("f", points), b"".join(bytes([0, 0, 0, n]) for n in range(12)), bytes([1, 3]),
        be("f", [12.5, -9999.0])]))


def sfs():
    put("sfs", "lines.sfs", "multilinestring z ((0 0 0, 1 0 0, 1 1 0), (5 5 5, 6 6 6))")
    put("sfs", "tin.sfs", "tin z (((0 0 0, 1 0 0, 0 1 0, 0 0 0)), ((1 0 0, 1 1 0, 0 1 0, 1 0 0)))")
    put("sfs", "mixed.sfs", "multipoint z ((1 2 3), (4 5 6))\n\n  multilinestring ((0 0, 1 1))")


def sfs_plus():
    put("sfs_plus", "nets.sfs", "trianglenet z ((0 0 0, 1 0 0, 0 1 0, 1 1 0), 0 1 2, 1 3 2)\n"
        "trianglenet z ((5 5 5, 6 6 6, 7 7 7), 2 1 0)")
    put("sfs_plus", "mixed.sfs", "tin z (((0 0 0, 1 0 0, 0 1 0, 0 0 0)))\n\n"
        "trianglenet z ((0 0 0, 1 0 0, 0 1 0), 0 1 2)\nmultipoint z ((1 2 3))")


def ifc_file(data):
    return ("ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('ViewDefinition [Any]'),'2;1');\n"
            "FILE_NAME('x.ifc','2024-05-01T10:00:00',(''),(''),'hand','hand','');\n"
            "FILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n" + data + "ENDSEC;\nEND-ISO-10303-21;\n")


def ifc():
    put("ifc", "road.ifc", ifc_file(
        "#1=IFCPROJECT('0001',#2,'Road',$,$,'Bypass North',$,(#20),#30);\n"
        "#30=IFCUNITASSIGNMENT((#31,#32));\n#31=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);\n"
        "#32=IFCSIUNIT(*,.PLANEANGLEUNIT.,$,.RADIAN.);\n#40=IFCPROJECTEDCRS('EPSG:25832',$,$,$,$,$,$);\n"
        "#100=IFCALIGNMENT('a1',#2,'A1',$,$,$,$,#101,.USERDEFINED.);\n"
        "#101=IFCALIGNMENTCURVE(#102,#110,'axis');\n#102=IFCALIGNMENT2DHORIZONTAL(0.,(#103,#104));\n"
        "#103=IFCALIGNMENT2DHORIZONTALSEGMENT(.T.,'a','b',#105);\n"
        "#104=IFCALIGNMENT2DHORIZONTALSEGMENT(.T.,'b','c',#107);\n"
        "#105=IFCLINESEGMENT2D(#106,0.,25.);\n#106=IFCCARTESIANPOINT((0.,0.));\n"
        "#107=IFCLINESEGMENT2D(#108,0.,75.);\n#108=IFCCARTESIANPOINT((25.,0.));\n"
        "#110=IFCALIGNMENT2DVERTICAL((#111));\n#111=IFCALIGNMENT2DVERSEGLINE(.T.,'a','b',0.,100.,0.,0.1);\n"))
    put("ifc", "proxy.ifc", ifc_file(
        "#1=IFCPROJECT('0001',#2,'P',$,$,$,$,(#20),#30);\n#10=IFCCARTESIANPOINT((1.,0.,0.));\n"
        "#11=IFCAXIS2PLACEMENT3D(#10,$,$);\n#12=IFCLOCALPLACEMENT($,#11);\n"
        "#13=IFCBUILDINGELEMENTPROXY('p1',#2,$,$,$,#12,#14,$,$);\n#14=IFCPRODUCTDEFINITIONSHAPE($,$,(#15));\n"
        "#15=IFCSHAPEREPRESENTATION(#20,'Body','Tessellation',(#17));\n"
        "#17=IFCTRIANGULATEDFACESET(#18,$,.T.,((1,2,3)),$);\n"
        "#18=IFCCARTESIANPOINTLIST3D(((0.,0.,0.),(1.,0.,0.),(0.,1.,0.)));\n"))


VTK = {
    "points.vtk": "# vtk DataFile Version 3.0\nBorehole 7\nASCII\nDATASET POLYDATA\nPOINTS 4 float\n"
                  "0 0 0 1 0 0 1 1 0 0 1 2\nPOINT_DATA 4\nSCALARS depth double 1\nLOOKUP_TABLE default\n"
                  "1.5 2.5 3.5 4.5\nVECTORS flow float\n1 0 0 0 1 0 0 0 1 1 1 1\n",
    "tets.vtk": "# vtk DataFile Version 3.0\nsolid\nASCII\nDATASET UNSTRUCTURED_GRID\nPOINTS 5 float\n"
                "0 0 0 1 0 0 0 1 0 0 0 1 1 1 1\nCELLS 2 10\n4 0 1 2 3\n4 1 2 3 4\nCELL_TYPES 2\n10\n10\n"
                "POINT_DATA 5\nSCALARS t float 1\nLOOKUP_TABLE default\n10 11 12 13 14\n",
    "cube.vtk": "# vtk DataFile Version 3.0\ncube\nASCII\nDATASET STRUCTURED_POINTS\nDIMENSIONS 2 2 2\n"
                "ORIGIN 10 20 30\nSPACING 1 2 0.5\nPOINT_DATA 8\nSCALARS amp float 1\nLOOKUP_TABLE default\n"
                "1 2 3 4 5 6 7 8\n",
    "mesh.vtu": """<?xml version="1.0"?>
<VTKFile type="UnstructuredGrid" version="1.0" byte_order="LittleEndian" header_type="UInt32">
  <UnstructuredGrid>
    <Piece NumberOfPoints="4" NumberOfCells="2">
      <PointData Scalars="h">
        <DataArray type="Float64" Name="h" format="ascii">1 2 3 4</DataArray>
      </PointData>
      <CellData>
        <DataArray type="Int32" Name="zone" format="ascii">5 6</DataArray>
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
""",
    "grid.vts": """<?xml version="1.0"?>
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
""",
    "image.vti": """<?xml version="1.0"?>
<VTKFile type="ImageData" version="1.0" byte_order="LittleEndian" header_type="UInt32">
  <ImageData WholeExtent="0 2 0 2 0 0" Origin="1.5 2.5 -10" Spacing="1 1 1">
    <Piece Extent="0 2 0 2 0 0">
      <CellData>
        <DataArray type="Int16" Name="rock" format="ascii">1 2 3 4</DataArray>
      </CellData>
    </Piece>
  </ImageData>
</VTKFile>
""",
}
# The first byte of a VTK input picks the extension (vtk.cpp, vav_id.cpp).
VTK_EXTENSIONS = ["vtk", "vtu", "vtp", "vts", "vtr", "vti"]


def vtk():
    for name, text in VTK.items():
        pick = bytes([VTK_EXTENSIONS.index(name.rsplit(".", 1)[1])])
        for target in ("vtk", "vav_id"):
            put(target, name, pick + text.encode())


def segy_bytes(inlines, crosslines, samples, numbers=None):
    """A volume of inlines x crosslines traces; `numbers` (inline list,
    crossline list) numbers them in place of 100.. and 200.."""
    il_numbers, xl_numbers = numbers or (range(100, 100 + inlines), range(200, 200 + crosslines))
    text = b"C 1 seed".ljust(3200, b" ")
    binary = bytearray(400)
    struct.pack_into(">h", binary, 16, 4000)  # sample interval (us)
    struct.pack_into(">h", binary, 20, samples)
    struct.pack_into(">h", binary, 24, 5)  # IEEE floats
    struct.pack_into(">h", binary, 300, 0x0100)  # revision 1
    struct.pack_into(">h", binary, 302, 1)  # fixed trace length
    traces = b""
    for il in range(inlines):
        for xl in range(crosslines):
            head = bytearray(240)
            struct.pack_into(">i", head, 180, 1000 + 10 * xl)  # cdp x
            struct.pack_into(">i", head, 184, 2000 + 10 * il)  # cdp y
            struct.pack_into(">i", head, 188, il_numbers[il])  # inline
            struct.pack_into(">i", head, 192, xl_numbers[xl])  # crossline
            struct.pack_into(">h", head, 70, 1)  # coordinate scale
            struct.pack_into(">h", head, 114, samples)
            struct.pack_into(">h", head, 116, 4000)
            traces += bytes(head) + struct.pack(">%df" % samples, *[il + xl + s / 10 for s in range(samples)])
    return text + bytes(binary) + traces


def segy():
    for target in ("segy", "nubo_segy_in"):
        put(target, "cube.sgy", segy_bytes(2, 3, 4))
        put(target, "line.sgy", segy_bytes(1, 4, 3))
    # Corner traces far apart: a grid far larger than its traces, refused.
    put("segy", "corners.sgy", segy_bytes(2, 2, 16, ([1, 2896], [1, 2896])))


def picked():
    put("picked_segy_horizons", "cells.txt", "# picks\n0 0 0 0 0\n0 1 0 0 1\n0 2 0 0 2\n1 0 0 1 0\n1 1 0 1 1\n1 2 0 1 2\n")
    put("picked_segy_horizons", "crlf.txt", "0 0 1 10 20\r\n1 0 2 11 20\r\n0 1 3 10 21\r\n1 1 4 11 21\r\n")


def x3dom():
    coords = struct.pack("<12f", 0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0.5)
    put("x3dombinary", "u32.bin", coords + SEP + struct.pack("<6I", 0, 1, 2, 0, 2, 3) + SEP + bytes([255, 0, 0] * 4))
    put("x3dombinary", "u16.bin", coords + SEP + struct.pack("<6H", 0, 1, 2, 0, 2, 3))


def protocol():
    # The first byte picks the message (protocol_replies.cpp's kReplies).
    replies = {
        "feature_description": (1, "18 2A 30 07 60 01"),
        "feature_class": (2, "4A 03 03 05 01"),
        "feature_class_subfeature": (2, "62 03 0A 01 62"),
        "attribute": (3, "08 01 28 00"),
        "commit": (5, "08 09 12 01 6D"),
        "user": (6, "08 05 12 03 61 6E 6E 18 03"),
        "node_link": (7, "08 01 10 02"),
    }
    for name, (pick, hexes) in replies.items():
        put("protocol_replies", name, bytes([pick]) + bytes.fromhex(hexes))


def profile():
    line = b"linestring z (0 0 0, 100 0 0, 100 50 0)"
    paper = b"multilinestring ((0 -10, 50 -12, 120 -11))"
    world = b"multipoint z ((10 0 -5), (90 0 -7))"
    put("profile_folder", "line_and_parts", SEP.join([line, paper, world]))
    put("profile_folder", "line_only", line)


def page():
    put("page_commands", "log_in", '{"cmd":"log_in","args":{"host":"h","port":443,"user":"u","password":"p",'
        '"cert_path":"","store_password":true}}')
    put("page_commands", "upload", '{"cmd":"upload_profiles","args":{"selected_srs_index":3,"commit_message":"m",'
        '"selected_attributes":"[]","auto_create_attributes":false,"link_to_lido":null,"gatekind":0.5,'
        '"fixed_exaggeration_value":2}}')
    put("page_commands", "no_args", '{"cmd":"get_states"}')


def gdal(work):
    geojson = os.path.join(work, "in.geojson")
    layers = {
        "points": '{"type":"Point","coordinates":[1,2,3]}',
        "lines": '{"type":"LineString","coordinates":[[0,0,1],[1,1,2],[2,0,3]]}',
        "polygons": '{"type":"Polygon","coordinates":[[[0,0,0],[1,0,0],[1,1,1],[0,0,0]]]}',
    }
    for name, geometry in layers.items():
        with open(geojson, "w") as f:
            f.write('{"type":"FeatureCollection","features":[{"type":"Feature","properties":'
                    '{"name":"a","depth":1.5,"code":7},"geometry":%s}]}' % geometry)
        shp = os.path.join(work, name + ".shp")
        subprocess.run(["ogr2ogr", "-f", "ESRI Shapefile", shp, geojson], check=True)
        parts = [open(os.path.join(work, name + ext), "rb").read() for ext in (".shp", ".shx", ".dbf")]
        put("shapefile", name, SEP.join(parts))
        if name == "points":
            gpkg = os.path.join(work, "points.gpkg")
            subprocess.run(["ogr2ogr", "-f", "GPKG", gpkg, geojson], check=True)
            put("geopackage", "points.gpkg", open(gpkg, "rb").read())


def resqml(work):
    import h5py
    uuid = "6a1c2e4f-8b3d-4e5f-9a7b-000000000010"
    h5 = os.path.join(work, "f.h5")
    with h5py.File(h5, "w") as f:
        f.create_dataset("RESQML/%s/points" % uuid, data=[[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0]])
    xml = ('<?xml version="1.0" encoding="UTF-8"?>\n'
           '<resqml2:PointSetRepresentation xmlns:resqml2="http://www.energistics.org/energyml/data/resqmlv2" '
           'xmlns:eml="http://www.energistics.org/energyml/data/commonv2" uuid="%s" schemaVersion="2.0">'
           '<eml:Citation><eml:Title>points</eml:Title></eml:Citation>'
           '<resqml2:NodePatch><resqml2:PatchIndex>0</resqml2:PatchIndex><resqml2:Count>3</resqml2:Count>'
           '<resqml2:Geometry><resqml2:Points><resqml2:Coordinates><eml:PathInHdfFile>/RESQML/%s/points'
           '</eml:PathInHdfFile></resqml2:Coordinates></resqml2:Points></resqml2:Geometry></resqml2:NodePatch>'
           '</resqml2:PointSetRepresentation>\n' % (uuid, uuid))
    package = io.BytesIO()
    with zipfile.ZipFile(package, "w", zipfile.ZIP_STORED) as z:
        z.writestr("[Content_Types].xml", '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/'
                   'package/2006/content-types"><Default Extension="xml" ContentType="application/xml"/></Types>')
        z.writestr("obj_PointSetRepresentation_%s.xml" % uuid, xml)
    put("resqml", "points", package.getvalue() + SEP + open(h5, "rb").read())


SEEDS = {"stl": stl, "obj": obj, "gocad": gocad, "gocad_grids": gocad_grids, "sfs": sfs, "sfs_plus": sfs_plus, "ifc": ifc, "vtk": vtk,
         "segy": segy, "picked": picked, "x3dom": x3dom, "protocol": protocol, "profile": profile, "page": page}


def main():
    """Every seed group, or only those named on the command line. Other
    folders stay as they are: some seeds are written by hand (fdsn, isatis,
    sax_quake, surpac) or by oxa_fuzz_write_seeds (geoh5, netcdf, the RESQML
    grids)."""
    names = sys.argv[1:]
    for name, write in SEEDS.items():
        if not names or name in names:
            write()
    with tempfile.TemporaryDirectory() as work:
        if not names or "gdal" in names:
            gdal(work)
        if not names or "resqml" in names:
            resqml(work)


if __name__ == "__main__":
    sys.exit(main())
