// OXA Tarnwell: brings the window up in a fixed order and runs its loop.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "oxa/api/parser_api/parser_factory.hpp"
#include "oxa/helper/gdal/setup.hpp"
#include "tarnwell/helper/shapefile_headers.hpp"
#include "tarnwell/main/dispatcher.hpp"
#include "tarnwell/main/embedded_assets.hpp"
#include "tarnwell/main/shell.hpp"

namespace {

using namespace tarnwell;

constexpr int kStartupFailure = 101;
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// The PROJ data folder of this run. The process always ends through
// quick_exit (never waiting for command tasks or running destructors under
// them), whose handler removes the folder.
std::optional<oxa::helper::gdal::TempDirGuard> g_proj_data;

[[noreturn]] void fail(const std::string& message) {
  std::cerr << message << std::endl;
  std::quick_exit(kStartupFailure);
}

// The set-up hook: the window "main" gets the product name and the version.
CommandResult<void> set_main_window_title(Shell& shell) {
  if (!shell.has_window("main")) return command_error("Missing main window");
  return shell.set_window_title("main", main_window_title(shell.context()));
}

struct ContextJob {
  std::optional<AppContext> context;
  bool failed = false;
};

// The configuration is built on a thread of its own with an 8 MiB stack.
AppContext build_context_on_own_thread() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        auto* j = static_cast<ContextJob*>(data);
        try {
          j->context = generate_context(embedded_assets());
        } catch (...) {
          j->failed = true;
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fail(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
  pthread_join(thread, nullptr);
  if (job.failed || !job.context) fail("the generated application configuration failed during creation");
  return std::move(*job.context);
}

}  // namespace

int main() {
  // 1. PROJ support data for GDAL, unpacked into a fresh temporary folder
  // that lives as long as the process.
  std::at_quick_exit([] {
    g_proj_data.reset();
    std::fflush(nullptr);
  });
  auto proj_data = oxa::helper::gdal::setup_gdal();
  if (!proj_data) fail("Failed to setup gdal: " + proj_data.error().format());
  g_proj_data = std::move(*proj_data);
  // The confined readers' server starts while the window comes up, so that
  // the user's first import does not wait for it. Here, before any other
  // thread could change the environment it is started with.
  oxa::api::start_confined_readers();

  // 2.-6. The shell with its dialog component, set-up hook, states and
  // command handler.
  ShellBuilder builder;
  builder.plugin(std::make_unique<DialogComponent>());
  builder.setup(set_main_window_title);
  builder.manage(std::make_unique<ApplicationStates>());
  CommandBackends backends;
  backends.connector = make_oxa_connector();
  backends.protector = make_default_password_protector();
  backends.headers = make_gdal_shapefile_header_reader();
  builder.backends(std::move(backends));
  builder.invoke_handler(invoke_handler);

  // 7. The configuration.
  AppContext context = build_context_on_own_thread();

  // 8. The application. 9: the configuration names no fixed web-view
  // runtime, so the environment is left alone.
  auto shell = std::move(builder).build(std::move(context));
  if (!shell) fail(shell.error());

  // 10. The loop. Tasks still running when the window closes are not waited for.
  std::quick_exit((*shell)->run());
}
