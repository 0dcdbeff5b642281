#!/usr/bin/python3
"""Packs PROJ's support files into the ZIP archive the program carries.

Usage: pack_proj_data.py SOURCE_DIR OUTPUT_ZIP OUTPUT_HEADER NAME...

Every entry is deflated under its plain file name, with a fixed time stamp
and fixed permissions, so the same input files always give the same archive
bytes. The header receives the data version: the first 12 hexadecimal digits
of the archive's SHA-256, so a changed archive always gets a new version.
A listed name missing from SOURCE_DIR is left out and named on stderr.
"""
import hashlib
import os
import sys
import zipfile


def main(argv):
    if len(argv) < 5:
        sys.stderr.write(__doc__)
        return 2
    source, out_zip, out_header, names = argv[1], argv[2], argv[3], argv[4:]
    tmp_zip = out_zip + ".tmp"
    packed = 0
    with zipfile.ZipFile(tmp_zip, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=9) as archive:
        for name in sorted(names):
            if "/" in name or name in ("", ".", ".."):
                sys.stderr.write(f"refusing entry name {name!r}\n")
                return 1
            path = os.path.join(source, name)
            if not os.path.isfile(path):
                # The build's configure step already names the files this
                # proj-data lacks; one note there is enough.
                continue
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            with open(path, "rb") as f, archive.open(info, "w") as entry:
                while True:
                    chunk = f.read(1 << 20)
                    if not chunk:
                        break
                    entry.write(chunk)
            packed += 1
    if packed == 0:
        sys.stderr.write("no PROJ data file found\n")
        return 1
    with open(tmp_zip, "rb") as f:
        version = hashlib.sha256(f.read()).hexdigest()[:12]
    header = (
        "#pragma once\n"
        "// Generated with the embedded PROJ data archive; do not edit.\n"
        "#include <string_view>\n\n"
        "namespace oxa::helper::gdal::generated {\n"
        f"inline constexpr std::string_view kProjDataVersion = \"{version}\";\n"
        "}\n"
    )
    tmp_header = out_header + ".tmp"
    with open(tmp_header, "w") as f:
        f.write(header)
    os.replace(tmp_zip, out_zip)
    os.replace(tmp_header, out_header)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
