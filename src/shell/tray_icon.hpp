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
// lazy binding. It stays loaded: the tray is made through it next, and lives as
// long as the process (loading it twice costs start-up a second relocation of it
// and its dependencies). Nothing when none of them opens. Any thread.
std::optional<std::string> load_first_library(std::span<const char* const> file_names);

// The tray's image where the indicator reads it: <folder>/<name>.png.
struct TrayIconFile {
  std::string folder;
  std::string name;
};

// Decodes the PNG to check it (only an 8-bit RGBA image is taken) and writes its
// bytes, under a name
// made from the tray's id, into the user's run-time folder, else the cache folder,
// else a folder of the user's own in the temporary folder. Needs no main loop and
// touches no window: it runs on any thread, so start-up can do it beside other work.
Result<TrayIconFile> write_tray_icon(std::span<const unsigned char> png, const std::string& id);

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

  // The icon, as write_tray_icon left it.
  TrayIconBuilder& icon_file(TrayIconFile file) {
    icon_ = std::move(file);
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
  TrayIconFile icon_;
  std::string tooltip_;
  std::vector<TrayMenuEntry> menu_;
  TrayClickHandler on_click_;
};

}  // namespace zorva::shell
