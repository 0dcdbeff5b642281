#include "chunk_bound.hpp"

#include <dlfcn.h>
#include <hdf5.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "oxa/helper/hdf5.hpp"

namespace oxa::parsers::confined::chunk_bound {
namespace {

// HDF5's own buffers of one read (type conversion takes 1 MiB by default)
// lie beneath it whatever the chunk.
constexpr std::uint64_t kFloor = std::uint64_t{16} << 20;

// The read under way in this thread, set around each H5Dread of a
// compressed dataset; constant-initialized, so reading it allocates nothing.
struct Reading {
  std::uint64_t chunk_bytes = 0;  // 0: no such read
  std::uint64_t bound = 0;
  bool refused = false;
};
thread_local Reading reading;

// What one block of such a read may take: HDF5's deflate filter doubles its
// buffer until the chunk fits, so up to twice the chunk, and room for what a
// filter adds before the last one unpacks (a checksum, a header).
std::uint64_t bound_of(std::uint64_t chunk) { return std::max(kFloor, 2 * chunk + (std::uint64_t{64} << 10)); }

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

// The bytes of one chunk of a compressed `dataset`; 0 when it is not
// chunked or not compressed.
std::uint64_t compressed_chunk_bytes(hid_t dataset) {
  const hid_t create = H5Dget_create_plist(dataset);
  if (create < 0) return 0;
  std::uint64_t bytes = 0;
  std::array<hsize_t, H5S_MAX_RANK> dims{};
  const int rank = H5Pget_layout(create) == H5D_CHUNKED && H5Pget_nfilters(create) > 0
                       ? H5Pget_chunk(create, static_cast<int>(dims.size()), dims.data())
                       : 0;
  H5Pclose(create);
  if (rank <= 0) return 0;
  const hid_t type = H5Dget_type(dataset);
  if (type < 0) return 0;
  bytes = std::max<std::uint64_t>(H5Tget_size(type), 1);
  H5Tclose(type);
  for (int i = 0; i < rank; ++i) bytes = saturating_product(bytes, dims[static_cast<std::size_t>(i)]);
  return bytes;
}

std::string name_of(hid_t dataset) {
  std::array<char, 1024> name{};
  const ssize_t n = H5Iget_name(dataset, name.data(), name.size());
  if (n <= 0) return "?";
  return std::string(name.data(), std::min<std::size_t>(static_cast<std::size_t>(n), name.size() - 1));
}

std::mutex refusal_mutex;
std::optional<std::string> refusal;

// The refusal as the one message of HDF5's error stack, where the readers
// look for the cause of a failed read, and kept for the process's report.
void record_refusal(hid_t dataset, std::uint64_t chunk_bytes) {
  std::string detail =
      fmt::format("\"{}\" holds a chunk of {} bytes that unpacks into far more", name_of(dataset), chunk_bytes);
  H5Eclear2(H5E_DEFAULT);
  H5Epush2(H5E_DEFAULT, __FILE__, __func__, __LINE__, H5E_ERR_CLS, H5E_DATASET, H5E_READERROR, "%s",
           display(helper::hdf5::Hdf5Error{helper::hdf5::Hdf5Error::Kind::Chunk, detail}).c_str());
  const std::lock_guard lock(refusal_mutex);
  refusal = std::move(detail);
}

}  // namespace

bool allows(std::size_t size) noexcept {
  if (reading.chunk_bytes == 0 || size <= reading.bound) return true;
  reading.refused = true;
  return false;
}

std::optional<helper::Report> take_refusal() {
  const std::lock_guard lock(refusal_mutex);
  if (!refusal) return std::nullopt;
  auto out = helper::Report::from(helper::hdf5::Hdf5Error{helper::hdf5::Hdf5Error::Kind::Chunk, std::move(*refusal)});
  refusal.reset();
  return out;
}

}  // namespace oxa::parsers::confined::chunk_bound

// Every H5Dread of the reader process passes here, netCDF-C's included, so
// that a compressed dataset's read runs under the bound of its chunk.
extern "C" herr_t H5Dread(hid_t dset_id, hid_t mem_type_id, hid_t mem_space_id, hid_t file_space_id, hid_t plist_id,
                          void* buf) {
  using Read = herr_t (*)(hid_t, hid_t, hid_t, hid_t, hid_t, void*);
  static const auto library = reinterpret_cast<Read>(::dlsym(RTLD_NEXT, "H5Dread"));
  if (!library) return -1;
  namespace cb = oxa::parsers::confined::chunk_bound;
  const std::uint64_t chunk = cb::compressed_chunk_bytes(dset_id);
  cb::reading = {chunk, chunk ? cb::bound_of(chunk) : 0, false};
  const herr_t status = library(dset_id, mem_type_id, mem_space_id, file_space_id, plist_id, buf);
  const bool refused = cb::reading.refused;
  cb::reading = {};
  if (status < 0 && refused) cb::record_refusal(dset_id, chunk);
  return status;
}
