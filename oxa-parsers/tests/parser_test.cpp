// Where a reader's parse runs: an allocation that fails anywhere inside it
// ends that parse with an error naming the file, in both forms, instead of
// ending the program.
#include "oxa/parsers/parser.hpp"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "oxa/testing/reader_kit/both_forms.hpp"
#include "oxa/testing/temp_dir.hpp"

namespace oxa::parsers {
namespace {

enum class Throw { BadAlloc, LengthError, NoThread };

// Reads a few points, then meets a size it cannot hold and throws as the
// standard library does.
class ThrowingReader final : public SinkReader {
 public:
  explicit ThrowingReader(Throw kind) : kind_(kind) {}

  Result<void> parse(const std::filesystem::path&, const std::string&, GeometrySink& sink) const override {
    auto collection = sink.start_geometry(geometry::GeometryDescription{"thrower", {0, 0, 0}, {}}, {});
    if (!collection) return std::unexpected(std::move(collection.error()));
    auto part = (*collection)->create_pointset({}, std::nullopt);
    if (!part) return std::unexpected(std::move(part.error()));
    const std::vector<geometry::Point> points(5000, geometry::Point{1, 2, 3});
    if (auto pushed = (*part)->push_points(points); !pushed) return pushed;
    std::vector<std::uint64_t> huge;
    if (kind_ == Throw::LengthError) huge.reserve(huge.max_size() + 1);
    // What std::thread throws when no stack can be had for another thread.
    if (kind_ == Throw::NoThread) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    throw std::bad_alloc();
  }

 private:
  Throw kind_;
};

struct BoundaryCase {
  const char* name;
  Throw kind;
  const char* message;
};

class ReaderBoundary : public ::testing::TestWithParam<BoundaryCase> {};

TEST_P(ReaderBoundary, AnAllocationFailureEndsTheParseWithTheFileNamed) {
  const ThrowingReader reader(GetParam().kind);
  oxa::testing::TempDir dir;
  const auto check = [&](const Result<void>& failed, const char* form) {
    ASSERT_FALSE(failed) << form;
    EXPECT_EQ(failed.error().message(), GetParam().message) << form;
    const ParserError* cause = failed.error().cause_as<ParserError>();
    ASSERT_NE(cause, nullptr) << form;
    const auto* memory = cause->as<parser_error::OutOfMemory>();
    ASSERT_NE(memory, nullptr) << form;
    EXPECT_EQ(memory->filename, "nested/huge.dat") << form;
  };

  const BufferedParser& buffered = reader;
  auto geometry = buffered.parse_file(dir.path(), "nested/huge.dat").wait();
  check(geometry ? Result<void>() : std::unexpected(geometry.error()), "buffered");

  auto items = oxa::testing::reader_kit::run_upload_form(reader, dir.path(), "nested/huge.dat");
  check(items ? Result<void>() : std::unexpected(items.error()), "upload");
}

INSTANTIATE_TEST_SUITE_P(
    Throws, ReaderBoundary,
    ::testing::Values(
        BoundaryCase{"bad_alloc", Throw::BadAlloc,
                     "Not enough memory to read \"nested/huge.dat\": an allocation was refused"},
        BoundaryCase{"length_error", Throw::LengthError,
                     "Not enough memory to read \"nested/huge.dat\": a list was asked to grow past its largest size"},
        BoundaryCase{"no_thread", Throw::NoThread,
                     "Not enough memory to read \"nested/huge.dat\": a thread could not be started"}),
    [](const ::testing::TestParamInfo<BoundaryCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace oxa::parsers
