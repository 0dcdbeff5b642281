#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing OXA Tarnwell needs.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  # build, tests, benchmarks
  cmake ninja-build g++ pkg-config git ccache python3
  libgtest-dev libgmock-dev libbenchmark-dev libfmt-dev
  # protocol messages
  libprotobuf-dev protobuf-compiler
  # gRPC transport (our own engine on these)
  libasio-dev libssl-dev libnghttp2-dev libzstd-dev openssl
  # the engine's HTTP/2 test peer and loopback proxy (tests only)
  python3-h2 python3-zstandard
  # an independent reference for placing points along a line (tests only)
  python3-shapely
  # the OXA test server and the tests' trace collector only (never linked into the application)
  libgrpc++-dev protobuf-compiler-grpc
  # XML documents (RESQML package parts, VTK XML files)
  libpugixml-dev
  # text, archives, ids
  nlohmann-json3-dev libtomlplusplus-dev uuid-dev zlib1g-dev libzip-dev
  # GIS: shapefiles and GeoPackages (gdal-bin for inspecting test fixtures)
  libgdal-dev gdal-bin libproj-dev proj-data
  # the confined reader process: Landlock and seccomp headers
  linux-libc-dev
  # file-name masks; the password key in the Secret Service keyring; Unicode lower-casing
  libre2-dev libsecret-1-dev libicu-dev
  # a throw-away keyring for the keyring test (tests only)
  gnome-keyring
  # a session bus: the window's own where it has none (run-app.sh), the keyring test's
  dbus-daemon
  # the window: GTK 3, WebKitGTK and the page's files compressed with Brotli
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev
  # the window under a virtual display, found by its title and photographed (tests only)
  xvfb xauth xdotool imagemagick fonts-dejavu-core
  # the page: type check and bundle; a browser for its tests
  node-typescript esbuild chromium
  # shapefiles for the page's browser test, written with GDAL's Python bindings
  python3-gdal
  # SEG-Y: segyio's C library for the benchmark, its Python module writes cross-check files (tests only)
  libsegyio-dev python3-segyio
  # block-compressed arrays of VTK XML files (LZ4 and xz; zlib is above)
  liblz4-dev liblzma-dev
  # whole zlib blocks of VTK XML arrays inflated faster than zlib does
  libdeflate-dev
  # legacy VTK files written by VTK itself, to check the VTK reader against (tests only)
  python3-vtk9
  # meshio beside VTK in the mesh and VTK benchmarks (benchmarks only)
  python3-meshio
  # HDF5 arrays of RESQML packages and geoh5 projects, with the Blosc filter plugin and the
  # compression libraries under it; h5py reads the same arrays in the benchmark (tests only)
  libhdf5-dev hdf5-filter-plugin-blosc-serial libblosc-dev libsz2 python3-h5py
  # netCDF grids (classic and netCDF-4 files), read through netCDF-C
  libnetcdf-dev
  # netCDF-4 files as netCDF4-python writes them, for the HDF5 check's tests (tests only)
  python3-netcdf4
)

# Node.js and npm: Debian's, unless a Node.js that brings its own npm is already installed
# (such a package conflicts with Debian's npm).
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

# Two of the run scripts started at once install one after the other: apt
# refuses a second run while one holds its lock. The lock is on this file.
exec 8<"$0"
if ! flock -n 8; then
  echo "Waiting for the package installation that is running ..." >&2
  flock 8
fi

export DEBIAN_FRONTEND=noninteractive
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing ${#missing[@]} Debian packages (about 1 GB to download on a fresh machine)"
  # apt's own lines show the download and the set-up as they go.
  # Without the lock's descriptor: a service a package starts must not hold it.
  "${sudo_cmd[@]}" apt-get update 8<&-
  "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}" 8<&-
fi
