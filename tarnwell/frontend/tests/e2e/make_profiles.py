"""Writes a folder of profile shapefiles for the page's browser test.

Profiles a, b and c each have a position line ("<name>_line.shp") and a horizon
("<name>_horizon.shp"); a also has wells ("a_wells.shp"). The position-line file
of c holds a point instead of a line, so its import fails while a and b import.
"notes.shp" matches no mask.

usage: /usr/bin/python3 make_profiles.py FOLDER
"""
import os
import sys

from osgeo import ogr, osr

ogr.UseExceptions()
osr.UseExceptions()


def write(folder, name, geometry_type, fields, features):
    driver = ogr.GetDriverByName("ESRI Shapefile")
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(25832)
    source = driver.CreateDataSource(os.path.join(folder, name))
    layer = source.CreateLayer(name[:-4], srs, geometry_type)
    for field_name, field_type in fields:
        layer.CreateField(ogr.FieldDefn(field_name, field_type))
    for wkt, values in features:
        feature = ogr.Feature(layer.GetLayerDefn())
        feature.SetGeometry(ogr.CreateGeometryFromWkt(wkt))
        for key, value in values.items():
            feature.SetField(key, value)
        layer.CreateFeature(feature)
    source = None


def main(folder):
    os.makedirs(folder, exist_ok=True)
    line_fields = [("name", ogr.OFTString), ("exag", ogr.OFTReal)]
    horizon_fields = [("age", ogr.OFTReal), ("Depth_M", ogr.OFTInteger)]
    for i, profile in enumerate(["a", "b", "c"]):
        x0, y0 = 500000.0 + 1000 * i, 5500000.0
        if profile == "c":
            write(folder, "c_line.shp", ogr.wkbPoint, line_fields,
                  [(f"POINT ({x0} {y0})", {"name": "Line C", "exag": 1.0})])
        else:
            # 100 m long, so that the parts' x from 0 to 100 lie on it.
            write(folder, f"{profile}_line.shp", ogr.wkbLineString, line_fields,
                  [(f"LINESTRING ({x0} {y0}, {x0 + 60} {y0 + 80})", {"name": f"Line {profile.upper()}", "exag": 2.0})])
        write(folder, f"{profile}_horizon.shp", ogr.wkbLineString, horizon_fields,
              [("LINESTRING (0 -5, 40 -8, 100 -10)", {"age": 66.0 + i, "Depth_M": 10 + i})])
    write(folder, "a_wells.shp", ogr.wkbPoint, [("well", ogr.OFTString)],
          [(f"POINT ({x} {-x / 30})", {"well": f"W{n}"}) for n, x in enumerate([10.0, 55.0, 90.0])])
    write(folder, "notes.shp", ogr.wkbPoint, [("text", ogr.OFTString)], [("POINT (1 1)", {"text": "not a profile"})])


if __name__ == "__main__":
    main(sys.argv[1])
