#pragma once
// The shell's GTK side, shared by its sources.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "tarnwell/main/shell.hpp"
#include "tarnwell/main/task_runtime.hpp"

namespace tarnwell {

struct Shell::Impl {
  AppContext context;
  std::unique_ptr<DialogComponent> dialogs;
  SetupHook setup;
  std::unique_ptr<ApplicationStates> states;
  CommandBackends backends;
  InvokeHandler handler;
  std::unique_ptr<TaskRuntime> tasks;
  std::unique_ptr<CommandServices> services;
  std::map<std::string, GtkWidget*, std::less<>> windows;
  std::map<std::string, WebKitWebView*, std::less<>> webviews;
  WebKitWebContext* web_context = nullptr;
  std::string bridge_script;
  bool probed = false;
  int exit_status = 0;

  // The dialogs' owner, when the window is there.
  GtkWindow* owner_window() const;
};

// Queues `fn` for the GTK thread's loop; callable from any thread.
void post_to_gtk(std::function<void()> fn);

}  // namespace tarnwell
