#include "main/window_bounds.hpp"

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>

#include "main/app_window.hpp"
#include "shell/application.hpp"

namespace zorva {

namespace {

using Clock = std::chrono::steady_clock;

struct Allowance {
  double tokens = kOpeningBurst;
  Clock::time_point refilled = Clock::now();
  Clock::time_point told{};
};

struct Allowances {
  std::mutex mutex;
  std::map<std::string, Allowance> by_page;
  std::size_t building = 0;  // page windows asked for and not yet in the list
};

Allowances& allowances() {
  static Allowances* a = new Allowances();  // lives to the end of the process
  return *a;
}

void refill(Allowance& a, Clock::time_point now) {
  const double ms = std::chrono::duration<double, std::milli>(now - a.refilled).count();
  a.tokens = std::min(kOpeningBurst, a.tokens + ms / kOpeningRefillMs);
  a.refilled = now;
}

bool is_page_window_label(const std::string& label) {
  return label.starts_with("zorva-") || label.starts_with("chat-");
}

}  // namespace

Result<void> take_opening(const std::string& page) {
  auto& all = allowances();
  std::lock_guard lock(all.mutex);
  const auto now = Clock::now();
  // Pages that have their whole allowance back hold nothing worth keeping: the map
  // stays as small as the pages that opened something lately.
  if (all.by_page.size() > 64) {
    for (auto it = all.by_page.begin(); it != all.by_page.end();) {
      refill(it->second, now);
      it = it->second.tokens >= kOpeningBurst ? all.by_page.erase(it) : std::next(it);
    }
  }
  auto& a = all.by_page[page];
  refill(a, now);
  if (a.tokens < 1) return make_error(kOpeningTooFast);
  a.tokens -= 1;
  return {};
}

Result<shell::Window> build_bounded_window(shell::Application& app, const std::string& label,
                                           const platform::Url& address) {
  auto& all = allowances();
  {
    std::lock_guard lock(all.mutex);
    std::size_t open = all.building;
    for (auto& w : app.windows()) open += is_page_window_label(w.label()) ? 1 : 0;
    if (open >= kMaxPageWindows) return make_error(kTooManyWindows);
    ++all.building;
  }
  // Built without the lock: from a command task the build waits for the main loop,
  // which takes the lock itself in the window policies.
  auto built = build_app_window(app, label, address);
  {
    std::lock_guard lock(all.mutex);
    --all.building;
  }
  return built;
}

void tell_refusal(const std::string& page, const std::string& why, const std::string& address) {
  {
    auto& all = allowances();
    std::lock_guard lock(all.mutex);
    auto& a = all.by_page[page];
    const auto now = Clock::now();
    if (now - a.told < std::chrono::seconds(1)) return;
    a.told = now;
  }
  std::printf("ZORVA app: %s (%s, %s)\n", why.c_str(), page.c_str(), address.c_str());
  std::fflush(stdout);
}

}  // namespace zorva
