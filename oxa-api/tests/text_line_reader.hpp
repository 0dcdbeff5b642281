#pragma once
// A hand-written reader for tests: a text file of "x y z" lines becomes one
// multi-line part; an empty line starts a new piece. It takes the place of a
// format's reader in a copy of the parser table.
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "oxa/api/parser_api/parser_factory.hpp"
#include "oxa/parsers/file_access.hpp"
#include "oxa/parsers/parser.hpp"

namespace oxa::api::test {

class TextLineReader final : public parsers::SinkReader {
 public:
  helper::Result<void> parse(const std::filesystem::path& root, const std::string& file_name,
                             parsers::GeometrySink& sink) const override {
    auto file = parsers::open_file_in_root(root, file_name);
    if (!file) return std::unexpected(std::move(file.error()));
    auto collection = sink.start_geometry(geometry::GeometryDescription{file_name, {}, {}}, {});
    if (!collection) return std::unexpected(std::move(collection.error()));
    auto writer = (*collection)->create_multi_line({}, std::nullopt);
    if (!writer) return std::unexpected(std::move(writer.error()));
    std::string line;
    bool continues = false;
    std::uint64_t n = 0;
    while (std::getline(**file, line)) {
      std::istringstream in(line);
      geometry::Point p;
      if (!(in >> p.x >> p.y >> p.z)) {
        continues = false;
        continue;
      }
      if (auto pushed = (*writer)->push_vertex(p); !pushed) return std::unexpected(std::move(pushed.error()));
      if (continues) {
        if (auto pushed = (*writer)->push_primitive(geometry::Segment{{n - 1, n}}); !pushed)
          return std::unexpected(std::move(pushed.error()));
      }
      continues = true;
      ++n;
    }
    if (n == 0) return std::unexpected(helper::Report::msg("No vertices in " + file_name));
    return {};
  }
};

// What the stand-in rows were asked for.
struct BuiltReaders {
  std::mutex mutex;
  std::vector<std::pair<parsers::FileFormat, parsers::FileParsingOptions>> calls;
};

// The standard table with the shapefile row replaced by the text reader.
inline ParserTable table_with_text_shapefiles(std::shared_ptr<BuiltReaders> built = std::make_shared<BuiltReaders>()) {
  ParserTable table = ParserTable::standard();
  table.set(parsers::FileFormat::SHP,
            [built](ParserRequest& r) -> helper::Result<std::unique_ptr<parsers::SinkReader>> {
              std::lock_guard lock(built->mutex);
              built->calls.emplace_back(r.format, r.options);
              return std::make_unique<TextLineReader>();
            });
  return table;
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace oxa::api::test
