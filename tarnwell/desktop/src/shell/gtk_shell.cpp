/*
 * Shows the application's page in a WebKitGTK view inside a GTK window and carries the page's
 * calls to the command handler. The builder collects the parts and build() moves them into the
 * shell's Impl; run() then queues the creation of the windows and the set-up hook and enters the
 * loop. The page's files are answered through the "oxa" scheme, its commands through a script
 * message whose reply may come later. The signal callbacks share the Impl by raw pointer, so it
 * must outlive the loop. GTK work from other threads goes through post_to_gtk.
 */
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>

#include <fmt/format.h>

#include "gtk_shell_impl.hpp"
#include "tarnwell/main/bridge.hpp"

namespace tarnwell {

// Can be called from any thread; the function runs later on the thread of the default main
// context, never inside this call. GLib passes on only a pointer, so the function is boxed on the
// heap.
void post_to_gtk(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  // Default priority puts posted work ahead of GTK's redraws, which run at a lower one; with the
  // plain idle priority it would wait behind them.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // One run is enough: removing the source triggers the destroy callback, which deletes the
        // box.
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// --- builder ----------------------------------------------------------------

ShellBuilder& ShellBuilder::plugin(std::unique_ptr<DialogComponent> dialogs) {
  // Like the other setters, takes over its argument and returns the builder for chaining; a second
  // call replaces the first value.
  dialogs_ = std::move(dialogs);
  return *this;
}
ShellBuilder& ShellBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
ShellBuilder& ShellBuilder::manage(std::unique_ptr<ApplicationStates> states) {
  states_ = std::move(states);
  return *this;
}
ShellBuilder& ShellBuilder::backends(CommandBackends backends) {
  backends_ = std::move(backends);
  return *this;
}
ShellBuilder& ShellBuilder::invoke_handler(InvokeHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

// Callable only on an rvalue, because it moves the collected parts out and leaves the builder
// empty.
CommandResult<std::unique_ptr<Shell>> ShellBuilder::build(AppContext context) && {
  // The set-up hook is not in this check because it is optional: run() skips it when it is empty.
  if (!dialogs_ || !states_ || !handler_ || !backends_.connector || !backends_.protector || !backends_.headers) {
    return command_error("the application is missing a component");
  }
  // Unlike gtk_init, this returns false when no display can be opened, so the failure can be
  // reported as an ordinary error.
  if (!gtk_init_check(nullptr, nullptr)) return command_error("failed to initialise GTK: cannot open display");
  auto impl = std::make_unique<Shell::Impl>();
  impl->context = std::move(context);
  impl->dialogs = std::move(dialogs_);
  impl->setup = std::move(setup_);
  impl->states = std::move(states_);
  impl->backends = std::move(backends_);
  impl->handler = std::move(handler_);
  impl->tasks = std::make_unique<TaskRuntime>();
  // Comes after the moves above because it is made from the objects impl now holds. They sit
  // behind pointers, so moving impl into the shell does not change their addresses.
  impl->services = std::make_unique<CommandServices>(CommandServices{
      *impl->states, *impl->backends.connector, *impl->backends.protector, *impl->backends.headers, *impl->dialogs,
      *impl->tasks, post_to_gtk, std::cout});
  auto shell = std::unique_ptr<Shell>(new Shell(std::move(impl)));
  // The dialogs find their owner window through the shell, so the pointer can be set only once the
  // shell exists.
  shell->impl_->dialogs->shell_ = shell.get();
  return shell;
}

// --- shell ------------------------------------------------------------------

Shell::Shell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is a complete type, as its unique_ptr needs in order to delete it.
Shell::~Shell() = default;

const AppContext& Shell::context() const { return impl_->context; }

bool Shell::has_window(std::string_view label) const { return impl_->windows.find(label) != impl_->windows.end(); }

CommandResult<void> Shell::set_window_title(std::string_view label, const std::string& title) {
  const auto it = impl_->windows.find(label);
  if (it == impl_->windows.end()) return command_error(fmt::format("no window labelled {}", label));
  gtk_window_set_title(GTK_WINDOW(it->second), title.c_str());
  return {};
}

// Null before the main window is created and again after it is destroyed, so callers must accept a
// missing owner.
GtkWindow* Shell::Impl::owner_window() const {
  const auto it = windows.find("main");
  return it == windows.end() ? nullptr : GTK_WINDOW(it->second);
}

namespace {

// Ends through quick_exit, so start-up's clean-up handlers run.
[[noreturn]] void fatal(std::string_view message) {
  std::cerr << message << std::endl;
  std::quick_exit(101);
}

// --- the page's scheme ------------------------------------------------------

void serve_page_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // A request without an address is treated like one from outside the page's origin: it ends with
  // an error and no asset is looked up.
  if (!uri || !is_page_address(uri)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "not the page's origin");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto asset = serve_asset(impl->context.assets, path ? path : "");
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // Copies the asset's bytes, because WebKit may read the stream after this function has returned
  // and the asset is gone.
  GBytes* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
  webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The response, stream and bytes hold references to what they use, so only the references taken
  // here are dropped.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// --- page calls -------------------------------------------------------------

gboolean on_page_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                         gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  // The context is borrowed from the value, and a command may answer long after this handler
  // returns. The context and the reply are therefore both referenced here and released when the
  // answer is sent.
  JSCContext* js = jsc_value_get_context(value);
  g_object_ref(js);
  webkit_script_message_reply_ref(reply);
  // Called once, on the GTK thread.
  CommandReply command_reply([js, reply](ReplyOutcome outcome) {
    const std::string envelope = reply_envelope(outcome);
    JSCValue* answer = jsc_value_new_string(js, envelope.c_str());
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  });
  // The early exits below also answer through command_reply; a bare return would leave the page's
  // promise open and the two references held.
  if (!jsc_value_is_string(value)) {
    command_reply.reject_text("invalid command message: not a string");
    return TRUE;
  }
  gchar* text = jsc_value_to_string(value);
  auto message = parse_page_message(text);
  // The text is freed before the parsed message is used, so the parse result must not point into
  // it.
  g_free(text);
  if (!message) {
    command_reply.reject_text(message.error());
    return TRUE;
  }
  // The origin comes from the view's address at the time of the call. With no view, or an address
  // outside the page, it is empty and matches only grants that list no origins or list an empty
  // one.
  const auto view = impl->webviews.find("main");
  const char* page_uri = view == impl->webviews.end() ? nullptr : webkit_web_view_get_uri(view->second);
  const CallOrigin from{"main", "main", page_uri && is_page_address(page_uri) ? std::string(kPageOrigin) : ""};
  handle_page_call({std::move(message->cmd), std::move(message->args), command_reply}, from,
                   impl->context.authority, impl->handler, *impl->services);
  // TRUE tells WebKit that the message is taken and its reply will come, now or later.
  return TRUE;
}

// The web view never leaves the page's origin: other navigations (links,
// redirects, dropped files) and new windows are refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri && is_page_address(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      // FALSE leaves the remaining kinds, such as decisions on responses, to WebKit's default
      // handling.
      return FALSE;
  }
}

// A hand-test and end-to-end hook: with OXA_TARNWELL_PROBE_FILE set, once the
// page has loaded, the shell asks `is_logged_in` through the page's own
// bridge and writes the answer and the window title to that file. The script
// is fixed; the variable only names where the answer goes.
void run_probe(Shell::Impl* impl, WebKitWebView* view) {
  const char* target = std::getenv("OXA_TARNWELL_PROBE_FILE");
  if (!target || !*target || impl->probed) return;
  // Set before the script starts, so a further finished load, while it runs or afterwards, does
  // not start a second probe.
  impl->probed = true;
  // The callback runs after this function has returned, so it gets its own copy of the target
  // path.
  struct ProbeData {
    Shell::Impl* impl;
    std::string target;
  };
  webkit_web_view_call_async_javascript_function(
      view,
      // Besides the answer: whether the page's content policy stops an
      // inline script, what the replaced confirm answers, and whether the
      // page can open a window.
      "const settle = function (p) { return p.then(function (v) { return { ok: v }; },"
      " function (e) { return { err: e }; }); };"
      "const answer = await settle(window.__OXA__.core.invoke('is_logged_in', null));"
      "const inline = document.createElement('script');"
      "inline.textContent = 'window.__oxaInlineRan = true;';"
      "document.head.appendChild(inline);"
      "const confirmed = await settle(window.confirm('?'));"
      "const opened = window.open('oxa://localhost/index.html');"
      "return JSON.stringify({ answer: answer, inline_script_ran: window.__oxaInlineRan === true,"
      " confirm: confirmed, window_opened: opened !== null });",
      -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes back the data allocated for the call, so it is freed however the script ended.
        std::unique_ptr<ProbeData> probe(static_cast<ProbeData*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        std::string answer;
        // A script that fails gives no value but an error; its message is wrapped as JSON so that
        // the file still gets an entry.
        if (value && jsc_value_is_string(value)) {
          gchar* text = jsc_value_to_string(value);
          answer = text;
          g_free(text);
        } else {
          answer = nlohmann::json{{"probe_error", error ? error->message : "no answer"}}.dump();
        }
        if (error) g_error_free(error);
        if (value) g_object_unref(value);
        GtkWindow* window = probe->impl->owner_window();
        const std::string title = window && gtk_window_get_title(window) ? gtk_window_get_title(window) : "";
        // Parsing runs with exceptions off, because one must not pass through the C code that
        // called this. Earlier content of the file is replaced.
        std::ofstream(probe->target, std::ios::trunc)
            << nlohmann::json{{"probe", nlohmann::json::parse(answer, nullptr, false)}, {"title", title}}.dump()
            << "\n";
      },
      new ProbeData{impl, target});
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) run_probe(static_cast<Shell::Impl*>(data), view);
}

