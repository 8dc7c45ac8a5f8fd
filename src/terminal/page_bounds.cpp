#include "terminal/page_bounds.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "platform/descriptors.hpp"
#include "platform/stdout_lines.hpp"
#include "platform/url.hpp"

namespace zorva {

namespace {

using Clock = std::chrono::steady_clock;

// What a window costs. Its web process takes 100 to 250 MiB; the worst case is what
// the memory has to carry. In our own process a web view holds about 5 descriptors
// (its sockets to the web process and the compositor's, its shared memory); 16 leave
// room for what its page opens besides (its channels' memory; sessions have a bound
// of their own). So 1,024 descriptors carry 48 windows and 8 GiB 32; one party may
// hold half of them, and a user's 13 conversation windows of one room still open
// on a computer with 8 GiB.
constexpr std::uint64_t kWindowMemory = 250ull << 20;
constexpr std::size_t kWindowDescriptors = 16;
// However large the computer, past this many windows nobody works any more; and
// however small, a few windows stay possible.
constexpr std::size_t kMostWindows = 128;
constexpr std::size_t kFewestWindows = 4;

struct Allowance {
  double tokens = kOpeningBurst;
  Clock::time_point refilled = Clock::now();
};

// Lines a party may still have written now: one more comes back every second.
struct LineBudget {
  double burst = 1;
  double lines = 1;
  Clock::time_point refilled;
};

struct Bounds {
  std::mutex mutex;
  std::map<std::string, Allowance> allowances;  // by party
  std::map<std::string, LineBudget> lines;      // by kind and party
  std::map<std::string, std::string> windows;   // label -> the party that opened it
  std::map<std::string, std::size_t> building;  // party -> windows being built
  std::size_t building_all = 0;
};

Bounds& bounds() {
  static Bounds* b = new Bounds();  // lives to the end of the process
  return *b;
}

void refill(Allowance& a, Clock::time_point now) {
  const double ms = std::chrono::duration<double, std::milli>(now - a.refilled).count();
  a.tokens = std::min(kOpeningBurst, a.tokens + ms / kOpeningRefillMs);
  a.refilled = now;
}

std::uint64_t memory_total() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  while (meminfo >> key >> kib) {
    if (key == "MemTotal:") return kib * 1024;
    meminfo.ignore(64, '\n');
  }
  return 0;
}

// The memory limit of our control group (cgroup v2), when one is set.
std::uint64_t group_memory_limit() {
  std::ifstream self("/proc/self/cgroup");
  std::string line;
  while (std::getline(self, line)) {
    if (!line.starts_with("0::")) continue;
    std::ifstream max("/sys/fs/cgroup" + line.substr(3) + "/memory.max");
    std::uint64_t bytes = 0;
    if (max >> bytes) return bytes;  // "max" reads as no number: no limit
  }
  return 0;
}

}  // namespace

WindowCaps window_caps_for(std::size_t descriptor_limit, std::uint64_t memory_bytes) {
  const std::size_t by_descriptors =
      descriptor_limit > platform::kDescriptorReserve
          ? (descriptor_limit - platform::kDescriptorReserve) / kWindowDescriptors
          : 0;
  const std::size_t by_memory =
      static_cast<std::size_t>(std::min<std::uint64_t>(memory_bytes / kWindowMemory, kMostWindows));
  const std::size_t overall =
      std::clamp(std::min(by_descriptors, by_memory), kFewestWindows, kMostWindows);
  // Half for one party: a page in a loop leaves the other half to the rest.
  return {overall, overall / 2};
}

WindowCaps window_caps() {
  static const WindowCaps caps = [] {
    std::uint64_t memory = memory_total();
    if (std::uint64_t group = group_memory_limit(); group > 0 && group < memory) memory = group;
    return window_caps_for(platform::descriptor_limit(), memory);
  }();
  return caps;
}

std::string page_party(const std::string& address) {
  auto url = platform::Url::parse(address);
  if (!url || !url->host()) return address;
  auto port = url->port_or_known_default();
  return url->scheme() + "://" + *url->host() + (port ? ":" + std::to_string(*port) : "");
}

