// GTK's dialogs as the commands use them: asked for from a worker thread,
// shown by the GTK thread, answered back to the worker. Runs on a virtual
// display.
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "tarnwell/main/shell.hpp"

namespace tarnwell {
namespace {

// The test thread plays the GTK thread and a std::async worker plays the command. The loop is
// turned by hand in the two wait functions and in the wait for a file selection, so between those
// calls no dialog can open, close or answer.
class GtkDialogs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // gtk_init_check reports a missing display by returning false, where gtk_init would end the
    // process.
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  }

  // Runs the GTK loop until a toplevel window of `type` shows up.
  static GtkWidget* wait_for_window(GType type) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      while (gtk_events_pending()) gtk_main_iteration();
      GList* windows = gtk_window_list_toplevels();
      GtkWidget* found = nullptr;
      for (GList* w = windows; w; w = w->next) {
        // Hidden toplevels are in the list too, so visibility is checked as well as the type.
        if (G_TYPE_CHECK_INSTANCE_TYPE(w->data, type) && gtk_widget_get_visible(GTK_WIDGET(w->data))) {
          found = GTK_WIDGET(w->data);
        }
      }
      // Frees only the list cells; the windows in it are not owned here.
      g_list_free(windows);
      if (found) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
  }

  template <class T>
  static bool wait_for(std::future<T>& answer) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (answer.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      while (gtk_events_pending()) gtk_main_iteration();
      if (std::chrono::steady_clock::now() > until) return false;
    }
    return true;
  }

  DialogComponent dialogs_;
};

TEST_F(GtkDialogs, MessageTextIsShownAsDataNeverAsAFormat) {
  // Used as a format, %s and %n would read arguments that were not passed. The empty text is the
  // other edge: the box must still open and wait.
  for (const std::string& text : {std::string("100% %s %n %x done\nsecond line"), std::string()}) {
    auto shown = std::async(std::launch::async, [&] {
      dialogs_.show_message({"Errors", text, MessageKind::Error});
      return true;
    });
    GtkWidget* box = wait_for_window(GTK_TYPE_MESSAGE_DIALOG);
    ASSERT_NE(box, nullptr);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(box)), "Errors");
    gchar* shown_text = nullptr;
    GtkMessageType type{};
    // The text comes back as a new copy that has to be freed, and it may be null, which is
    // compared as an empty string.
    g_object_get(box, "text", &shown_text, "message-type", &type, nullptr);
    EXPECT_EQ(std::string(shown_text ? shown_text : ""), text);
    EXPECT_EQ(type, GTK_MESSAGE_ERROR);
    g_free(shown_text);
    // The worker waits until the box is dismissed.
    EXPECT_EQ(shown.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    ASSERT_TRUE(wait_for(shown));
  }
}

TEST_F(GtkDialogs, FilePickerWithTheCertificateFilterChoosesOrCancels) {
  const std::string chosen = std::string(g_get_tmp_dir()) + "/picked ca.crt";
  for (const bool accept : {true, false}) {
    FileDialogOptions options;
    options.filters.push_back({"Certificate", {"crt"}});
    auto picked = std::async(std::launch::async, [&] { return dialogs_.pick_file(options); });
    GtkWidget* chooser = wait_for_window(GTK_TYPE_FILE_CHOOSER_DIALOG);
    ASSERT_NE(chooser, nullptr);
    EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)), GTK_FILE_CHOOSER_ACTION_OPEN);
    GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(chooser));
    ASSERT_EQ(g_slist_length(filters), 1u);
    EXPECT_STREQ(gtk_file_filter_get_name(GTK_FILE_FILTER(filters->data)), "Certificate");
    // The loader takes the extension in any case, so the picker shows them all.
    for (const auto& [name, shown] : {std::pair{"ca.crt", true}, {"CA.CRT", true}, {"ca.Crt", true}, {"ca.pem", false}}) {
      GtkFileFilterInfo info{};
      // The filter looks only at the fields flagged in contains, so the flag has to go with
      // display_name.
      info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
      info.display_name = name;
      EXPECT_EQ(gtk_file_filter_filter(GTK_FILE_FILTER(filters->data), &info) != FALSE, shown) << name;
    }
    // Only the list is freed; the filters belong to the chooser.
    g_slist_free(filters);
    if (accept) {
      // The file has to exist before the chooser can select it; its content does not matter.
      g_file_set_contents(chosen.c_str(), "x", 1, nullptr);
      gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), chosen.c_str());
      // The chooser selects the file once it has read its folder.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      for (;;) {
        while (gtk_events_pending()) gtk_main_iteration();
        gchar* selected = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
        const bool ready = selected && chosen == selected;
        g_free(selected);
        if (ready) break;
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "the chooser never selected the file";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    // The response alone decides the answer: accept gives the selected path, cancel gives no
    // value.
    gtk_dialog_response(GTK_DIALOG(chooser), accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(wait_for(picked));
    const auto answer = picked.get();
    if (accept) {
      EXPECT_EQ(answer, std::optional<std::filesystem::path>(chosen));
    } else {
      EXPECT_EQ(answer, std::nullopt);
    }
  }
  g_remove(chosen.c_str());
}

TEST_F(GtkDialogs, FolderPickerSelectsFolders) {
  auto picked = std::async(std::launch::async, [&] { return dialogs_.pick_folder(); });
  GtkWidget* chooser = wait_for_window(GTK_TYPE_FILE_CHOOSER_DIALOG);
  ASSERT_NE(chooser, nullptr);
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(wait_for(picked));
  EXPECT_EQ(picked.get(), std::nullopt);
}

TEST_F(GtkDialogs, AskingOnTheGtkThreadItselfIsRefusedInsteadOfHanging) {
  // Makes this thread the owner of the default context, as the GTK thread is while its loop runs.
  // Waiting here for that loop to show a dialog would never end, so the request must come back
  // empty at once. Each acquire needs its release, or other threads could not take the context
  // afterwards.
  ASSERT_TRUE(g_main_context_acquire(g_main_context_default()));
  EXPECT_EQ(dialogs_.pick_folder(), std::nullopt);
  g_main_context_release(g_main_context_default());
}

}  // namespace
}  // namespace tarnwell
