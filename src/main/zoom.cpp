/*
 * Keeps one process-wide table of zoom factors by window label, and applies each step to both the
 * table and the window's web view. The new factor is read and stored while the table's lock is
 * held.
 */
#include "main/zoom.hpp"

#include <algorithm>

#include "main/app_window.hpp"
#include "shell/application.hpp"

namespace zorva {

// With a step of 0.2, a factor of 1.9 becomes 2.1 and is capped at 2.0; a factor of 0.6 with a
// step of -0.2 becomes 0.4 and is raised to 0.5.
double next_zoom(double current, bool relative, double step) {
  if (!relative) return kZoomNeutral;
  double next = current + step;
  if (next < kZoomLowest) return kZoomLowest;
  if (next > kZoomHighest) return kZoomHighest;
  return next;
}

double ZoomTable::Locked::factor(const std::string& label) const {
  for (const auto& [name, factor] : table_.entries_) {
    if (name == label) return factor;
  }
  return kZoomNeutral;
}

void ZoomTable::Locked::set(const std::string& label, double factor) {
  // Erasing first keeps at most one pair per label.
  std::erase_if(table_.entries_, [&](const auto& pair) { return pair.first == label; });
  table_.entries_.emplace_back(label, factor);
}

ZoomTable& zoom_table() {
  static ZoomTable table;
  return table;
}

void change_zoom_of(ZoomTable& table, shell::Window& window, bool relative, double step) {
  auto locked = table.lock();
  const double next = next_zoom(locked.factor(window.label()), relative, step);
  locked.set(window.label(), next);
  // A web view that cannot take it leaves the table's factor as it is.
  (void)window.set_zoom(next);
}

void change_zoom(shell::Application& app, bool relative, double step) {
  auto window = active_window(app);
  if (!window) return;
  change_zoom_of(zoom_table(), *window, relative, step);
}

double zoom_of(const std::string& label) {
  return zoom_table().lock().factor(label);
}

}  // namespace zorva
