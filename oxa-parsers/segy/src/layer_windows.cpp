#include "layer_windows.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include <fmt/format.h>

#include "nubo/segy/read_data.hpp"
#include "oxa/helper/cores.hpp"
#include "oxa/helper/page_memory.hpp"
#include "oxa/parsers/error.hpp"

namespace oxa::parsers::segy {
namespace {

using helper::Report;
using helper::Result;
using nubo::segy::SegyFile;
using nubo::segy::TraceEntry;

}  // namespace

// Streams the samples layer by layer (k slowest, then inline, then
// crossline). A window of layers is decoded trace by trace into one of two
// reused buffers, so each pass over the file serves many layers, and the next
// window is decoded while the layers of the one before are pushed; a tile of traces is
// decoded into a small buffer first and then written layer-row by layer-row,
// so that the transposition stays in cache. A pass visits every trace for a
// few hundred bytes each, which waits on memory rather than computing, so a
// few threads share the columns of a window.
//
// What each cell can give is worked out once: how many samples it holds
// (missing values beyond) and how many of those the file has (a read error at
// the first one it lacks, in value order). Missing-value flags are then made
// per layer from the first, so the window holds values only.
class LayerPlan::Windows {
 public:
  Windows(const SegyFile& file, const std::vector<const TraceEntry*>& cells, std::uint64_t n, std::uint64_t step_by,
          const nubo::segy::Decoder& decoder, std::uint64_t window_bytes, PageRelease release,
          std::string_view file_name)
      : file_name_(file_name),
        step_by_(step_by),
        release_(release),
        decoder_(decoder),
        n_cells_(cells.size()),
        nk_((n + step_by - 1) / step_by),
        stride_((n_cells_ + kRowAlign - 1) / kRowAlign * kRowAlign),
        window_(window_layers(window_bytes / (stride_ * sizeof(float)), nk_)),
        width_(decoder.width()),
        mapping_(file.mapping().data()),
        file_(&file),
        cells_(n_cells_),
        present_(n_cells_),
        absent_(n_cells_) {
    const bool variable = file.bin_header.fixed_length_trace_flag == nubo::segy::FixedLengthTraces::No;
    const std::uint64_t size = file.mapping().size();
    std::vector<std::uint8_t> ends(n + 1, 0);
    min_present_ = n;
    for (std::uint64_t c = 0; c < n_cells_; ++c) {
      const TraceEntry* t = cells[c];
      if (!t) {
        ends[0] = 1;
        min_present_ = 0;
        continue;
      }
      const std::uint64_t present = variable ? std::min<std::uint64_t>(t->no_samples, n) : n;
      const bool in_file = t->data_start <= size && t->data_len <= size - t->data_start;
      const std::uint64_t readable = in_file ? std::min<std::uint64_t>(present, t->data_len / width_) : 0;
      cells_[c] = {in_file ? t->data_start : 0, static_cast<std::uint32_t>(readable)};
      present_[c] = static_cast<std::uint32_t>(present);
      ends[present] = 1;
      min_present_ = std::min(min_present_, present);
      // The first sample the file lacks is read (and fails) only when it is
      // not a missing value anyway and comes before every other such failure.
      if (readable < present) {
        const std::uint64_t k = (readable + step_by - 1) / step_by;
        if (k * step_by < present && (!failure_ || k < failure_->first)) failure_ = std::pair{k, c};
      }
    }
    if (failure_) {
      const auto [k, c] = *failure_;
      auto read = nubo::segy::read_trace_sample(file, *cells[c], k * step_by);
      failure_report_ = read ? Report::msg("A SEG-Y sample could not be read.") : Report::from(std::move(read.error()));
    }
    for (std::uint64_t s = 0; s <= n; ++s)
      if (ends[s]) ends_.push_back(s);

    const std::uint64_t tiles = (n_cells_ + kTile - 1) / kTile;
    const std::uint64_t hardware = helper::usable_cores();
    const std::uint64_t workers = std::clamp<std::uint64_t>(tiles / kTilesPerWorker, 1, std::min(hardware, kWorkers));
    workers_ = workers;
  }

