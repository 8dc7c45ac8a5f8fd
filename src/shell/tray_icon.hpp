// The window shell's tray icon: a status-notifier item made through an indicator
// library that is loaded at run time, so the program runs (without a tray) on a
// machine that lacks the library. An indicator item has no activation of its own:
// hosts open its menu on a left click as on a right one.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace zorva::shell {

class Application;

// The first of the libraries, by file name, that the dynamic loader can open with
// lazy binding; it is closed again at once. Nothing when none of them opens.
std::optional<std::string> probe_library(std::span<const char* const> file_names);

// One entry of a tray menu: an item with an id and a label, or a separator (no id).
struct TrayMenuEntry {
  std::string id;
  std::string label;
  bool separator = false;
};

// The menu entry chosen, by id; runs on the main thread.
using TrayClickHandler = std::function<void(Application&, const std::string& id)>;

class TrayIconBuilder {
 public:
  // library: the file name the probe found; the tray is made through it.
  TrayIconBuilder(std::string library, std::string id)
      : library_(std::move(library)), id_(std::move(id)) {}

  // The icon as PNG bytes; decoded when the tray is built. It must be an RGBA image.
  TrayIconBuilder& icon_png(std::span<const unsigned char> png) {
    png_ = png;
    return *this;
  }
  TrayIconBuilder& tooltip(std::string text) {
    tooltip_ = std::move(text);
    return *this;
  }
  TrayIconBuilder& menu(std::vector<TrayMenuEntry> entries) {
    menu_ = std::move(entries);
    return *this;
  }
  TrayIconBuilder& on_click(TrayClickHandler h) {
    on_click_ = std::move(h);
    return *this;
  }

  // Main thread. The tray lives until the process ends.
  Result<void> build(Application& app);

 private:
  std::string library_;
  std::string id_;
  std::span<const unsigned char> png_;
  std::string tooltip_;
  std::vector<TrayMenuEntry> menu_;
  TrayClickHandler on_click_;
};

}  // namespace zorva::shell
