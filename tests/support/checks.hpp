// For the shell test programs: note failed checks under the program's name, make
// sure there is a display to show windows on, and end a run that hangs.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

namespace zorva::testing {

// Failed checks, each printed as it is noted. Main thread only.
class Checks {
 public:
  // name: the program's name, which begins every line it prints.
  explicit Checks(std::string name) : name_(std::move(name)) {}

  void fail(const std::string& what) {
    std::fprintf(stderr, "%s: FAIL: %s\n", name_.c_str(), what.c_str());
    std::fflush(stderr);
    ++failures_;
  }
  void check(bool ok, const std::string& what) {
    if (!ok) fail(what);
  }
  int failures() const { return failures_; }

  // Prints the outcome; the exit code for it: 0 when every check passed, else 1.
  int outcome() const {
    if (failures_ == 0) {
      std::fprintf(stderr, "%s: all checks passed\n", name_.c_str());
    } else {
      std::fprintf(stderr, "%s: %d check(s) failed\n", name_.c_str(), failures_);
    }
    std::fflush(stderr);
    return failures_ == 0 ? 0 : 1;
  }

 private:
  std::string name_;
  int failures_ = 0;
};

// Whether the program has an X display to show its windows on; says so when not.
inline bool has_display(const char* name) {
  const char* display = std::getenv("DISPLAY");
  if (display && *display) return true;
  std::fprintf(stderr,
               "%s: FAIL: DISPLAY is not set; this test needs an X display "
               "(run it under xvfb-run, as dev/test.sh runs ctest)\n",
               name);
  return false;
}

// Fails the run instead of letting it hang: ends the process after `limit`, naming
// the step it was at.
inline void start_watchdog(const char* name, std::chrono::seconds limit,
                           const std::atomic<const char*>& step) {
  std::thread([name, limit, &step] {
    std::this_thread::sleep_for(limit);
    std::fprintf(stderr, "%s: FAIL: watchdog: not finished after %lld s (step: %s)\n", name,
                 static_cast<long long>(limit.count()), step.load());
    std::fflush(nullptr);
    _exit(1);
  }).detach();
}

}  // namespace zorva::testing