std::string window_party(const shell::Window& window) {
  auto address = window.page_url();
  // A window that is gone has no page: its label keeps its calls apart.
  return address ? page_party(*address) : "window " + window.label();
}

Result<void> take_opening(const std::string& party) {
  auto& all = bounds();
  std::lock_guard lock(all.mutex);
  const auto now = Clock::now();
  // Parties that have their whole allowance back hold nothing worth keeping: the map
  // stays as small as the parties that opened something lately.
  if (all.allowances.size() > 64) {
    for (auto it = all.allowances.begin(); it != all.allowances.end();) {
      refill(it->second, now);
      it = it->second.tokens >= kOpeningBurst ? all.allowances.erase(it) : std::next(it);
    }
  }
  auto& a = all.allowances[party];
  refill(a, now);
  if (a.tokens < 1) return make_error(kOpeningTooFast);
  a.tokens -= 1;
  return {};
}

bool counts_as_window(const std::string& label) {
  return label.starts_with("zorva-") || label.starts_with("chat-") ||
         label.starts_with("terminal-");
}

WindowSlot::WindowSlot(WindowSlot&& other) noexcept
    : party_(std::move(other.party_)), held_(std::exchange(other.held_, false)) {}

WindowSlot::~WindowSlot() {
  if (!held_) return;
  auto& all = bounds();
  std::lock_guard lock(all.mutex);
  if (--all.building[party_] == 0) all.building.erase(party_);
  --all.building_all;
}

void WindowSlot::opened(const std::string& label) {
  if (!held_) return;
  auto& all = bounds();
  std::lock_guard lock(all.mutex);
  all.windows[label] = party_;
  if (--all.building[party_] == 0) all.building.erase(party_);
  --all.building_all;
  held_ = false;
}

Result<WindowSlot> reserve_window(shell::Application& app, const std::string& party) {
  // Each window takes descriptors in our process; they never come out of the reserve
  // that GTK and WebKit need.
  if (!platform::descriptors_to_spare(kWindowDescriptors)) return make_error(kTooManyWindows);
  const WindowCaps caps = window_caps();
  std::set<std::string> open;
  for (auto& w : app.windows()) {
    if (counts_as_window(w.label())) open.insert(w.label());
  }
  auto& all = bounds();
  std::lock_guard lock(all.mutex);
  std::size_t mine = 0;
  for (auto it = all.windows.begin(); it != all.windows.end();) {
    if (!open.contains(it->first)) {
      it = all.windows.erase(it);  // closed since
      continue;
    }
    mine += it->second == party ? 1 : 0;
    ++it;
  }
  if (auto b = all.building.find(party); b != all.building.end()) mine += b->second;
  if (open.size() + all.building_all >= caps.overall || mine >= caps.per_party)
    return make_error(kTooManyWindows);
  ++all.building[party];
  ++all.building_all;
  return WindowSlot(party);
}

bool may_write_line(const std::string& kind, const std::string& party, double burst) {
  auto& all = bounds();
  std::lock_guard lock(all.mutex);
  const auto now = Clock::now();
  auto fill = [&](LineBudget& b) {
    const double s = std::chrono::duration<double>(now - b.refilled).count();
    b.lines = std::min(b.burst, b.lines + s);
    b.refilled = now;
  };
  if (all.lines.size() > 64) {
    for (auto it = all.lines.begin(); it != all.lines.end();) {
      fill(it->second);
      it = it->second.lines >= it->second.burst ? all.lines.erase(it) : std::next(it);
    }
  }
  auto [it, fresh] = all.lines.try_emplace(kind + " " + party, LineBudget{burst, burst, now});
  if (!fresh) fill(it->second);
  if (it->second.lines < 1) return false;
  it->second.lines -= 1;
  return true;
}

void tell_refusal(const std::string& party, const std::string& why, const std::string& address) {
  if (!may_write_line("refusal", party, 1)) return;
  platform::write_stdout_line("ZORVA app: " + why + " (" + platform::escape_for_line(party) + ", " +
                              platform::escape_for_line(address) + ")");
}

}  // namespace zorva
