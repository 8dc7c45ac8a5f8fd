// The dialog facility: message and question dialogs described on any thread and
// shown by the main thread, with the answer handed to a callback.
#pragma once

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
};

// Called once, on the main thread, with true only when the accepting button
// was pressed; closing the dialog any other way answers false.
using DialogAnswer = std::function<void(bool accepted)>;

// Posts the dialog to the main thread and returns at once. The callback is
// released unrun when the dialog never shows (the application exits first).
void post_message_dialog(Application& app, MessageDialog dialog, DialogAnswer answer = {});

}  // namespace zorva::shell