  Result<void> stream(geometry::VoxetWriter& part) {
    // Taken only now: the caller may release the trace list first.
    const std::uint64_t end_k = failure_ ? failure_->first + 1 : nk_;
    const std::vector<std::uint64_t> starts = window_starts(end_k);
    const std::uint64_t passes = starts.size() - 1;
    release_behind_ = release_ == PageRelease::Always || file_->mapping().size() > nubo::segy::available_memory() / 2;
    // The pages the index mapped in go too, not only those the passes read.
    if (release_behind_) file_->release_pages(0, file_->mapping().size());
    const std::uint64_t buffers = std::min<std::uint64_t>(passes, 2);
    const auto held = [&] {
      for (std::uint64_t b = 0; b < buffers; ++b)
        if (!buffers_[b].take(std::max<std::size_t>(static_cast<std::size_t>(window_ * stride_), 1))) return false;
      try {
        tiles_.resize(workers_);
        for (auto& tile : tiles_) tile.resize(kTile * window_);
        blocks_.resize(workers_);
      } catch (const std::bad_alloc&) {
        return false;
      }
      return true;
    };
    if (!held()) {
      const std::uint64_t values = buffers * window_ * stride_ + workers_ * kTile * window_;
      return std::unexpected(not_held(file_name_, "values of decoded layers", values, values * sizeof(float)));
    }

    // Windows are decoded on their own thread while the layers of the one
    // before are pushed, so the sink never waits for a pass over the file.
    Handoff handoff;
    auto decode = [&] {
      try {
        for (std::uint64_t w = 0; w < passes; ++w) {
          {
            std::unique_lock lock(handoff.mutex);
            handoff.changed.wait(lock, [&] { return handoff.stop || w < handoff.pushed + 2; });
            if (handoff.stop) return;
          }
          fill_window(buffers_[w % 2].data(), starts[w], starts[w + 1] - starts[w]);
          {
            std::lock_guard lock(handoff.mutex);
            handoff.decoded = w + 1;
          }
          handoff.changed.notify_all();
        }
      } catch (...) {
        std::lock_guard lock(handoff.mutex);
        handoff.thrown = std::current_exception();
        handoff.stop = true;
        handoff.changed.notify_all();
      }
    };
    std::jthread decoding;
    try {
      decoding = std::jthread(decode);
    } catch (const std::system_error& e) {
      return std::unexpected(Report::msg(
          fmt::format("The SEG-Y grid of {} could not be read: no thread to decode it ({})", file_name_, e.what())));
    }
    // However the pushing ends, the decoding thread is told to stop before it is joined.
    struct StopDecoding {
      Handoff& h;
      ~StopDecoding() {
        {
          std::lock_guard lock(h.mutex);
          h.stop = true;
        }
        h.changed.notify_all();
      }
    } stop_decoding{handoff};

    std::uint64_t flags_for = std::numeric_limits<std::uint64_t>::max();  // the sample `absent_` was made for
    for (std::uint64_t w = 0; w < passes; ++w) {
      {
        std::unique_lock lock(handoff.mutex);
        handoff.changed.wait(lock, [&] { return handoff.thrown || w < handoff.decoded; });
        if (handoff.thrown) std::rethrow_exception(handoff.thrown);
      }
      if (cut_.load(std::memory_order_relaxed)) {
        const std::lock_guard lock(cut_mutex_);
        return std::unexpected(Report::from(std::move(*cut_error_)));
      }
      const float* window = buffers_[w % 2].data();
      const std::uint64_t k0 = starts[w];
      const std::uint64_t layers = starts[w + 1] - k0;
      for (std::uint64_t q = 0; q < layers; ++q) {
        const std::uint64_t k = k0 + q;
        const std::uint64_t s = k * step_by_;
        const std::uint64_t count = failure_ && k == failure_->first ? failure_->second : n_cells_;
        std::span<const std::uint8_t> flags;
        if (s >= min_present_) {
          if (flags_for == std::numeric_limits<std::uint64_t>::max() || changes_between(flags_for, s)) {
            for (std::uint64_t c = 0; c < n_cells_; ++c) absent_[c] = static_cast<std::uint8_t>(s >= present_[c]);
            flags_for = s;
          }
          flags = {absent_.data(), count};
        }
        if (count == 0) continue;
        const std::span<const float> layer(window + q * stride_, count);
        Result<std::uint64_t> pushed;
        try {
          pushed = part.push_property_values(0, geometry::ValueRun(layer, flags));
        } catch (const std::bad_alloc&) {
          // A sink that keeps the values (the buffered form) holds them all.
          const std::uint64_t values = n_cells_ * nk_;
          return std::unexpected(not_held(file_name_, "grid values", values, values * sizeof(float)));
        }
        if (!pushed) return std::unexpected(std::move(pushed.error()));
      }
      {
        std::lock_guard lock(handoff.mutex);
        handoff.pushed = w + 1;
      }
      handoff.changed.notify_all();
    }
    if (failure_report_) return std::unexpected(std::move(*failure_report_));
    return {};
  }

