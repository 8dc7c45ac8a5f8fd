#include "shell/dialogs.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <memory>

#include "shell/application.hpp"

namespace zorva::shell {

namespace {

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
      auto once = std::move(*answer);
      *answer = nullptr;
      once(response == GTK_RESPONSE_ACCEPT);
    }
  } catch (...) {
    std::fprintf(stderr, "ZORVA app: a dialog's answer could not be handled\n");
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void free_answer(gpointer data, GClosure*) {
  delete static_cast<DialogAnswer*>(data);
}

void show_now(const MessageDialog& d, DialogAnswer answer) {
  GtkWidget* w =
      gtk_message_dialog_new(nullptr, GtkDialogFlags(0), message_type(d.kind),
                             d.buttons ? GTK_BUTTONS_NONE : GTK_BUTTONS_OK, "%s", d.text.c_str());
  if (d.buttons) {
    gtk_dialog_add_button(GTK_DIALOG(w), d.buttons->decline.c_str(), GTK_RESPONSE_REJECT);
    gtk_dialog_add_button(GTK_DIALOG(w), d.buttons->accept.c_str(), GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(GTK_DIALOG(w), GTK_RESPONSE_ACCEPT);
  }
  gtk_window_set_title(GTK_WINDOW(w), d.title.c_str());
  gtk_window_set_position(GTK_WINDOW(w), GTK_WIN_POS_CENTER);
  g_signal_connect_data(w, "response", G_CALLBACK(on_response), new DialogAnswer(std::move(answer)),
                        free_answer, GConnectFlags(0));
  gtk_widget_show(w);
  gtk_window_present(GTK_WINDOW(w));
}

}  // namespace

void post_message_dialog(Application& app, MessageDialog dialog, DialogAnswer answer) {
  auto d = std::make_shared<MessageDialog>(std::move(dialog));
  auto a = std::make_shared<DialogAnswer>(std::move(answer));
  app.post([d, a] { show_now(*d, std::move(*a)); });
}

}  // namespace zorva::shell
