# Every third-party library comes from Debian's packages (scripts/install-deps.sh).
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
# The reader test kit, which the benchmarks use too, builds on GoogleTest.
if(OXA_BUILD_TESTS OR OXA_BUILD_BENCHMARKS)
  find_package(GTest REQUIRED)
endif()
if(OXA_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()
# Protocol messages: Debian's protobuf runtime and its protoc.
find_package(Protobuf REQUIRED)

# gRPC transport: our engine on Asio (header only), OpenSSL, nghttp2 and zstd.
find_package(OpenSSL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)

# Shapefiles and GeoPackages: Debian's GDAL (3.6) with PROJ underneath.
find_package(GDAL REQUIRED)
# The embedded PROJ data archive is read with libzip.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
# The desktop side: credentials file, file-name masks, the password key in the keyring.
find_package(nlohmann_json REQUIRED)
pkg_check_modules(TOMLPLUSPLUS REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
# Full Unicode lower-casing of attribute names.
find_package(ICU REQUIRED COMPONENTS uc)
# The window: the page's files Brotli-compressed into the program, shown in
# WebKitGTK on GTK 3.
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
# SEG-Y: Debian's segyio C library, only as the benchmark's reference. Its
# CMake package names no library file, so the library is found directly.
if(OXA_BUILD_BENCHMARKS)
  find_library(SEGYIO_LIBRARY segyio REQUIRED)
  find_path(SEGYIO_INCLUDE_DIR segyio/segy.h REQUIRED)
  add_library(segyio::segyio UNKNOWN IMPORTED)
  set_target_properties(segyio::segyio PROPERTIES IMPORTED_LOCATION ${SEGYIO_LIBRARY}
                                                  INTERFACE_INCLUDE_DIRECTORIES ${SEGYIO_INCLUDE_DIR})
endif()

# XML documents (RESQML package parts, later VTK XML files): Debian's pugixml,
# with entity handling of our own on top.
find_package(pugixml REQUIRED)
# Block-compressed arrays of VTK XML files: zlib, LZ4 and xz.
find_package(ZLIB REQUIRED)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(LZMA REQUIRED IMPORTED_TARGET liblzma)
# Whole zlib blocks of VTK XML arrays inflated faster than zlib does.
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)

# HDF5 arrays of RESQML packages and geoh5 projects: Debian's serial HDF5
# (1.10); Blosc-compressed datasets through its filter plugin at run time.
find_package(HDF5 REQUIRED COMPONENTS C)
if(NOT TARGET hdf5::hdf5)
  add_library(hdf5::hdf5 INTERFACE IMPORTED)
  target_include_directories(hdf5::hdf5 INTERFACE ${HDF5_INCLUDE_DIRS})
  target_link_libraries(hdf5::hdf5 INTERFACE ${HDF5_LIBRARIES})
  target_compile_definitions(hdf5::hdf5 INTERFACE ${HDF5_DEFINITIONS})
endif()

# netCDF grids: Debian's netCDF-C (4.9), on the same serial HDF5 as above.
pkg_check_modules(NETCDF REQUIRED IMPORTED_TARGET netcdf)
