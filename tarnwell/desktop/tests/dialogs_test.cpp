/*
 * Checks the two dialog commands against a fake that records the options it is given and answers
 * pick_file() from a field. The path comes back as JSON text, with "null" for no choice.
 */
#include "tarnwell/helper/dialogs.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tarnwell {
namespace {

class FakeDialogs final : public NativeDialogs {
 public:
  std::optional<std::filesystem::path> pick_file(const FileDialogOptions& options) override {
    file_options.push_back(options);
    return file;
  }
  std::optional<std::filesystem::path> pick_folder() override { return std::nullopt; }
  void show_message(const MessageDialogOptions& options) override { messages.push_back(options); }

  std::optional<std::filesystem::path> file;
  std::vector<FileDialogOptions> file_options;
  std::vector<MessageDialogOptions> messages;
};

TEST(OpenFileDialog, CertificateFilterAndDoublyEncodedPath) {
  FakeDialogs d;
  EXPECT_EQ(open_file_dialog(d), "null");
  ASSERT_EQ(d.file_options.size(), 1u);
  EXPECT_EQ(d.file_options[0], (FileDialogOptions{std::nullopt, std::nullopt, std::nullopt, {{"Certificate", {"crt"}}}}));
  for (const char* path : {"/tmp/ca.crt", "/tmp/with blank/\"quoted\"\\back.crt", "/tmp/ünï.crt"}) {
    d.file = path;
    const std::string text = open_file_dialog(d);
    // Parsing once must give back the exact path, so quotes, backslashes and non-ASCII letters are
    // escaped or kept correctly.
    EXPECT_EQ(nlohmann::json::parse(text).get<std::string>(), path);
  }
  // The byte 0xff cannot occur in UTF-8, so JSON cannot carry this path and the answer is the same
  // as for no choice.
  d.file = "/tmp/\xff.crt";
  EXPECT_EQ(open_file_dialog(d), "null");
}

TEST(ShowErrorList, ErrorBoxWithTheTextAsReceived) {
  FakeDialogs d;
  show_error_list(d, "P1: bad\nP2: worse");
  show_error_list(d, "");
  ASSERT_EQ(d.messages.size(), 2u);
  EXPECT_EQ(d.messages[0], (MessageDialogOptions{"Errors", "P1: bad\nP2: worse", MessageKind::Error}));
  EXPECT_EQ(d.messages[1].message, "");
}

}  // namespace
}  // namespace tarnwell
