#pragma once
// The platform's own file, folder and message dialogs, and the two commands
// that only show a dialog. The shell provides the real dialogs; tests a fake.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarnwell {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
  friend bool operator==(const FileFilter&, const FileFilter&) = default;
};

// Unset fields leave the platform's defaults.
struct FileDialogOptions {
  std::optional<std::string> title;
  std::optional<std::filesystem::path> start_folder;
  std::optional<std::string> file_name;
  std::vector<FileFilter> filters;
  friend bool operator==(const FileDialogOptions&, const FileDialogOptions&) = default;
};

enum class MessageKind { Info, Warning, Error };

// A message box with one OK button.
struct MessageDialogOptions {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::Info;
  friend bool operator==(const MessageDialogOptions&, const MessageDialogOptions&) = default;
};

// Each call blocks its caller (a worker thread, never the event loop) until
// the user closes the dialog.
class NativeDialogs {
 public:
  virtual ~NativeDialogs() = default;
  // One file, or nothing when cancelled.
  virtual std::optional<std::filesystem::path> pick_file(const FileDialogOptions& options) = 0;
  // One folder with default settings, or nothing when cancelled.
  virtual std::optional<std::filesystem::path> pick_folder() = 0;
  virtual void show_message(const MessageDialogOptions& options) = 0;
};

// The CA certificate picker of the login view. JSON text: `null` when
// cancelled, else the path as a JSON string. A path that is not UTF-8 cannot
// be handed to the page and answers `null` as well.
std::string open_file_dialog(NativeDialogs& dialogs);

// Shows the upload's error texts in an error message box titled "Errors".
void show_error_list(NativeDialogs& dialogs, const std::string& errors);

}  // namespace tarnwell
