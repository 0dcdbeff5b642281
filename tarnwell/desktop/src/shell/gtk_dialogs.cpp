// GTK's dialogs for commands that run on worker threads: each call builds
// its dialog on the GTK thread and waits there for the user's answer.
#include <future>
#include <iostream>

#include "gtk_shell_impl.hpp"
#include "oxa/helper/text.hpp"

namespace tarnwell {

namespace {

// "*.crt" that also shows "CA.CRT": GTK's patterns are case-sensitive, while
// the certificate loader takes the extension in any case.
std::string any_case_pattern(const std::string& extension) {
  // Each letter becomes a bracket pair, lower case first: "crt" gives "*.[cC][rR][tT]", and "7z"
  // gives "*.7[zZ]".
  std::string pattern = "*.";
  for (char c : extension) {
    const char lower = oxa::helper::ascii_lower(c);
    const char upper = oxa::helper::ascii_upper(c);
    // Equal forms mean the character has no case, such as a digit, so it goes in unbracketed.
    if (lower == upper) {
      pattern += c;
    } else {
      pattern += '[';
      pattern += lower;
      pattern += upper;
      pattern += ']';
    }
  }
  return pattern;
}

// The thread that runs gtk_main owns the default main context for as long as the loop runs, so
// ownership tells it apart from the workers.
bool on_gtk_thread() { return g_main_context_is_owner(g_main_context_default()); }

// Runs `show` on the GTK thread; `show` hands its promise to the dialog's
// response handler. Waiting on the GTK thread itself would never end, so a
// call from there is refused.
template <class T, class Show>
std::optional<T> ask_on_gtk_thread(Show show) {
  if (on_gtk_thread()) {
    std::cerr << "a native dialog was asked for on the event-loop thread" << std::endl;
    return std::nullopt;
  }
  // std::function needs a copyable callable and a promise can only be moved, so the promise
  // travels in a shared pointer.
  auto promise = std::make_shared<std::promise<T>>();
  // Taken before posting, while no other thread can touch the promise.
  auto answer = promise->get_future();
  post_to_gtk([promise, show = std::move(show)]() mutable { show(std::move(promise)); });
  // Blocks the worker until the response handler sets the value, so the dialog stays open without
  // holding up the GTK loop.
  return answer.get();
}

using PathPromise = std::shared_ptr<std::promise<std::optional<std::filesystem::path>>>;

// Shared by the file and folder pickers. Gives the chosen path, or nothing when the user cancels,
// the choice has no local file name, or the call came from the GTK thread.
std::optional<std::filesystem::path> run_chooser(Shell* shell, GtkFileChooserAction action,
                                                 std::vector<FileFilter> filters, std::optional<std::string> title,
                                                 std::optional<std::filesystem::path> start_folder,
                                                 std::optional<std::string> file_name) {
  // The result is an optional inside an optional: the outer one is empty when the call was
  // refused, the inner one when no path was chosen. The arguments are copied into the lambda
  // because it runs later, on another thread.
  auto chosen = ask_on_gtk_thread<std::optional<std::filesystem::path>>([=](PathPromise promise) {
    GtkWindow* owner = nullptr;
    // The owner stays null without a shell or once the main window is gone; the dialog then opens
    // without a parent.
    if (shell) owner = shell->internals().owner_window();
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(title ? title->c_str() : nullptr, owner, action, nullptr, nullptr);
    for (const auto& f : filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& extension : f.extensions) gtk_file_filter_add_pattern(filter, any_case_pattern(extension).c_str());
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);  // takes the filter
    }
    if (start_folder) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start_folder->c_str());
    if (file_name) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), file_name->c_str());
    // A GTK signal carries only a raw pointer, so the shared pointer is boxed on the heap; the
    // response handler takes the box back and frees it.
    auto* held = new PathPromise(std::move(promise));
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                       std::unique_ptr<PathPromise> p(static_cast<PathPromise*>(data));
                       std::optional<std::filesystem::path> path;
                       // Any response other than accept leaves the path empty, but the promise is
                       // still set, since the worker is waiting for it.
                       if (response == GTK_RESPONSE_ACCEPT) {
                         if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                           path = std::filesystem::path(name);
                           g_free(name);
                         }
                       }
                       (*p)->set_value(std::move(path));
                       // Drops the reference that came with creating the chooser, which is why it
                       // is not released any earlier.
                       g_object_unref(dialog);
                     }),
                     held);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
  // Flattens the two optionals, so callers cannot tell a refused call from a cancelled dialog.
  return chosen ? *chosen : std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> DialogComponent::pick_file(const FileDialogOptions& options) {
  return run_chooser(shell_, GTK_FILE_CHOOSER_ACTION_OPEN, options.filters, options.title, options.start_folder,
                     options.file_name);
}

std::optional<std::filesystem::path> DialogComponent::pick_folder() {
  return run_chooser(shell_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, {}, std::nullopt, std::nullopt, std::nullopt);
}

// Returns once the user has closed the message. The bool only marks that moment; its value is not
// used.
void DialogComponent::show_message(const MessageDialogOptions& options) {
  Shell* shell = shell_;
  ask_on_gtk_thread<bool>([shell, options](std::shared_ptr<std::promise<bool>> promise) {
    GtkWindow* owner = nullptr;
    if (shell) owner = shell->internals().owner_window();
    // Every kind other than Error and Warning is shown as information.
    const GtkMessageType type = options.kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                                : options.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                                       : GTK_MESSAGE_INFO;
    // The text is data: passed through "%s", never used as the format.
    GtkWidget* dialog = gtk_message_dialog_new(owner, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                               GTK_BUTTONS_OK, "%s", options.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
    auto* held = new std::shared_ptr<std::promise<bool>>(std::move(promise));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
                       std::unique_ptr<std::shared_ptr<std::promise<bool>>> p(
                           static_cast<std::shared_ptr<std::promise<bool>>*>(data));
                       // The dialog is destroyed before the promise is set, so it is already gone
                       // when the worker goes on.
                       gtk_widget_destroy(GTK_WIDGET(d));
                       (*p)->set_value(true);
                     }),
                     held);
    gtk_widget_show_all(dialog);
  });
}

}  // namespace tarnwell