 private:
  // The first window holds this part of a whole one.
  static constexpr std::uint64_t kFirstWindowPart = 16;
  static constexpr std::uint64_t kTile = 64;
  static constexpr std::uint64_t kTilesPerWorker = 64;
  static constexpr std::uint64_t kWorkers = 4;
  // Columns are handed out in runs of this many tiles, so that a thread the
  // system holds back delays only its run, not a fixed share of the window.
  static constexpr std::uint64_t kTilesPerRun = 16;
  // Layer rows start on cache lines, so that a tile's rows are written as
  // whole lines.
  static constexpr std::uint64_t kRowAlign = 16;
  // Each trace of a pass sits on its own page, out of the hardware
  // prefetcher's reach: its bytes are asked for a few traces ahead.
  static constexpr std::uint64_t kAhead = 16;
  static constexpr std::uint64_t kLine = 64;
  // A run whose traces span more than this is released trace by trace.
  static constexpr std::uint64_t kMostReleased = std::uint64_t{64} << 20;
  // A tile whose traces span more than this is read from the mapping.
  static constexpr std::uint64_t kMostRead = std::uint64_t{4} << 20;

  struct Cell {
    std::uint64_t offset = 0;    // of the samples in the mapping
    std::uint32_t readable = 0;  // samples the file holds, up to the ones the trace has
  };

  // Whether some cell's samples end after sample `from` and by sample `to`.
  bool changes_between(std::uint64_t from, std::uint64_t to) const {
    const auto next = std::upper_bound(ends_.begin(), ends_.end(), from);
    return next != ends_.end() && *next <= to;
  }

  void prefetch(const Cell& cell, std::uint64_t first, std::uint64_t count) const {
    if (cell.readable <= first) return;
    const std::byte* data = mapping_ + cell.offset;
    const std::uint64_t begin = first * width_;
    const std::uint64_t end = std::min<std::uint64_t>(cell.readable, first + count) * width_;
    for (std::uint64_t b = begin; b < end; b += kLine) __builtin_prefetch(data + b);
    __builtin_prefetch(data + end - 1);
  }

  // What the decoding thread and the pushing one tell each other.
  struct Handoff {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t decoded = 0;  // windows ready to push
    std::uint64_t pushed = 0;   // windows whose buffer may be filled again
    bool stop = false;
    std::exception_ptr thrown;
  };

  // Layers for `window_` of the whole volume: the volume in one window if the
  // memory holds it, else two windows of half the memory each, one decoded
  // while the other is pushed.
  static std::uint64_t window_layers(std::uint64_t fitting, std::uint64_t nk) {
    if (fitting >= nk) return std::max<std::uint64_t>(nk, 1);
    return std::max<std::uint64_t>(fitting / 2, 1);
  }

  // Where each window starts, and `end_k` last. The first windows are small
  // and each is twice the one before, up to `window_`: the first layers are
  // pushed after a short pass rather than after a whole window's, while the
  // decoding, faster than the push, still keeps ahead of it.
  std::vector<std::uint64_t> window_starts(std::uint64_t end_k) const {
    std::vector<std::uint64_t> starts{0};
    for (std::uint64_t size = std::max<std::uint64_t>(window_ / kFirstWindowPart, 1); starts.back() < end_k;
         size = std::min(size * 2, window_))
      starts.push_back(starts.back() + std::min(size, end_k - starts.back()));
    return starts;
  }

  // One pass over the file: layers k0 .. k0 + layers of every cell into `window`.
  void fill_window(float* window, std::uint64_t k0, std::uint64_t layers) {
    next_ = 0;
    std::vector<std::jthread> helpers;
    helpers.reserve(tiles_.size());
    // Columns are taken, not shared out, so fewer helpers than asked for,
    // when the system starts no more threads, still fill the window.
    try {
      for (std::size_t w = 1; w < tiles_.size(); ++w)
        helpers.emplace_back([this, w, window, k0, layers] { fill(w, window, k0, layers); });
    } catch (const std::system_error&) {
    }
    fill(0, window, k0, layers);
  }

