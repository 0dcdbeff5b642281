#pragma once
// A reader as the application builds it: through the parser factory, which
// hands out the confined reader for RESQML, geoh5 and netCDF and the
// in-process reader for every other format. With the fresh-process sides
// of the reader itself and of the factory's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "oxa/api/parser_api/parser_factory.hpp"
#include "oxa/testing/bench/fresh_process.hpp"
#include "oxa/testing/reader_kit/discarding_sink.hpp"

namespace oxa::testing::bench {

// What the application hands the factory for a file.
struct FactoryRequest {
  parsers::FileFormat format;
  parsers::FileParsingOptions options{};
  parsers::ZAxisKind z_axis = parsers::ZAxisKind::Spatial;
};

class FactoryReader {
 public:
  explicit FactoryReader(FactoryRequest request) {
    auto built = api::construct_buffered_parser(request.format, std::move(request.options), request.z_axis);
    if (!built) {
      error_ = built.error().format();
      return;
    }
    reader_ = std::move(*built);
  }
  explicit FactoryReader(parsers::FileFormat format) : FactoryReader(FactoryRequest{format}) {}

  explicit operator bool() const { return reader_ != nullptr; }
  // Why the factory refused.
  const std::string& error() const { return error_; }

  // Into `sink`, as the benchmark's other sides read: every reader the
  // factory builds is a sink reader, its buffered form a sink around it.
  helper::Result<void> read(const std::filesystem::path& root, const std::string& file,
                            parsers::GeometrySink& sink) const {
    if (!reader_) return std::unexpected(helper::Report::msg(error_));
    return dynamic_cast<const parsers::SinkReader&>(*reader_).parse(root, file, sink);
  }

  // The buffered form, as the factory's caller gets it: the whole geometry
  // built in memory, dropped when the call returns.
  helper::Result<void> read_buffered(const std::filesystem::path& root, const std::string& file) const {
    if (!reader_) return std::unexpected(helper::Report::msg(error_));
    auto geometry = reader_->parse_file(root, file).wait();
    if (!geometry) return std::unexpected(std::move(geometry.error()));
    return {};
  }

 private:
  std::unique_ptr<parsers::BufferedParser> reader_;
  std::string error_;
};

// Every pass of `state`: `file` in `root` through `reader` into a
// discarding sink, or with `buffered` its buffered form; a refusal skips
// the case.
inline void read_each_pass(benchmark::State& state, const FactoryReader& reader, const std::filesystem::path& root,
                           const std::string& file, bool buffered = false) {
  if (!reader) {
    state.SkipWithError(reader.error().c_str());
    return;
  }
  for (auto _ : state) {
    reader_kit::DiscardingSink sink;
    auto done = buffered ? reader.read_buffered(root, file) : reader.read(root, file, sink);
    if (!done) state.SkipWithError(done.error().format().c_str());
    benchmark::DoNotOptimize(sink.counts().vertices);
  }
}

namespace detail {
inline bool reported(const helper::Result<void>& done) {
  if (!done) std::fprintf(stderr, "%s\n", done.error().format().c_str());
  return done.has_value();
}
}  // namespace detail

// "ours": the reader that `make` builds for a case, into a discarding sink.
inline FreshSide ours_side(std::string how,
                           std::function<std::unique_ptr<parsers::SinkReader>(const FreshCase&)> make) {
  return {"ours", std::move(how),
          [make = std::move(make)](const FreshCase& c) {
            reader_kit::DiscardingSink sink;
            return detail::reported(make(c)->parse(c.file.parent_path(), c.file.filename().string(), sink));
          },
          {},
          {}};
}

// "factory": the factory's reader for what `request` says of a case, into a
// discarding sink; "factory_buffered" with `buffered`, its buffered form.
// The confined readers' server is started before the pass, as the
// application starts it when it opens.
inline FreshSide factory_side(std::string how, std::function<FactoryRequest(const FreshCase&)> request,
                              bool buffered = false) {
  return {buffered ? "factory_buffered" : "factory", std::move(how),
          [request = std::move(request), buffered](const FreshCase& c) {
            const FactoryReader reader(request(c));
            if (!reader) {
              std::fprintf(stderr, "%s\n", reader.error().c_str());
              return false;
            }
            const std::string file = c.file.filename().string();
            reader_kit::DiscardingSink sink;
            return detail::reported(buffered ? reader.read_buffered(c.file.parent_path(), file)
                                             : reader.read(c.file.parent_path(), file, sink));
          },
          {},
          {},
          [] { api::start_confined_readers(true); }};
}

}  // namespace oxa::testing::bench
