/*
 * Carries out the shell's own page commands on the calling window: run_shell_command matches the
 * command name and dispatches to helpers that read arguments from the Invoke, act through GTK and
 * answer through its responder. Most answer at once; dialogs answer later, from their response
 * signal.
 */
#include "shell/shell_commands.hpp"

#include <gtk/gtk.h>

#include "shell/application.hpp"
#include "shell/args.hpp"
#include "shell/opener.hpp"

namespace zorva::shell {

namespace {

GtkWindow* gtk_of(const Invoke& call) {
  GtkWidget* w = call.window.gtk_window();
  // A null result makes the window commands reject; a dialog given it just has no parent window.
  return w ? GTK_WINDOW(w) : nullptr;
}

void start_dragging(Invoke& call) {
  GtkWindow* win = gtk_of(call);
  if (!win) return call.responder->reject("the window is gone");
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(win));
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return call.responder->reject("no pointer to drag with");
  int x = 0, y = 0;
  // The move starts at the pointer's current screen position with button 1, as if pressed on a
  // title bar.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(win, 1, x, y, GDK_CURRENT_TIME);
  call.responder->resolve(nullptr);
}

void toggle_maximize(Invoke& call) {
  GtkWindow* win = gtk_of(call);
  if (!win) return call.responder->reject("the window is gone");
  if (gtk_window_is_maximized(win)) {
    gtk_window_unmaximize(win);
  } else {
    gtk_window_maximize(win);
  }
  call.responder->resolve(nullptr);
}

// Message and question dialogs, modal to the calling window; answered when the
// user closes them, without blocking the main loop meanwhile.
void show_dialog(Invoke& call, bool question) {
  auto message = read_text(call, "message");
  if (!message) return call.responder->reject(message.error());
  auto title = read_optional_text(call, "title");
  if (!title) return call.responder->reject(title.error());
  GtkWidget* dialog = gtk_message_dialog_new(
      gtk_of(call), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      question ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
      question ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", message->c_str());
  if (*title) gtk_window_set_title(GTK_WINDOW(dialog), (*title)->c_str());
  // A heap copy of the shared responder keeps it alive until the handler is disconnected; the
  // destroy-notify below deletes that copy.
  auto* responder = new std::shared_ptr<Responder>(call.responder);
  // The dialog kind is stored on the object because the captureless handler reaches only the
  // dialog and the responder copy.
  g_object_set_data(G_OBJECT(dialog), "zorva-question", GINT_TO_POINTER(question ? 1 : 0));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
        auto* r = static_cast<std::shared_ptr<Responder>*>(data);
        bool q = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(d), "zorva-question"));
        // A question resolves true only for OK; Cancel or closing the dialog gives false.
        if (q) {
          (*r)->resolve(response == GTK_RESPONSE_OK);
        } else {
          (*r)->resolve(nullptr);
        }
        // Destroying the dialog drops the handler, which frees the responder copy.
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      responder,
      +[](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Responder>*>(data); },
      GConnectFlags(0));
  gtk_widget_show(dialog);
}

void open_url(Invoke& call) {
  auto url = read_text(call, "url");
  if (!url) return call.responder->reject(url.error());
  auto opened = open_with_default_handler(*url);
  if (!opened) return call.responder->reject(opened.error());
  call.responder->resolve(nullptr);
}

}  // namespace

bool run_shell_command(Application&, Invoke& call) {
  const std::string& c = call.command;
  if (c == "window:start_dragging") {
    start_dragging(call);
  } else if (c == "window:toggle_maximize") {
    toggle_maximize(call);
  } else if (c == "window:is_maximized") {
    GtkWindow* win = gtk_of(call);
    win ? call.responder->resolve(static_cast<bool>(gtk_window_is_maximized(win)))
        : call.responder->reject("the window is gone");
  } else if (c == "window:title") {
    GtkWindow* win = gtk_of(call);
    const char* t = win ? gtk_window_get_title(win) : nullptr;
    // A window without a title answers an empty string.
    win ? call.responder->resolve(std::string(t ? t : ""))
        : call.responder->reject("the window is gone");
  } else if (c == "dialog:message") {
    auto kind = read_optional_text(call, "kind");
    // Only kind "confirm" makes a question; a missing or unreadable kind gives a plain message.
    show_dialog(call, kind && *kind == std::optional<std::string>("confirm"));
  } else if (c == "dialog:ask") {
    show_dialog(call, true);
  } else if (c == "opener:open_url") {
    open_url(call);
  } else {
    // Unknown names go back to the caller with the responder untouched.
    return false;
  }
  return true;
}

}  // namespace zorva::shell