  // Takes runs of columns until none are left and decodes layers k0 .. k0 +
  // layers of each into the window.
  void fill(std::size_t worker, float* window, std::uint64_t k0, std::uint64_t layers) {
    for (;;) {
      if (cut_.load(std::memory_order_relaxed)) break;
      const std::uint64_t begin = next_.fetch_add(kTile * kTilesPerRun, std::memory_order_relaxed);
      if (begin >= n_cells_) break;
      fill_run(tiles_[worker], blocks_[worker], window, k0, layers, begin,
               std::min(n_cells_, begin + kTile * kTilesPerRun));
    }
#if defined(__SSE2__)
    _mm_sfence();  // the window is read by another thread once this one ends
#endif
  }

  // Values a cell cannot give are left 0; they are flagged missing or lie
  // beyond the first failed read, and are never pushed as values.
  void fill_run(std::vector<float>& tile, std::vector<std::byte>& block, float* window, std::uint64_t k0,
                std::uint64_t layers, std::uint64_t begin, std::uint64_t end) {
    const std::uint64_t first = k0 * step_by_;
    const std::uint64_t span = (layers - 1) * step_by_ + 1;
    if (!release_behind_)
      for (std::uint64_t c = begin; c < std::min(end, begin + kAhead); ++c) prefetch(cells_[c], first, span);
    bool mapped = false;  // some tile was read from the mapping
    for (std::uint64_t c0 = begin; c0 < end; c0 += kTile) {
      const std::uint64_t tile_cells = std::min(kTile, end - c0);
      // Where the tile's bytes are: the mapping, or a block read through the
      // descriptor (at file offset `base_at`) when the file's pages are not kept.
      const std::byte* base = mapping_;
      std::uint64_t base_at = 0;
      const bool read_in = release_behind_ && read_tile(block, c0, c0 + tile_cells, first, span, base_at);
      if (read_in) base = block.data();
      else mapped = true;
      // Owns nothing and takes no lock: it may run under the mapping's guard.
      auto decode_tile = [&] {
        for (std::uint64_t t_i = 0; t_i < tile_cells; ++t_i) {
          if (!release_behind_ && c0 + t_i + kAhead < end) prefetch(cells_[c0 + t_i + kAhead], first, span);
          float* out = tile.data() + t_i * layers;
          const Cell& cell = cells_[c0 + t_i];
          std::uint64_t got = 0;
          if (cell.readable > first) {
            const std::byte* data = base + (cell.offset + first * width_ - base_at);
            if (step_by_ == 1) {
              got = std::min<std::uint64_t>(layers, cell.readable - first);
              decoder_.decode_block({data, got * width_}, {out, got});
            } else {
              got = std::min<std::uint64_t>(layers, (cell.readable - first + step_by_ - 1) / step_by_);
              for (std::uint64_t q = 0; q < got; ++q) out[q] = decoder_.decode(data + q * step_by_ * width_);
            }
          }
          std::fill(out + got, out + layers, 0.0f);
        }
      };
      if (read_in) {
        decode_tile();
      } else {
        // A file cut short under the mapping ends the stream, not the program.
        const auto [lo, hi] = tile_bytes(c0, c0 + tile_cells, first, span);
        if (lo >= hi) {
          decode_tile();
        } else if (auto read = file_->read_mapped(lo, hi, decode_tile); !read) {
          const std::lock_guard lock(cut_mutex_);
          if (!cut_error_) cut_error_ = std::move(read.error());
          cut_.store(true, std::memory_order_relaxed);
          return;
        }
      }
      transpose(tile.data(), window, layers, c0, tile_cells);
    }
    if (release_behind_ && mapped) release_behind(begin, end);
  }

