#pragma once
// The desktop shell on GTK 3 and WebKitGTK: the window "main" showing the
// embedded page over the "oxa://localhost/" scheme, page calls through a
// script message handler into the access check and the dispatcher, replies
// back on the GTK thread, and the native dialogs. GTK types stay in the
// sources, so this header builds without GTK.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tarnwell/helper/command.hpp"
#include "tarnwell/helper/dialogs.hpp"
#include "tarnwell/helper/header_entry.hpp"
#include "tarnwell/helper/states.hpp"
#include "tarnwell/login/password_protector.hpp"
#include "tarnwell/main/bridge.hpp"
#include "tarnwell/main/context.hpp"
#include "tarnwell/main/dispatcher.hpp"
#include "tarnwell/server/server_api.hpp"

namespace tarnwell {

class Shell;

// The native-dialog component ("dialog"): GTK's file and folder pickers and
// message boxes, callable from worker threads (each call waits on the GTK
// thread's answer). Its page script part comes with the bridge script.
class DialogComponent final : public NativeDialogs {
 public:
  std::optional<std::filesystem::path> pick_file(const FileDialogOptions& options) override;
  std::optional<std::filesystem::path> pick_folder() override;
  void show_message(const MessageDialogOptions& options) override;
  static constexpr std::string_view kName = "dialog";

 private:
  friend class ShellBuilder;
  Shell* shell_ = nullptr;  // for the owner window
};

// What the commands talk to besides the states and the dialogs.
struct CommandBackends {
  std::unique_ptr<ServerConnector> connector;
  std::unique_ptr<PasswordProtector> protector;
  std::unique_ptr<ShapefileHeaderReader> headers;
};

using SetupHook = std::function<CommandResult<void>(Shell&)>;

class ShellBuilder {
 public:
  ShellBuilder& plugin(std::unique_ptr<DialogComponent> dialogs);
  ShellBuilder& setup(SetupHook hook);
  ShellBuilder& manage(std::unique_ptr<ApplicationStates> states);
  ShellBuilder& backends(CommandBackends backends);
  ShellBuilder& invoke_handler(InvokeHandler handler);
  // Initialises GTK; the error is the text start-up prints.
  CommandResult<std::unique_ptr<Shell>> build(AppContext context) &&;

 private:
  std::unique_ptr<DialogComponent> dialogs_;
  SetupHook setup_;
  std::unique_ptr<ApplicationStates> states_;
  CommandBackends backends_;
  InvokeHandler handler_;
};

class Shell {
 public:
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Runs the event loop: creates the configured windows, calls the set-up
  // hook, then serves the page until the last window is closed. A failure
  // before the page runs is printed and ends the process with status 101.
  int run();

  const AppContext& context() const;
  bool has_window(std::string_view label) const;
  CommandResult<void> set_window_title(std::string_view label, const std::string& title);

  // The GTK side, for the shell's own sources.
  struct Impl;
  Impl& internals() { return *impl_; }

 private:
  friend class ShellBuilder;
  friend class DialogComponent;
  explicit Shell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwell
