#include <libdeflate.h>
#include <lz4.h>
#include <lzma.h>
#include <sched.h>
#include <sys/mman.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <numeric>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "vav_id/trace.hpp"
#include "vav_id/xml/decode.hpp"
#include "vav_id/xml/reader.hpp"
#include "../large_lists.hpp"
#include "base64_symbols.hpp"
#include "blocks.hpp"
#include "vector_room.hpp"

namespace vav_id::xml {
namespace {

ValidationError short_input() {
  return ValidationError::IO{IoError(IoErrorKind::UnexpectedEof, 0, "failed to fill whole buffer")};
}

ValidationError invalid(std::string message) {
  return ValidationError::IO{IoError(IoErrorKind::InvalidData, 0, std::move(message))};
}

ValidationError out_of_memory(std::string_view what) {
  return ValidationError::IO{IoError(IoErrorKind::OutOfMemory, 0, "cannot hold " + std::string(what))};
}

constexpr std::string_view kTraceTarget = "vav_id::xml";

// One trace record, when the installed hook wants it; `value` is asked for
// its text only then.
template <class Value>
void trace(std::string_view text, Value&& value) {
  const TraceHook* hook = trace_hook();
  if (hook == nullptr || hook->enabled == nullptr || hook->record == nullptr || !hook->enabled(kTraceTarget)) return;
  const std::string v = value();
  hook->record(kTraceTarget, text, v);
}

std::string decimal(std::uint64_t v) { return std::to_string(v); }

// 4 × ceil(bytes / 3) as the header's character count is written: a
// quotient in double precision, rounded up.
std::string base64_chars_text(std::uint64_t bytes) {
  char out[64];
  std::snprintf(out, sizeof out, "%.0f", 4.0 * std::ceil(static_cast<double>(bytes) / 3.0));
  return out;
}

std::string offsets_text(const std::vector<std::uint64_t>& offsets) {
  std::string out = "[";
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(offsets[i]);
  }
  return out + "]";
}

std::uint64_t read_word(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width,
                        model::ByteOrder order) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const std::size_t k = order == model::ByteOrder::BigEndian ? i : width - 1 - i;
    v = (v << 8) | bytes[at + k];
  }
  return v;
}

// The most one compressed byte can expand to, with room for a block's fixed
// overhead: deflate stops at 1032, an LZ4 block near 255. xz has no such
// bound; a generous one (its streams of zeros stay near 7000) keeps a forged
// header from asking for gigabytes.
std::uint64_t max_expansion(model::Compressor compressor) {
  switch (compressor) {
    case model::Compressor::ZLib: return 1032;
    case model::Compressor::LZ4: return 256;
    default: return 16384;
  }
}

// Memory the xz decoder may use: enough for the largest dictionary of the
// standard presets.
constexpr std::uint64_t kXzMemoryLimit = 128u << 20;

using Block = std::span<const std::uint8_t>;
using Chunk = std::span<std::uint8_t>;

// One decompressor per thread, reset between blocks rather than set up anew.
// A block is inflated whole by libdeflate, about twice as fast as zlib; one
// it refuses goes through zlib, whose verdict (and message) stands.
class Inflater {
 public:
  Inflater() = default;
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater() {
    if (ready_) inflateEnd(&s_);
    if (fast_) libdeflate_free_decompressor(fast_);
  }

  std::expected<void, ValidationError> block(Block in, Chunk out) {
    if (!fast_) fast_ = libdeflate_alloc_decompressor();
    // Success only for a sound stream with its check value that fills the
    // chunk exactly: what zlib accepts below.
    if (fast_ && libdeflate_zlib_decompress(fast_, in.data(), in.size(), out.data(), out.size(), nullptr) ==
                     LIBDEFLATE_SUCCESS)
      return {};
    return with_zlib(in, out);
  }

