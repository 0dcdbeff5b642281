/*
 * Runs one reader over the same file in both of its forms and checks that they give the same
 * geometry. The buffered form yields a geometry in memory, the upload form a list of stream items
 * taken down by a recording client. Each is turned into the plain form of decoded.hpp, where they
 * can be compared field by field.
 */
#include "oxa/testing/reader_kit/both_forms.hpp"

#include <numeric>

#include <fmt/format.h>

#include "oxa/network/sending_geometry/collection.hpp"
#include "oxa/testing/reader_kit/recording.hpp"

namespace oxa::testing::reader_kit {

helper::Result<std::vector<network::proto::CreateFeatureItem>> run_upload_form(const parsers::UploadParser& reader,
                                                                               const std::filesystem::path& root,
                                                                               const std::string& file_name,
                                                                               std::string feature_name) {
  auto client = std::make_shared<RecordingClient>();
  // A stock of made-up ids, 1000 to 5095.
  std::vector<std::optional<std::int64_t>> ids(4096);
  std::iota(ids.begin(), ids.end(), 1000);
  upload::HeaderContext context;
  context.name = std::move(feature_name);
  auto created = upload::upload_feature(client, std::move(ids), std::move(context), [&](upload::UploadSink sink) {
    // The wait keeps the parse inside this call, since the lambda holds the reader and path by
    // reference.
    return reader.parse_file(root, file_name, std::move(sink)).wait();
  });
  if (!created) return std::unexpected(std::move(created.error()));
  return client->rec->snapshot();
}

helper::Result<BothForms> run_both_forms(const parsers::SinkReader& reader, const std::filesystem::path& root,
                                         const std::string& file_name) {
  // Picks the base whose parse_file takes no sink.
  const parsers::BufferedParser& buffered_form = reader;
  auto buffered = buffered_form.parse_file(root, file_name).wait();
  if (!buffered) return std::unexpected(std::move(buffered.error()).context("The buffered form failed"));

  // The upload takes its feature name from the buffered result, because the two feature names are
  // compared later; so the buffered form runs first.
  auto items = run_upload_form(reader, root, file_name, buffered->header.name);
  if (!items) return std::unexpected(std::move(items.error()).context("The upload form failed"));

  BothForms out{std::move(*buffered), std::move(*items), {}, {}};
  // Reads out.buffered, as the local result has been moved from by now.
  out.from_memory = from_buffered(out.buffered);
  auto decoded = decode_stream(out.items);
  if (!decoded) return std::unexpected(std::move(decoded.error()).context("The upload stream does not decode"));
  out.from_upload = std::move(*decoded);
  return out;
}

::testing::AssertionResult equal_in_both_forms(const parsers::SinkReader& reader, const std::filesystem::path& root,
                                               const std::string& file_name) {
  // A form that fails to run also fails the assertion, with the report as its message.
  auto both = run_both_forms(reader, root, file_name);
  if (!both) return ::testing::AssertionFailure() << both.error().format();
  const auto diffs = differences(both->from_memory, both->from_upload);
  if (diffs.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "buffered and upload forms differ:\n  " << fmt::format("{}", fmt::join(diffs, "\n  "));
}

}  // namespace oxa::testing::reader_kit
