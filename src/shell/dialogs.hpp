// The dialog facility: message and question dialogs described on any thread and
// shown by the main thread, with the answer handed to a callback.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zorva::shell {

class Application;

enum class DialogKind { Info, Warning, Error, Question };

struct DialogButtons {
  std::string accept;   // the button that answers yes
  std::string decline;  // the button that answers no
};

struct MessageDialog {
  std::string title;
  std::string text;
  DialogKind kind = DialogKind::Info;
  // None: the single acknowledgement button of the toolkit.
  std::optional<DialogButtons> buttons;
  // The label of the window the dialog belongs to: it is made transient for
  // it, so the window manager keeps it above that window. When that window is
  // gone (or none is named), the application's focused window, else its first
  // visible one.
  std::optional<std::string> parent;
};

// Names one posted dialog while it is open.
using DialogId = std::uint64_t;

// Called once, on the main thread, with true only when the accepting button
// was pressed; closing the dialog any other way answers false.
using DialogAnswer = std::function<void(bool accepted)>;

// Posts the dialog to the main thread and returns at once. The callback is
// released unrun when the dialog never shows (the application exits first).
// A question's default (Return) is the declining button, which also has the
// focus: a keypress meant for another window never accepts it.
DialogId post_message_dialog(Application& app, MessageDialog dialog, DialogAnswer answer = {});

// Brings an open dialog to the front and gives it the focus; false when it is
// no longer open (it was answered, or never shown). Waits for the main
// thread, so no lock the main thread may want is to be held.
bool present_message_dialog(Application& app, DialogId id);

}  // namespace zorva::shell
