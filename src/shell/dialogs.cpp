/*
 * Shows message and question dialogs on the main thread and hands the answer to a callback.
 * `post_message_dialog` may run on any thread: it picks an id and posts `show_now`, which builds
 * the GTK dialog, makes it transient for a window and records it in `open_dialogs`. `on_response`
 * runs the answer once and destroys the dialog, and a weak reference removes the id when the
 * widget is finalized. If the parent window is destroyed first, `on_parent_gone` moves the dialog
 * to another window. `present_message_dialog` looks the id up on the main thread.
 */
#include "shell/dialogs.hpp"

#include <gtk/gtk.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>

#include "shell/application.hpp"
#include "shell/window.hpp"

namespace zorva::shell {

namespace {

// Info, and any value not listed, gives the plain information icon.
GtkMessageType message_type(DialogKind kind) {
  switch (kind) {
    case DialogKind::Warning:
      return GTK_MESSAGE_WARNING;
    case DialogKind::Error:
      return GTK_MESSAGE_ERROR;
    case DialogKind::Question:
      return GTK_MESSAGE_QUESTION;
    case DialogKind::Info:
      break;
  }
  return GTK_MESSAGE_INFO;
}

void on_response(GtkDialog* dialog, int response, gpointer data) {
  auto* answer = static_cast<DialogAnswer*>(data);
  try {
    if (*answer) {
      // The callback is moved out and the stored one cleared before it runs, so a second response
      // signal finds it empty and runs nothing.
      auto once = std::move(*answer);
      *answer = nullptr;
      // Only the accepting button answers true. The OK button of an unquestioned dialog, the
      // declining button and closing the window all give other response codes, so they answer
      // false.
      once(response == GTK_RESPONSE_ACCEPT);
    }
  } catch (...) {
    std::fprintf(stderr, "ZORVA app: a dialog's answer could not be handled\n");
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Runs when the response handler is disconnected, at the latest when the widget is destroyed, and
// frees the heap copy of the answer.
void free_answer(gpointer data, GClosure*) {
  delete static_cast<DialogAnswer*>(data);
}

// The open dialogs by id; main thread only.
std::map<DialogId, GtkWidget*>& open_dialogs() {
  static std::map<DialogId, GtkWidget*> open;
  return open;
}

void forget_dialog(gpointer data, GObject*) {
  open_dialogs().erase(static_cast<DialogId>(reinterpret_cast<std::uintptr_t>(data)));
}

// Order of choice: the named window unless it is the one going away; otherwise the first active
// window; otherwise the first visible one; otherwise none, which leaves the dialog without a
// parent.
GtkWindow* parent_window(Application& app, const std::optional<std::string>& label,
                         GtkWidget* leaving = nullptr) {
  if (label) {
    if (auto w = app.get_window(*label); w && w->gtk_window() && w->gtk_window() != leaving) {
      return GTK_WINDOW(w->gtk_window());
    }
  }
  GtkWindow* visible = nullptr;
  for (auto& w : app.windows()) {
    GtkWidget* gw = w.gtk_window();
    if (!gw || gw == leaving || gtk_widget_in_destruction(gw)) continue;
    if (gtk_window_is_active(GTK_WINDOW(gw))) return GTK_WINDOW(gw);
    if (!visible && gtk_widget_get_visible(gw)) visible = GTK_WINDOW(gw);
  }
  return visible;
}

void keep_transient(Application& app, GtkWidget* dialog, GtkWindow* parent);

// The window a dialog belongs to went (the splash, once the main window is up):
// the dialog stays with the application's window that remains.
void on_parent_gone(GtkWidget* parent, gpointer data) {
  GtkWidget* dialog = GTK_WIDGET(data);
  auto* app = static_cast<Application*>(g_object_get_data(G_OBJECT(dialog), "zorva-app"));
  if (!app || gtk_widget_in_destruction(dialog)) return;
  // The going window is passed as `leaving`, so it can't be picked again while it is still in the
  // window list.
  GtkWindow* next = parent_window(*app, std::nullopt, parent);
  gtk_window_set_transient_for(GTK_WINDOW(dialog), next);
  if (next) keep_transient(*app, dialog, next);
}

void keep_transient(Application& app, GtkWidget* dialog, GtkWindow* parent) {
  g_object_set_data(G_OBJECT(dialog), "zorva-app", &app);
  // `g_signal_connect_object` drops the connection when the dialog goes away, so a later parent
  // destruction never touches a freed dialog.
  g_signal_connect_object(parent, "destroy", G_CALLBACK(on_parent_gone), dialog, GConnectFlags(0));
}

void show_now(Application& app, DialogId id, const MessageDialog& d, DialogAnswer answer) {
  GtkWindow* parent = parent_window(app, d.parent);
  GtkWidget* w =
      gtk_message_dialog_new(parent, GtkDialogFlags(0), message_type(d.kind),
                             d.buttons ? GTK_BUTTONS_NONE : GTK_BUTTONS_OK, "%s", d.text.c_str());
  if (d.buttons) {
    GtkWidget* decline =
        gtk_dialog_add_button(GTK_DIALOG(w), d.buttons->decline.c_str(), GTK_RESPONSE_REJECT);
    gtk_dialog_add_button(GTK_DIALOG(w), d.buttons->accept.c_str(), GTK_RESPONSE_ACCEPT);
    // Return, or a keypress meant for another window, never accepts.
    gtk_dialog_set_default_response(GTK_DIALOG(w), GTK_RESPONSE_REJECT);
    gtk_widget_grab_focus(decline);
  }
  gtk_window_set_title(GTK_WINDOW(w), d.title.c_str());
  gtk_window_set_position(GTK_WINDOW(w),
                          parent ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
  g_signal_connect_data(w, "response", G_CALLBACK(on_response), new DialogAnswer(std::move(answer)),
                        free_answer, GConnectFlags(0));
  if (parent) keep_transient(app, w, parent);
  open_dialogs()[id] = w;
  // The id travels inside the pointer value itself; `forget_dialog` casts it back.
  g_object_weak_ref(G_OBJECT(w), forget_dialog, reinterpret_cast<gpointer>(std::uintptr_t{id}));
  gtk_widget_show(w);
  gtk_window_present(GTK_WINDOW(w));
}

}  // namespace

DialogId post_message_dialog(Application& app, MessageDialog dialog, DialogAnswer answer) {
  static std::atomic<DialogId> next{1};
  // Atomic because posting can happen on any thread. The id exists before the dialog shows, so
  // presenting it returns false until `show_now` has run.
  DialogId id = next++;
  auto d = std::make_shared<MessageDialog>(std::move(dialog));
  auto a = std::make_shared<DialogAnswer>(std::move(answer));
  // Shared pointers keep the lambda copyable, and the answer is moved out only when the task runs.
  app.post([&app, id, d, a] { show_now(app, id, *d, std::move(*a)); });
  return id;
}

bool present_message_dialog(Application& app, DialogId id) {
  // The lookup runs on the main thread, which alone touches `open_dialogs`, and this call waits
  // for its result.
  return app.ask([id] {
    auto it = open_dialogs().find(id);
    if (it == open_dialogs().end()) return false;
    gtk_window_present(GTK_WINDOW(it->second));
    return true;
  });
}

}  // namespace zorva::shell
