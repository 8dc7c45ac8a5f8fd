// Per-window page zoom: the factor of each window by label, changed from the
// menu and read by the browser panel.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "shell/window.hpp"

namespace zorva {
namespace shell {
class Application;
}

inline constexpr double kZoomNeutral = 1.0;
inline constexpr double kZoomLowest = 0.5;
inline constexpr double kZoomHighest = 2.0;

// The factor after one step: relative steps add to the current factor and are
// kept within the lowest and highest factor, with the sum stored as computed
// (0.1 steps carry their floating-point error); an absolute one is always 1.0.
double next_zoom(double current, bool relative, double step);

// The process-wide list of (window label, factor). A label without a pair is at
// 1.0. Pairs stay when their window closes, so a window reopened under the same
// label starts from its old factor.
class ZoomTable {
 public:
  // The table under its lock.
  class Locked {
   public:
    double factor(const std::string& label) const;
    // Replaces the label's pair; the newest pair goes to the end of the list.
    void set(const std::string& label, double factor);
    const std::vector<std::pair<std::string, double>>& entries() const { return table_.entries_; }

   private:
    friend class ZoomTable;
    explicit Locked(ZoomTable& table) : lock_(table.mutex_), table_(table) {}
    std::unique_lock<std::mutex> lock_;
    ZoomTable& table_;
  };

  Locked lock() { return Locked(*this); }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, double>> entries_;
};

ZoomTable& zoom_table();

// One zoom step (relative) or the return to actual size of the window the menu
// acts on; nothing without one. The table and the web view change together,
// under the table's lock. Main thread.
void change_zoom(shell::Application& app, bool relative, double step);
// The same step for a given window on a given table.
void change_zoom_of(ZoomTable& table, shell::Window& window, bool relative, double step);

// A window's factor; 1.0 for a label that never zoomed.
double zoom_of(const std::string& label);

}  // namespace zorva