  // Layers `first` .. `first + span` of cells `begin` .. `end`, read through
  // the file's descriptor into `block` in one call: the pages of a file that
  // is not kept are then never mapped, where mapping them again each pass
  // costs several times the copy. `at` is the file offset of the block's
  // first byte. False when the file has no descriptor, the cells lie too far
  // apart, or the read falls short; the tile then reads the mapping.
  bool read_tile(std::vector<std::byte>& block, std::uint64_t begin, std::uint64_t end, std::uint64_t first,
                 std::uint64_t span, std::uint64_t& at) const {
    const int fd = file_->fd();
    if (fd < 0) return false;
    const auto [lo, hi] = tile_bytes(begin, end, first, span);
    at = 0;
    if (lo >= hi) return true;  // nothing to read
    if (hi - lo > kMostRead) return false;
    try {
      if (block.size() < hi - lo) block.resize(hi - lo);
    } catch (const std::bad_alloc&) {
      return false;
    }
    for (std::uint64_t got = 0; got < hi - lo;) {
      const ssize_t n = ::pread(fd, block.data() + got, hi - lo - got, static_cast<off_t>(lo + got));
      if (n <= 0) return false;
      got += static_cast<std::uint64_t>(n);
    }
    at = lo;
    return true;
  }

  // Where the bytes of layers `first` .. `first + span` of cells `begin` ..
  // `end` lie in the file; lo >= hi when they hold none.
  std::pair<std::uint64_t, std::uint64_t> tile_bytes(std::uint64_t begin, std::uint64_t end, std::uint64_t first,
                                                     std::uint64_t span) const {
    std::uint64_t lo = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t hi = 0;
    for (std::uint64_t c = begin; c < end; ++c) {
      const Cell& cell = cells_[c];
      if (cell.readable <= first) continue;
      lo = std::min(lo, cell.offset + first * width_);
      hi = std::max(hi, cell.offset + std::min<std::uint64_t>(cell.readable, first + span) * width_);
    }
    return {lo, hi};
  }

  // The pages a run of columns read go from this process's memory once the
  // run is done (see `PageRelease`); the next pass maps them again from the
  // page cache. A run's traces mostly lie side by side in the file, so this
  // is a few large ranges a pass, not one per trace; a page another run
  // still reads is mapped again by it.
  void release_behind(std::uint64_t begin, std::uint64_t end) const {
    std::uint64_t lo = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t hi = 0;
    for (std::uint64_t c = begin; c < end; ++c) {
      const Cell& cell = cells_[c];
      if (cell.readable == 0) continue;
      lo = std::min(lo, cell.offset);
      hi = std::max(hi, cell.offset + cell.readable * width_);
    }
    if (lo >= hi) return;
    const std::uint64_t header = std::min<std::uint64_t>(lo, nubo::segy::kTraceHeaderSize);
    if (hi - lo <= kMostReleased) {
      file_->release_pages(lo - header, hi);
      return;
    }
    // Traces far apart: each one's own pages, so that a run over a scattered
    // file does not drop what other runs hold between them.
    for (std::uint64_t c = begin; c < end; ++c) {
      const Cell& cell = cells_[c];
      if (cell.readable > 0) file_->release_pages(cell.offset, cell.offset + cell.readable * width_);
    }
  }

  // Tile (trace-major, `layers` values per trace) to the window's layer rows.
  // The rows are far larger than the caches and are read back only by the
  // sink, so whole lines are written around the cache.
  void transpose(const float* tile, float* window, std::uint64_t layers, std::uint64_t c0, std::uint64_t tile_cells) {
    float* rows = window + c0;
    std::uint64_t q = 0;
#if defined(__SSE2__)
    const std::uint64_t cells4 = tile_cells / 4 * 4;
    for (; q + 4 <= layers; q += 4) {
      float* r = rows + q * stride_;
      for (std::uint64_t t = 0; t < cells4; t += 4) {
        __m128 a = _mm_loadu_ps(tile + (t + 0) * layers + q);
        __m128 b = _mm_loadu_ps(tile + (t + 1) * layers + q);
        __m128 c = _mm_loadu_ps(tile + (t + 2) * layers + q);
        __m128 d = _mm_loadu_ps(tile + (t + 3) * layers + q);
        _MM_TRANSPOSE4_PS(a, b, c, d);
        _mm_stream_ps(r + t, a);
        _mm_stream_ps(r + stride_ + t, b);
        _mm_stream_ps(r + 2 * stride_ + t, c);
        _mm_stream_ps(r + 3 * stride_ + t, d);
      }
      for (std::uint64_t t = cells4; t < tile_cells; ++t)
        for (std::uint64_t j = 0; j < 4; ++j) r[j * stride_ + t] = tile[t * layers + q + j];
    }
#endif
    for (; q < layers; ++q) {
      float* r = rows + q * stride_;
      for (std::uint64_t t = 0; t < tile_cells; ++t) r[t] = tile[t * layers + q];
    }
  }