 private:
  std::expected<void, ValidationError> with_zlib(Block in, Chunk out) {
    if (!ready_) {
      if (const int status = inflateInit(&s_); status != Z_OK)
        return std::unexpected(status == Z_MEM_ERROR ? out_of_memory("a zlib decoder") : invalid("corrupt deflate stream"));
      ready_ = true;
    } else if (inflateReset(&s_) != Z_OK) {
      return std::unexpected(invalid("corrupt deflate stream"));
    }
    s_.next_in = const_cast<Bytef*>(in.data());
    s_.avail_in = static_cast<uInt>(in.size());
    s_.next_out = out.data();
    s_.avail_out = static_cast<uInt>(out.size());
    int status = Z_OK;
    while (s_.avail_out > 0) {
      status = inflate(&s_, Z_NO_FLUSH);
      if (status == Z_STREAM_END) break;
      if (status == Z_BUF_ERROR) break;  // input used up
      if (status != Z_OK) return std::unexpected(invalid("corrupt deflate stream"));
    }
    const std::size_t filled = out.size() - s_.avail_out;
    if (filled < out.size()) return std::unexpected(ValidationError::DecompressError{});
    // A full chunk leaves the stream's end and check value unread: the
    // stream must end there with a sound check value, or the data is damaged.
    if (status != Z_STREAM_END && inflate(&s_, Z_FINISH) != Z_STREAM_END)
      return std::unexpected(invalid("corrupt deflate stream"));
    return {};
  }

  z_stream s_{};
  bool ready_ = false;
  libdeflate_decompressor* fast_ = nullptr;
};

// One xz decoder per thread, set up again for each block on the same stream:
// liblzma then keeps the dictionary it already has, instead of taking (and
// clearing) megabytes of memory for every block of every array.
class Unxz {
 public:
  Unxz() = default;
  Unxz(const Unxz&) = delete;
  Unxz& operator=(const Unxz&) = delete;
  ~Unxz() { lzma_end(&s_); }

  // Decompresses the block into bytes [begin, begin + size) of `room`,
  // which grows only as the stream yields data: a block that claims far
  // more than it holds costs no more memory than it produces. The block
  // must fill its chunk exactly: a stream that ends early or goes on past
  // the chunk is refused.
  std::expected<void, ValidationError> block(Block in, ArrayRoom& room, std::size_t begin, std::size_t size) {
    constexpr std::size_t kStep = 1u << 20;
    if (const lzma_ret ready = lzma_stream_decoder(&s_, kXzMemoryLimit, 0); ready != LZMA_OK)
      return std::unexpected(ready == LZMA_MEM_ERROR ? out_of_memory("an xz decoder") : invalid("corrupt xz stream"));
    s_.next_in = in.data();
    s_.avail_in = in.size();
    std::size_t filled = 0;
    lzma_ret status = LZMA_OK;
    while (filled < size && status == LZMA_OK) {
      const std::size_t step = std::min(kStep, size - filled);
      s_.next_out = room.grow(begin + filled + step).data() + begin + filled;
      s_.avail_out = step;
      status = lzma_code(&s_, s_.avail_in > 0 ? LZMA_RUN : LZMA_FINISH);
      filled += step - s_.avail_out;
    }
    room.grow(begin + filled);
    // A full chunk leaves the stream's end (and its check) unread: it must
    // end there, yielding nothing more.
    std::uint8_t probe = 0;
    bool more = false;
    while (filled == size && status == LZMA_OK && !more) {
      s_.next_out = &probe;
      s_.avail_out = 1;
      status = lzma_code(&s_, s_.avail_in > 0 ? LZMA_RUN : LZMA_FINISH);
      more = s_.avail_out == 0;
    }
    // A thread keeps an ordinary dictionary for the next block, not one
    // near the memory limit.
    if (lzma_memusage(&s_) > kKeptXzMemory) {
      lzma_end(&s_);
      s_ = LZMA_STREAM_INIT;
    }
    if (more) return std::unexpected(invalid("corrupt xz stream"));
    switch (status) {
      case LZMA_OK:
      case LZMA_STREAM_END: break;
      case LZMA_BUF_ERROR:
        return std::unexpected(ValidationError::IO{IoError(IoErrorKind::UnexpectedEof, 0, "premature eof")});
      case LZMA_MEMLIMIT_ERROR: return std::unexpected(invalid("xz stream needs more memory than allowed"));
      case LZMA_MEM_ERROR: return std::unexpected(out_of_memory("an xz decoder"));
      default: return std::unexpected(invalid("corrupt xz stream"));
    }
    if (filled < size) return std::unexpected(ValidationError::DecompressError{});
    return {};
  }

 private:
  static constexpr std::uint64_t kKeptXzMemory = 16u << 20;
  lzma_stream s_ = LZMA_STREAM_INIT;
};