// Expects kSize rows of kSize pixels with four bytes each, without padding: a 32-pixel icon would
// have rows of 128 bytes. The pixbuf keeps its own reference to the bytes, and the caller must
// release the pixbuf.
GdkPixbuf* icon_pixbuf(const WindowIcon& icon) {
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, WindowIcon::kSize,
                                                WindowIcon::kSize, WindowIcon::kSize * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

CommandResult<void> create_window(Shell::Impl& impl, const WindowConfig& config) {
  // Made with the first window and shared by later ones, so the scheme is registered once, before
  // any view can ask for a page. An ephemeral context writes no website data to disk.
  if (!impl.web_context) {
    impl.web_context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(impl.web_context, "oxa", serve_page_request, &impl, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl.web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "oxa");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "oxa");
  }
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Injected at document start so that the bridge exists before the page's own scripts run, and
  // only in the top frame. run() must have filled bridge_script by now.
  WebKitUserScript* script = webkit_user_script_new(impl.bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  const std::string handler(kBridgeHandlerName);
  // No view uses this content manager yet, so no message can arrive before the signal is connected
  // below.
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr)) {
    g_object_unref(content);
    return command_error("failed to register the command handler");
  }
  // The part after "::" limits the callback to messages sent to this handler name.
  g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(), G_CALLBACK(on_page_message),
                   &impl);

  // Both properties can be set only at construction, so the view is made with g_object_new.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.web_context,
                                            "user-content-manager", content, nullptr));
  // The view now holds its own reference to the content manager.
  g_object_unref(content);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &impl);
  // Dropped files never reach the page or navigate the view.
  gtk_drag_dest_unset(view);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(config.width), static_cast<int>(config.height));
  gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), config.decorations);
  gtk_window_set_deletable(GTK_WINDOW(window), config.closable);
  gtk_window_set_keep_above(GTK_WINDOW(window), config.always_on_top);
  GdkPixbuf* icon = icon_pixbuf(impl.context.window_icon);
  gtk_window_set_icon(GTK_WINDOW(window), icon);
  g_object_unref(icon);
  gtk_container_add(GTK_CONTAINER(window), view);
  // The maps hold plain pointers, so they are emptied when a window goes; later lookups then find
  // nothing instead of a destroyed widget. Closing any window ends the loop.
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* shell_impl = static_cast<Shell::Impl*>(data);
                     shell_impl->windows.clear();
                     shell_impl->webviews.clear();
                     gtk_main_quit();
                   }),
                   &impl);
  // Entered before loading starts, because page calls and the set-up hook look the window and view
  // up by label.
  impl.windows.emplace(config.label, window);
  impl.webviews.emplace(config.label, WEBKIT_WEB_VIEW(view));

  // The configured url is relative to the page's origin: "index.html" becomes the origin, a slash
  // and "index.html".
  const std::string address = fmt::format("{}/{}", kPageOrigin, config.url);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), address.c_str());
  if (config.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));
  if (config.maximized) gtk_window_maximize(GTK_WINDOW(window));
  if (config.visible) gtk_widget_show_all(window);
  if (config.focus) gtk_window_present(GTK_WINDOW(window));
  return {};
}

}  // namespace

