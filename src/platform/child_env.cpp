#include "platform/child_env.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/fd.hpp"
#include "platform/utf8.hpp"

extern char** environ;

namespace zorva::platform {

namespace {

std::vector<std::pair<std::string, std::string>> process_environment() {
  std::vector<std::pair<std::string, std::string>> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

}  // namespace

std::vector<EnvEdit> env_cleanup_for(const std::optional<std::string>& appdir,
                                     const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<EnvEdit> edits;
  if (!appdir || appdir->empty() || !is_valid_utf8(*appdir)) return edits;
  for (const auto& [name, value] : env) {
    // Entries that are not text are left as they are: they cannot point into
    // the image in a form we could recognise.
    if (!is_valid_utf8(name) || !is_valid_utf8(value)) continue;
    if (name == "ARGV0" || name == "OWD" || name == "APPDIR" || name == "APPIMAGE") {
      edits.push_back({name, std::nullopt});
    } else if (name == "GTK_THEME" && value.empty()) {
      edits.push_back({name, std::nullopt});
    } else if (value.find(*appdir) != std::string::npos) {
      std::string kept;
      size_t start = 0;
      while (start <= value.size()) {
        size_t colon = value.find(':', start);
        if (colon == std::string::npos) colon = value.size();
        std::string_view part(value.data() + start, colon - start);
        if (!part.empty() && part.find(*appdir) == std::string_view::npos) {
          if (!kept.empty()) kept += ':';
          kept += part;
        }
        start = colon + 1;
      }
      if (kept.empty()) {
        edits.push_back({name, std::nullopt});
      } else {
        edits.push_back({name, kept});
      }
    }
  }
  return edits;
}

std::vector<EnvEdit> appimage_env_cleanup() {
  const char* appdir = std::getenv("APPDIR");
  if (!appdir) return {};
  return env_cleanup_for(std::string(appdir), process_environment());
}

Command& apply_env_cleanup(Command& cmd) {
  for (const auto& e : appimage_env_cleanup()) {
    if (e.value) {
      cmd.env_set(e.name, *e.value);
    } else {
      cmd.env_remove(e.name);
    }
  }
  return cmd;
}

void reap_child(Child child) {
  (void)child.wait();
}

namespace {

// Children started and forgotten, collected by one thread for all of them: it sleeps
// in poll() on each child's pidfd and on a wake-up descriptor for newcomers, so a
// page that starts many programs costs a descriptor each while they run, not a
// thread each. A child whose pidfd could not be had (no descriptor to spare) is
// asked after twice a second instead.
class Collector {
 public:
  void add(Child child) {
    // As a wait does: a child reading its input sees the end of it.
    (void)child.take_stdin();
    {
      std::lock_guard lock(mutex_);
      start_locked();
      incoming_.push_back(std::move(child));
    }
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

 private:
  struct Waiting {
    Child child;
    Fd pidfd;
  };

  void start_locked() {
    if (started_) return;
    wake_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_) fail("no descriptor for the collector of child programs");
    try {
      std::thread([this] { run(); }).detach();
    } catch (const std::system_error& e) {
      fail(std::string("cannot start the collector of child programs: ") + e.what());
    }
    started_ = true;
  }

  [[noreturn]] static void fail(const std::string& what) {
    std::fprintf(stderr, "ZORVA app: internal fault: %s\n", what.c_str());
    std::abort();
  }

  void run() {
    std::vector<Waiting> waiting;
    std::vector<pollfd> fds;
    for (;;) {
      fds.assign(1, pollfd{wake_.get(), POLLIN, 0});
      bool asking = false;
      for (auto& w : waiting) {
        fds.push_back(pollfd{w.pidfd ? w.pidfd.get() : -1, POLLIN, 0});
        asking = asking || !w.pidfd;
      }
      if (::poll(fds.data(), fds.size(), asking ? 500 : -1) < 0 && errno != EINTR) continue;
      if (fds[0].revents & POLLIN) {
        std::uint64_t count = 0;
        (void)!::read(wake_.get(), &count, sizeof count);
        std::vector<Child> fresh;
        {
          std::lock_guard lock(mutex_);
          fresh.swap(incoming_);
        }
        for (auto& child : fresh) {
          auto pidfd = open_pidfd(child);
          waiting.push_back(Waiting{std::move(child), pidfd ? std::move(pidfd).value() : Fd()});
        }
      }
      // Whoever has ended (or cannot be asked any more) is collected and let go.
      std::erase_if(waiting, [](Waiting& w) {
        auto status = w.child.try_wait();
        return !status || status->has_value();
      });
    }
  }

  std::mutex mutex_;
  std::vector<Child> incoming_;
  Fd wake_;
  bool started_ = false;
};

Collector& collector() {
  static Collector* c = new Collector();  // lives to the end of the process, as its thread
  return *c;
}

}  // namespace

void reap_in_background(Child child) {
  collector().add(std::move(child));
}

}  // namespace zorva::platform