std::expected<void, ValidationError> lz4_block(Block in, Chunk out) {
  auto fail = [](model::Lz4Error e) { return std::unexpected(ValidationError(ValidationError::LZ4DecompressError{e})); };
  if (in.empty()) return fail(model::Lz4Error::ExpectedAnotherByte{});
  if (in.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      out.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return fail(model::Lz4Error::LiteralOutOfBounds{});
  const auto src = reinterpret_cast<const char*>(in.data());
  const auto dst = reinterpret_cast<char*>(out.data());
  const int n = LZ4_decompress_safe(src, dst, static_cast<int>(in.size()), static_cast<int>(out.size()));
  if (n < 0) {
    // A block that is sound but larger than its chunk still fills the chunk.
    const int partial = LZ4_decompress_safe_partial(src, dst, static_cast<int>(in.size()), static_cast<int>(out.size()),
                                                    static_cast<int>(out.size()));
    if (partial == static_cast<int>(out.size()) && !out.empty())
      return fail(model::Lz4Error::OutputTooSmall{out.size() + 1, out.size()});
    return fail(model::Lz4Error::OffsetOutOfBounds{});
  }
  if (static_cast<std::size_t>(n) < out.size()) return std::unexpected(ValidationError::DecompressError{});
  return {};
}

// The cores this process may run on: a pinned process has fewer than the
// machine, and threads beyond them only wait for each other's turn.
std::uint64_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::uint64_t>(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

constexpr std::uint64_t kMostThreads = 8;

// The threads a piece of work of `bytes` bytes is spread over: about one
// per `per_thread` bytes (4 MiB), at most kMostThreads and at most the cores
// the process may run on.
std::uint64_t threads_for(std::uint64_t bytes, std::uint64_t items, std::uint64_t per_thread = 4u << 20) {
  const std::uint64_t cores = usable_cores();
  return std::max<std::uint64_t>(1, std::min({cores, kMostThreads, items, bytes / per_thread + 1}));
}

// Runs share(t) for t in [0, threads), the first here and the others on
// threads of their own, and returns once all are done. A share whose thread
// cannot be started (the address space may be too full for its stack) runs
// here as well; what a share throws is thrown here, after all have ended,
// rather than ending the process from its thread.
template <class Share>
void run_shares(std::uint64_t threads, Share&& share) {
  std::vector<std::exception_ptr> thrown(threads);
  const auto guarded = [&](std::uint64_t t) {
    try {
      share(t);
    } catch (...) {
      thrown[t] = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> workers;
    std::vector<std::uint64_t> here{0};
    here.reserve(threads);
    workers.reserve(threads);
    for (std::uint64_t t = 1; t < threads; ++t) {
      try {
        workers.emplace_back(guarded, t);
      } catch (const std::system_error&) {
        here.push_back(t);
      }
    }
    for (const std::uint64_t t : here) guarded(t);
  }
  for (const std::exception_ptr& e : thrown)
    if (e) std::rethrow_exception(e);
}

// Whole four-character groups without padding to bytes; false on a
// character that is no symbol.
bool decode_groups(std::string_view text, std::uint8_t* to) {
  std::uint8_t seen = 0;
  for (std::size_t i = 0; i + 4 <= text.size(); i += 4, to += 3) {
    const std::uint8_t a = kBase64Symbols[static_cast<unsigned char>(text[i])],
                       b = kBase64Symbols[static_cast<unsigned char>(text[i + 1])],
                       c = kBase64Symbols[static_cast<unsigned char>(text[i + 2])],
                       d = kBase64Symbols[static_cast<unsigned char>(text[i + 3])];
    seen |= a | b | c | d;
    const std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | d;
    to[0] = static_cast<std::uint8_t>(v >> 16);
    to[1] = static_cast<std::uint8_t>(v >> 8);
    to[2] = static_cast<std::uint8_t>(v);
  }
  return seen <= 63;
}

// base64_decode into `out` (replacing what it held), a long text spread over
// a few threads. Any fault found on the way sends the text through the one
// thread decode, so that it is reported as that decode reports it.
std::expected<void, Base64Error> base64_decode_wide(std::string_view text, std::vector<std::uint8_t>& out) {
  out.clear();
  const std::size_t padding_at = text.find('=');
  const std::size_t groups = (padding_at == std::string_view::npos ? text.size() : padding_at) / 4;
  const std::uint64_t threads = threads_for(text.size(), groups);
  if (threads <= 1 || (padding_at != std::string_view::npos && padding_at + 2 < text.size()))
    return base64_decode(text, Base64Rules::Lenient, out);
  // The threads take the whole groups, this one among them; the tail (a
  // group with padding, or a short one) goes through the one-thread decode
  // first, being tiny.
  std::vector<std::size_t> starts(threads + 1);
  for (std::uint64_t t = 0; t < threads; ++t) starts[t] = static_cast<std::size_t>(groups * t / threads) * 4;
  starts[threads] = groups * 4;
  std::vector<std::uint8_t> last;
  if (auto r = base64_decode(text.substr(groups * 4), Base64Rules::Lenient, last); !r) {
    out.clear();
    return base64_decode(text, Base64Rules::Lenient, out);
  }
  detail::reserve_large(out, groups * 3 + last.size());
  out.resize(groups * 3 + last.size());
  std::vector<char> sound(threads, 1);
  run_shares(threads, [&](std::uint64_t t) {
    sound[t] = decode_groups(text.substr(starts[t], starts[t + 1] - starts[t]), out.data() + starts[t] / 4 * 3);
  });
  if (!std::ranges::all_of(sound, [](char ok) { return ok != 0; })) {
    out.clear();
    return base64_decode(text, Base64Rules::Lenient, out);
  }
  if (!last.empty()) std::memcpy(out.data() + groups * 3, last.data(), last.size());
  return {};
}

// Runs `one(block, worker)` for blocks [0, count), spread over a few threads
// when there is enough work; yields the error of the first failing block, as
// a run in order would.
template <class One>
std::expected<void, ValidationError> for_each_block(std::uint64_t count, std::uint64_t bytes, One&& one,
                                                    std::uint64_t per_thread = 4u << 20) {
  const std::uint64_t threads = threads_for(bytes, count, per_thread);
  if (threads <= 1) {
    for (std::uint64_t i = 0; i < count; ++i)
      if (auto r = one(i, 0); !r) return r;
    return {};
  }
  std::vector<std::optional<std::pair<std::uint64_t, ValidationError>>> failures(threads);
  run_shares(threads, [&](std::uint64_t t) {
    const std::uint64_t begin = count * t / threads, end = count * (t + 1) / threads;
    for (std::uint64_t i = begin; i < end; ++i) {
      if (auto r = one(i, t); !r) {
        failures[t].emplace(i, std::move(r.error()));
        return;
      }
    }
  });
  for (auto& f : failures)
    if (f) return std::unexpected(std::move(f->second));
  return {};
}

// The size a Base64 run decodes to, from its length and its last group
// alone; the symbols before are looked over as each block is read. A fault
// there is named as base64_check names it.
std::expected<std::size_t, Base64Error> base64_size(std::string_view text) {
  std::size_t data = text.size();
  while (data > 0 && text[data - 1] == '=') --data;
  const std::size_t whole = data / 4 * 4;
  auto rest = base64_check(text.substr(whole), Base64Rules::Lenient);
  if (!rest) return base64_check(text, Base64Rules::Lenient);
  return whole / 4 * 3 + *rest;
}

// Whether the symbols of `text` that block bytes [first, end) decode from
// are all symbols; the run's closing padding is not looked at.
bool block_symbols_sound(std::string_view text, std::uint64_t first, std::uint64_t end) {
  std::size_t data = text.size();
  while (data > 0 && text[data - 1] == '=') --data;
  const std::uint64_t from = first / 3 * 4, to = std::min<std::uint64_t>((end + 2) / 3 * 4, data);
  std::uint8_t seen = 0;
  for (std::uint64_t i = from; i < to; ++i) seen |= kBase64Symbols[static_cast<unsigned char>(text[i])];
  return seen <= 63;
}

// The block header of an array, read and checked as far as the header alone
// allows: the run of the blocks must lie in the text and the blocks must
// inflate to exactly the array's bytes.
struct BlockHeader {
  std::uint64_t block_size = 0;
  std::uint64_t output = 0;
  std::vector<std::uint64_t> offsets;  // nb + 1 running sums of the compressed sizes
  std::string_view data;               // the Base64 run of the blocks
};

std::expected<BlockHeader, ValidationError> read_block_header(std::vector<std::uint8_t>& scratch, std::string_view text,
                                                              std::size_t header_size, const DecodeSettings& settings,
                                                              std::uint64_t expected_bytes, bool traced) {
  const std::size_t word = settings.header_type == XmlScalarType::UInt64 ? 8 : 4;
  auto decode = [&](std::string_view run) -> std::expected<void, ValidationError> {
    scratch.clear();
    if (auto r = base64_decode(run, Base64Rules::Lenient, scratch); !r)
      return std::unexpected(ValidationError::Base64Decode{std::move(r.error())});
    return {};
  };
  auto note = [&](std::string_view what, auto&& value) {
    if (traced) trace(what, value);
  };

  // The block count.
  const auto first_chars = base64_chars(header_size);
  if (!first_chars || *first_chars > text.size()) return std::unexpected(short_input());
  if (auto r = decode(text.substr(0, *first_chars)); !r) return std::unexpected(std::move(r.error()));
  if (scratch.size() < word) return std::unexpected(short_input());
  const std::uint64_t blocks = read_word(scratch, 0, word, settings.byte_order);
  const std::uint64_t header_bytes = (blocks + 3) * header_size;  // wraps, as the count it mirrors
  note("[decompress]: Num blocks: ", [&] { return decimal(blocks); });
  note("[decompress]: header bytes: ", [&] { return decimal(header_size); });
  note("[decompress]: full header bytes: ", [&] { return decimal(header_bytes); });
  note("[decompress]: full header bytes in base 64: ", [&] { return base64_chars_text(header_bytes); });

  // The whole header; every block needs at least one character of text.
  if (blocks > text.size()) return std::unexpected(short_input());
  const auto header_chars = base64_chars(header_bytes);
  if (!header_chars || *header_chars > text.size()) return std::unexpected(short_input());
  if (auto r = decode(text.substr(0, *header_chars)); !r) return std::unexpected(std::move(r.error()));
  note("[decompress]: Decoded header length: ", [&] { return decimal(scratch.size()); });
  if (scratch.size() < 3 * word) return std::unexpected(short_input());
  BlockHeader out;
  const std::uint64_t block_size = read_word(scratch, word, word, settings.byte_order);
  note("[decompress]: Block size: ", [&] { return decimal(block_size); });
  const std::uint64_t last_size = read_word(scratch, 2 * word, word, settings.byte_order);
  note("[decompress]: Last block size: ", [&] { return decimal(last_size); });

  std::vector<std::uint64_t>& offsets = out.offsets;
  offsets.reserve(static_cast<std::size_t>(blocks) + 1);
  offsets.push_back(0);
  for (std::uint64_t i = 0; i < blocks; ++i) {
    const std::size_t at = static_cast<std::size_t>(3 + i) * word;
    const std::uint64_t size = at + word <= scratch.size() ? read_word(scratch, at, word, settings.byte_order) : 0;
    if (size > text.size()) return std::unexpected(short_input());
    offsets.push_back(offsets.back() + size);
  }
  const std::uint64_t total = offsets.back();
  note("[decompress]: Compressed offsets: ", [&] { return offsets_text(offsets); });
  note("[decompress]: Total number of bytes: ", [&] { return decimal(total); });

  // Size of the output: a last block of 0 bytes is a full one.
  std::uint64_t output = 0;
  if (blocks > 0) {
    if (block_size == 0) return std::unexpected(invalid("compressed block size 0"));
    if (last_size > block_size) return std::unexpected(invalid("last compressed block larger than the block size"));
    const std::uint64_t last = last_size == 0 ? block_size : last_size;
    if (blocks - 1 > (std::numeric_limits<std::uint64_t>::max() - last) / block_size)
      return std::unexpected(invalid("compressed array too large"));
    output = block_size * (blocks - 1) + last;
  }
  // Counted in bytes here; the caller turns them into values.
  if (output != expected_bytes)
    return std::unexpected(ValidationError::DataArraySizeMismatch{{}, expected_bytes, output});

  const auto data_chars = base64_chars(total);
  if (!data_chars || *data_chars > text.size() - *header_chars) return std::unexpected(short_input());
  out.block_size = block_size;
  out.output = output;
  out.data = text.substr(*header_chars, *data_chars);
  return out;
}

// What the blocks must allow once the size of their decoded run is known:
// they lie within it, and none expands beyond what its compressor can make.
std::expected<void, ValidationError> check_blocks(const BlockHeader& header, std::uint64_t decoded,
                                                  model::Compressor compressor) {
  const std::vector<std::uint64_t>& offsets = header.offsets;
  if (offsets.back() > decoded) return std::unexpected(short_input());
  const std::uint64_t expansion = max_expansion(compressor);
  for (std::size_t i = 0; i + 1 < offsets.size(); ++i) {
    const std::uint64_t chunk = std::min(header.block_size, header.output - i * header.block_size);
    if (chunk / expansion > offsets[i + 1] - offsets[i] + 64)
      return std::unexpected(invalid("compressed block expands beyond what its compressor can produce"));
  }
  if (compressor == model::Compressor::None)
    return std::unexpected(ValidationError::MissingCompressionLibrary{model::Compressor::None});
  return {};
}

// Room over a buffer of the caller's, all of it at hand from the start.
class SpanRoom final : public ArrayRoom {
 public:
  explicit SpanRoom(std::span<std::uint8_t> bytes) : bytes_(bytes) {}
  bool reserve(std::uint64_t bytes) override { return bytes <= bytes_.size(); }
  std::span<std::uint8_t> grow(std::uint64_t bytes) override {
    if (bytes > bytes_.size()) return {};
    return bytes_.first(static_cast<std::size_t>(bytes));
  }

 private:
  std::span<std::uint8_t> bytes_;
};

}  // namespace

std::expected<std::vector<std::uint8_t>, ValidationError> decode_compressed_base64(
    std::vector<std::uint8_t>& scratch, std::string_view text, std::size_t header_size,
    const DecodeSettings& settings, std::uint64_t expected_bytes) {
  std::vector<std::uint8_t> out;
  VectorRoom<std::uint8_t> room(out);
  auto done = decode_compressed_base64_into(scratch, text, header_size, settings, expected_bytes, room);
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

std::expected<void, ValidationError> decode_compressed_base64_into(std::vector<std::uint8_t>& scratch,
                                                                   std::string_view text, std::size_t header_size,
                                                                   const DecodeSettings& settings,
                                                                   std::uint64_t expected_bytes, ArrayRoom& room) {
  return codec::decode_blocks_into(scratch, text, header_size, settings, expected_bytes, room, true);
}

namespace codec {

std::expected<void, ValidationError> decode_blocks_into(std::vector<std::uint8_t>& scratch, std::string_view text,
                                                        std::size_t header_size, const DecodeSettings& settings,
                                                        std::uint64_t expected_bytes, ArrayRoom& room, bool traced) {
  auto header = read_block_header(scratch, text, header_size, settings, expected_bytes, traced);
  if (!header) return std::unexpected(std::move(header.error()));
  if (auto r = base64_decode_wide(header->data, scratch); !r)
    return std::unexpected(ValidationError::Base64Decode{std::move(r.error())});
  if (auto checked = check_blocks(*header, scratch.size(), settings.compressor); !checked) return checked;

  const std::uint64_t blocks = header->offsets.size() - 1, block_size = header->block_size, output = header->output;
  const std::vector<std::uint64_t>& offsets = header->offsets;
  auto block_in = [&](std::uint64_t i) {
    return std::span<const std::uint8_t>(scratch).subspan(static_cast<std::size_t>(offsets[i]),
                                                          static_cast<std::size_t>(offsets[i + 1] - offsets[i]));
  };
  // Room for the whole array, only now that the header has passed its
  // checks; every block inflates into its own chunk of it, and no more.
  if (!room.reserve(output)) return std::unexpected(out_of_memory(std::to_string(output) + " bytes of array data"));
  // xz has no useful expansion bound: its blocks grow the room in order as
  // their streams yield data.
  if (settings.compressor == model::Compressor::LZMA) {
    // Kept by the calling thread from array to array.
    thread_local Unxz unxz;
    for (std::uint64_t i = 0; i < blocks; ++i) {
      const auto begin = static_cast<std::size_t>(i * block_size);
      const auto size = static_cast<std::size_t>(std::min(block_size, output - begin));
      if (auto r = unxz.block(block_in(i), room, begin, size); !r) return r;
    }
    return {};
  }
  // zlib and LZ4 cannot expand beyond the bound checked above: the whole
  // output is made at once and the blocks inflate in place, side by side.
  const std::span<std::uint8_t> target = room.grow(output);
  std::vector<Inflater> inflaters(settings.compressor == model::Compressor::ZLib ? kMostThreads : 0);
  return for_each_block(blocks, output, [&](std::uint64_t i, std::uint64_t worker) -> std::expected<void, ValidationError> {
    const auto begin = static_cast<std::size_t>(i * block_size);
    const Chunk chunk = target.subspan(begin, static_cast<std::size_t>(std::min(block_size, output - begin)));
    if (settings.compressor == model::Compressor::ZLib) return inflaters[worker].block(block_in(i), chunk);
    return lz4_block(block_in(i), chunk);
  });
}

std::expected<LocatedBlocks, ValidationError> locate_blocks(std::string_view text, std::size_t header_size,
                                                            const DecodeSettings& settings,
                                                            std::uint64_t expected_bytes) {
  std::vector<std::uint8_t> scratch;
  auto header = read_block_header(scratch, text, header_size, settings, expected_bytes, true);
  if (!header) return std::unexpected(std::move(header.error()));
  // Each block's text is looked over when it is read; a fault in it that
  // the whole decode would have named first is named here.
  auto decoded = base64_size(header->data);
  if (!decoded) return std::unexpected(ValidationError::Base64Decode{std::move(decoded.error())});
  if (auto checked = check_blocks(*header, *decoded, settings.compressor); !checked) {
    if (auto symbols = base64_check(header->data, Base64Rules::Lenient); !symbols)
      return std::unexpected(ValidationError::Base64Decode{std::move(symbols.error())});
    return std::unexpected(std::move(checked.error()));
  }
  return LocatedBlocks{header->data, header->block_size, std::move(header->offsets)};
}

}  // namespace codec

// ---- windows of a compressed array ------------------------------------------

namespace {

// A window of the usual size spreads over every thread a decode may use.
static_assert(CompressedWindows::kWindowBytes == kMostThreads << 22);

// A window's buffer, left untouched: only what the blocks yield takes
// memory. Large ones are asked for in huge pages, a fault per 2 MiB rather
// than per 4 KiB.
std::unique_ptr<std::uint8_t[]> window_buffer(std::uint64_t size) {
  std::unique_ptr<std::uint8_t[]> out(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(size)]);
  if (out && size >= (std::uint64_t{4} << 20)) {
    // Only a hint: where huge pages are off, nothing changes.
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(out.get());
    const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1), last = (begin + size) & ~(kHuge - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
  return out;
}

}  // namespace

struct CompressedWindows::State {
  const CompressedArray* array = nullptr;
  std::uint64_t value_size = 1;
  std::uint64_t output = 0;
  std::uint64_t window_blocks = 1;  // whole values in each window
  std::uint64_t capacity = 0;       // bytes of the largest window
  std::unique_ptr<std::uint8_t[]> buffer;
  std::uint64_t held = UINT64_MAX;  // the window in `buffer`
  std::uint64_t held_first = 0, held_count = 0;
  std::vector<Inflater> inflaters;
  std::unique_ptr<Unxz> unxz;
  std::vector<std::vector<std::uint8_t>> inputs, scratches;

  std::expected<void, ValidationError> inflate(std::uint64_t window);
};

CompressedWindows::CompressedWindows(const CompressedArray& array, std::uint64_t window_bytes)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.array = &array;
  s.value_size = xml_scalar_type_size(array.type);
  s.output = array.count * s.value_size;
  const std::uint64_t block = std::max<std::uint64_t>(1, array.block_size);
  // A window starts on a value: its blocks add up to whole values.
  const std::uint64_t unit = s.value_size / std::gcd(block, s.value_size);
  std::uint64_t unit_bytes = 0;
  if (__builtin_mul_overflow(unit, block, &unit_bytes)) unit_bytes = UINT64_MAX;
  s.window_blocks = unit * std::max<std::uint64_t>(1, window_bytes / unit_bytes);
  std::uint64_t largest = 0;
  if (__builtin_mul_overflow(s.window_blocks, block, &largest)) largest = UINT64_MAX;
  s.capacity = std::min(largest, s.output);
}

CompressedWindows::~CompressedWindows() = default;

std::expected<void, ValidationError> CompressedWindows::State::inflate(std::uint64_t window) {
  const CompressedArray& a = *array;
  const std::uint64_t first_block = window * window_blocks;
  const std::uint64_t end_block = std::min(a.blocks(), first_block + window_blocks);
  const std::uint64_t begin = first_block * a.block_size;
  const std::uint64_t end = std::min(output, end_block * a.block_size);
  const std::uint64_t workers = a.settings.compressor == model::Compressor::LZMA ? 1 : kMostThreads;
  if (!buffer) {
    buffer = window_buffer(capacity);
    if (!buffer)
      return std::unexpected(out_of_memory(std::to_string(capacity) + " bytes of the blocks of data array \"" + a.name + "\""));
    inputs.resize(workers);
    scratches.resize(workers);
    if (a.settings.compressor == model::Compressor::ZLib) inflaters = std::vector<Inflater>(workers);
    if (a.settings.compressor == model::Compressor::LZMA) unxz = std::make_unique<Unxz>();
  }
  held = UINT64_MAX;
  const auto one = [&](std::uint64_t j, std::uint64_t worker) -> std::expected<void, ValidationError> {
    const std::uint64_t i = first_block + j;
    const auto at = static_cast<std::size_t>(i * a.block_size - begin);
    const Chunk chunk(buffer.get() + at, static_cast<std::size_t>(std::min(a.block_size, output - i * a.block_size)));
    std::vector<std::uint8_t>& in = inputs[worker];
    const auto length = static_cast<std::size_t>(a.offsets[i + 1] - a.offsets[i]);
    if (!block_symbols_sound(a.data, a.offsets[i], a.offsets[i + 1])) {
      auto fault = base64_check(a.data, Base64Rules::Lenient);
      if (!fault) return std::unexpected(ValidationError::Base64Decode{std::move(fault.error())});
      return std::unexpected(short_input());
    }
    if (in.size() < length) in.resize(length);
    base64_decode_range(a.data, a.offsets[i], length, in.data(), scratches[worker]);
    const Block block(in.data(), length);
    switch (a.settings.compressor) {
      case model::Compressor::ZLib: return inflaters[worker].block(block, chunk);
      case model::Compressor::LZ4: return lz4_block(block, chunk);
      default: {
        SpanRoom room(chunk);
        return unxz->block(block, room, 0, chunk.size());
      }
    }
  };
  std::expected<void, ValidationError> done;
  if (workers == 1) {
    for (std::uint64_t j = 0; j < end_block - first_block && done; ++j) done = one(j, 0);
  } else {
    // A window is read while the reader waits for it: its blocks are
    // spread more widely than those of a whole array.
    done = for_each_block(end_block - first_block, end - begin, one, 1u << 20);
  }
  if (!done) return done;
  const bool swap =
      (a.settings.byte_order == model::ByteOrder::BigEndian) == (std::endian::native == std::endian::little);
  if (swap && value_size > 1) {
    for (std::uint64_t at = 0; at + value_size <= end - begin; at += value_size)
      std::reverse(buffer.get() + at, buffer.get() + at + value_size);
  }
  held = window;
  held_first = begin / value_size;
  held_count = (end - begin) / value_size;
  return {};
}

std::expected<CompressedWindows::Window, ValidationError> CompressedWindows::at(std::uint64_t i) {
  State& s = *state_;
  const std::uint64_t window = i * s.value_size / std::max<std::uint64_t>(1, s.array->block_size) / s.window_blocks;
  if (window != s.held) {
    try {
      if (auto done = s.inflate(window); !done) return std::unexpected(std::move(done.error()));
    } catch (const std::bad_alloc&) {
      s.held = UINT64_MAX;
      return std::unexpected(out_of_memory("the blocks of data array \"" + s.array->name + "\""));
    } catch (const std::length_error&) {
      s.held = UINT64_MAX;
      return std::unexpected(out_of_memory("the blocks of data array \"" + s.array->name + "\""));
    }
  }
  return Window{s.held_first, s.held_count, s.buffer.get()};
}

}  // namespace vav_id::xml