int Shell::run() {
  // Must come before the windows are created, since each view copies the script into its content
  // manager.
  impl_->bridge_script = bridge_script_for_webview();
  // When the loop is ready: the windows, then the set-up hook.
  post_to_gtk([this] {
    // The first window that fails ends the process, so the hook runs only when all of them exist.
    for (const auto& window : impl_->context.config.windows) {
      if (auto created = create_window(*impl_, window); !created) {
        fatal(fmt::format("failed to create window {}: {}", window.label, created.error()));
      }
    }
    if (impl_->setup) {
      if (auto done = impl_->setup(*this); !done) fatal(done.error());
    }
  });
  // A request to end (SIGTERM, SIGINT, SIGHUP) ends the loop like closing
  // the window, so start-up's clean-up still runs.
  struct Ending {
    Impl* impl;
    int signal;
  };
  // Static because GLib keeps pointers to the entries after this block. The initialiser runs only
  // on the first call, so the loop sets impl again each time.
  static Ending endings[] = {{impl_.get(), SIGTERM}, {impl_.get(), SIGINT}, {impl_.get(), SIGHUP}};
  for (auto& ending : endings) {
    ending.impl = impl_.get();
    // GLib calls this from the main loop and not inside the signal handler itself, so GTK
    // functions may be used in it.
    g_unix_signal_add(
        ending.signal,
        [](gpointer data) -> gboolean {
          auto* e = static_cast<Ending*>(data);
          // Follows the shell convention of 128 plus the signal number: SIGTERM (15) gives 143,
          // SIGINT (2) gives 130.
          e->impl->exit_status = 128 + e->signal;
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        &ending);
  }
  // Blocks until a window is destroyed or one of the signals arrives; only a signal changes the
  // exit status here.
  gtk_main();
  return impl_->exit_status;
}

}  // namespace tarnwell
