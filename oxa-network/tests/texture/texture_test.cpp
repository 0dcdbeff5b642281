/*
 * Checks the texture upload by the packets it leaves in a channel. The fixture writes a patterned
 * file into a directory of its own, runs send_texture to its end and only then drains the
 * receiver. The tests compare packets, log messages and span targets, then the two failures: a
 * missing file and a closed receiver.
 */
#include "oxa/network/texture/texture.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "oxa/helper/tracing.hpp"

namespace oxa::network::texture {
namespace {

namespace fs = std::filesystem;

class TextureUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("oxa_texture_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "sub");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write_file(std::size_t size) {
    const fs::path path = dir_ / "sub" / "texture.png";
    std::ofstream out(path, std::ios::binary);
    // The pattern's period of 251 does not divide the chunk size of 51'200, so a chunk that
    // repeats the one before it differs from the expected bytes.
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>(i % 251));
    return path.string();
  }

  // Runs the upload into a channel with room for everything and reads the packets back.
  std::vector<proto::TextureUploadItem> upload(const std::string& path, helper::Result<void>& result) {
    // Nothing reads while send_texture runs, so the room must cover the largest upload here, six
    // packets for 51'201 bytes.
    auto [tx, rx] = TextureChannel::create(64);
    result = send_texture(std::move(tx), path, 77);
    std::vector<proto::TextureUploadItem> out;
    std::optional<proto::TextureUploadItem> item;
    while (rx.poll(item, nullptr) == TextureChannel::Status::Item) out.push_back(*item);
    // The loop stops on any status but Item; this further poll tells an ended channel from one
    // that is merely empty while a sender lives.
    EXPECT_EQ(rx.poll(item, nullptr), TextureChannel::Status::Ended);  // no handle is left
    return out;
  }

  fs::path dir_;
};

TEST_F(TextureUpload, PacketsForFileSizesAroundTheChunkSize) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> chunks;
  };
  // The chunk list closes with an empty chunk, even after a full one: 51'201 bytes give 51'200, 1
  // and 0, and an empty file gives the single 0.
  for (const Case& c : {Case{0, {0}}, Case{51'200, {51'200, 0}}, Case{51'201, {51'200, 1, 0}}}) {
    const std::string path = write_file(c.size);
    helper::tracing::ScopedCapture capture;
    helper::Result<void> result;
    auto packets = upload(path, result);
    ASSERT_TRUE(result);
    ASSERT_EQ(packets.size(), c.chunks.size() + 3);
    const auto& header = packets[0].texture_header();
    EXPECT_EQ(header.geom_id(), 77u);
    EXPECT_EQ(header.file_size(), c.size);
    EXPECT_EQ(header.tex_file_path(), path);  // the full path, not only the name
    EXPECT_EQ(header.id(), std::string(8, '\0'));
    std::string content;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      const auto& chunk = packets[1 + i].texture_chunk();
      EXPECT_EQ(chunk.id(), i + 1);
      EXPECT_EQ(chunk.chunk().size(), c.chunks[i]);
      EXPECT_EQ(chunk.tex_file_path(), path);
      content += chunk.chunk();
    }
    EXPECT_EQ(content.size(), c.size);
    if (c.size > 51'200) {
      // The second chunk must start with 247; data taken again from the file's beginning would
      // give 0 here.
      EXPECT_EQ(static_cast<unsigned char>(content[51'200]), 51'200 % 251);
    }
    EXPECT_EQ(packets[packets.size() - 2].texture_bytes().data(), path);
    EXPECT_TRUE(packets.back().has_texture_empty());
    std::size_t logged = 0;
    for (const auto& e : capture.events())
      if (e.message.starts_with("Packet ") && e.message.ends_with(" is sent.")) ++logged;
    EXPECT_EQ(logged, c.chunks.size());
  }
}

// The upload's own spans and the chunk span carry different targets, so a
// directive on one keeps its spans and drops the other's.
TEST_F(TextureUpload, SpansCarryTheTargetsTheirDirectivesName) {
  struct Entered final : helper::tracing::SpanObserver {
    std::vector<std::pair<std::string, std::string>> spans;  // target, name
    void on_enter(const helper::tracing::Span& span) override { spans.emplace_back(span.target(), span.name()); }
    void on_exit(const helper::tracing::Span&) override {}
  };
  using Spans = std::vector<std::pair<std::string, std::string>>;
  // Ten bytes make two chunks, 10 and 0, hence two send_filechunk spans. In the second case the
  // longer target's off wins over the shorter one's info.
  const std::pair<std::string, Spans> cases[] = {
      {"oxa_network::texture::up=info",
       {{"oxa_network::texture::up", "send_texture"}, {"oxa_network::texture::up", "send_header"}}},
      {"oxa_network::texture=info,oxa_network::texture::up=off",
       {{"oxa_network::texture", "send_filechunk"}, {"oxa_network::texture", "send_filechunk"}}},
  };
  const std::string path = write_file(10);
  for (const auto& [directives, expected] : cases) {
    auto entered = std::make_shared<Entered>();
    helper::tracing::set_span_observer(entered);
    {
      helper::tracing::ScopedCapture capture(*helper::tracing::Filter::parse(directives));
      helper::Result<void> result;
      upload(path, result);
      ASSERT_TRUE(result);
    }
    helper::tracing::set_span_observer(nullptr);
    EXPECT_EQ(entered->spans, expected) << directives;
  }
}

TEST_F(TextureUpload, AMissingFileQueuesNothing) {
  helper::Result<void> result;
  auto packets = upload((dir_ / "absent.png").string(), result);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "No such file or directory");
  // Not even the header goes out for a file that is absent, so the receiver finds an ended, empty
  // channel.
  EXPECT_TRUE(packets.empty());
}

TEST_F(TextureUpload, AGoneReceiverEndsTheUpload) {
  auto [tx, rx] = TextureChannel::create(1);
  // Closed before the first send, so the error comes from the gone receiver and not from the
  // channel's room of one.
  rx.close();
  auto result = send_texture(std::move(tx), write_file(10), 1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "send failed because receiver is gone");
}

}  // namespace
}  // namespace oxa::network::texture