  std::string file_name_;
  std::uint64_t step_by_;
  PageRelease release_;
  bool release_behind_ = false;  // settled as the stream starts
  nubo::segy::Decoder decoder_;
  std::uint64_t n_cells_;
  std::uint64_t nk_;
  std::uint64_t stride_;
  std::uint64_t window_;
  std::uint64_t width_;
  const std::byte* mapping_;
  const SegyFile* file_;  // outlives the stream; only its mapping and descriptor are used
  // The window being pushed and the one being decoded, in huge pages: each
  // group of traces writes one row per layer of the window, rows a layer
  // apart, and with small pages every row is a TLB miss. The decode writes
  // every value that is pushed before anything reads it.
  helper::HugePageBuffer<float> buffers_[2];
  std::vector<Cell> cells_;
  std::vector<std::uint32_t> present_;  // samples of each cell, 0 where no trace is
  std::vector<std::uint8_t> absent_;    // the missing-value flags of one layer
  std::vector<std::uint64_t> ends_;     // the distinct values of `present_`, ascending
  std::uint64_t min_present_ = 0;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> failure_;  // (layer, cell) of the first failed read
  std::optional<Report> failure_report_;
  std::uint64_t workers_ = 1;
  std::vector<std::vector<float>> tiles_;  // one per decoding thread
  std::vector<std::vector<std::byte>> blocks_;  // one per decoding thread, when the file's pages are not kept
  std::atomic<std::uint64_t> next_{0};     // the first column not yet taken in this window
  std::atomic<bool> cut_{false};           // the file was cut short under the mapping
  std::mutex cut_mutex_;
  std::optional<nubo::segy::SegyReadError> cut_error_;  // the first cut's ShortSEGY
};

LayerPlan::LayerPlan(std::unique_ptr<Windows> windows) : windows_(std::move(windows)) {}
LayerPlan::LayerPlan(LayerPlan&&) noexcept = default;
LayerPlan& LayerPlan::operator=(LayerPlan&&) noexcept = default;
LayerPlan::~LayerPlan() = default;

Report not_held(std::string_view file_name, std::string_view what, std::uint64_t count, std::uint64_t bytes) {
  return Report::msg(fmt::format("Not enough memory to read the SEG-Y grid of {}: {} {} ({} bytes) could not be held",
                                 file_name, count, what, bytes));
}

Result<LayerPlan> LayerPlan::make(const SegyFile& file, const std::vector<const TraceEntry*>& cells, std::uint64_t n,
                                  std::uint64_t step_by, std::uint64_t window_bytes, PageRelease release,
                                  std::string_view file_name) {
  // The decoder is only asked for when there is a trace to decode: a volume
  // of absent cells reads whatever its format.
  std::optional<nubo::segy::Decoder> decoder;
  if (std::any_of(cells.begin(), cells.end(), [](const TraceEntry* t) { return t != nullptr; })) {
    auto made = nubo::segy::convert_sample(nubo::segy::sample_format_of(file), nubo::segy::samples_little_endian(file));
    if (!made) return std::unexpected(Report::from(std::move(made.error())));
    decoder = *made;
  } else {
    auto made = nubo::segy::convert_sample(nubo::segy::SampleFormatCode::Float32, false);
    if (!made) return std::unexpected(Report::from(std::move(made.error())));
    decoder = *made;
  }
  try {
    return LayerPlan(std::make_unique<Windows>(file, cells, n, step_by, *decoder, window_bytes, release, file_name));
  } catch (const std::bad_alloc&) {
    // What each position's plan holds: where its samples lie, how many it
    // has, its missing-value flag; and one mark per sample.
    const std::uint64_t bytes = cells.size() * (sizeof(std::uint64_t) * 2 + sizeof(std::uint32_t) + 1) + n + 1;
    return std::unexpected(not_held(file_name, "grid positions' plans", cells.size(), bytes));
  }
}

Result<void> LayerPlan::stream(geometry::VoxetWriter& part) { return windows_->stream(part); }

Result<void> stream_layers(const SegyFile& file, const std::vector<const TraceEntry*>& cells, std::uint64_t n,
                           std::uint64_t step_by, geometry::VoxetWriter& part, std::uint64_t window_bytes,
                           PageRelease release) {
  auto plan = LayerPlan::make(file, cells, n, step_by, window_bytes, release);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return plan->stream(part);
}

}  // namespace oxa::parsers::segy
