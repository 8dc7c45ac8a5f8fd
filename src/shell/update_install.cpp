#include "shell/update_install.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "platform/child_process.hpp"
#include "platform/env.hpp"
#include "platform/fd.hpp"
#include "shell/http_fetch.hpp"

namespace zorva::shell {

namespace {

using platform::Fd;

Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, std::min<std::size_t>(left, 1 << 20));
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::os_error(errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

Error install_error(const std::string& step, const Error& e) {
  return Error{step + ": " + e.text, e.os_code};
}

constexpr std::string_view kUpdateMark = ".update-";
constexpr std::size_t kTemplateTail = 6;  // the XXXXXX of mkostemp

std::string update_file_prefix(const std::filesystem::path& image) {
  return "." + image.filename().string() + std::string(kUpdateMark);
}

bool is_update_file_name(const std::string& name, const std::string& prefix) {
  if (name.size() != prefix.size() + kTemplateTail || !name.starts_with(prefix)) return false;
  for (std::size_t i = prefix.size(); i < name.size(); ++i) {
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

// The file beside the image that this install writes, locked for as long as the
// install owns it: a sweep by another start or install leaves it alone. A file
// that a sweep took between its creation and the lock is made again.
Result<std::pair<Fd, std::string>> create_update_file(const std::filesystem::path& image) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::string tmpl = (image.parent_path() / (update_file_prefix(image) + "XXXXXX")).string();
    Fd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
    if (!fd) return platform::os_error(errno);
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) {
        int err = errno;
        ::unlink(tmpl.c_str());
        return platform::os_error(err);
      }
    }
    struct stat mine {
    }, named{};
    if (::fstat(fd.get(), &mine) == 0 && ::lstat(tmpl.c_str(), &named) == 0 &&
        mine.st_dev == named.st_dev && mine.st_ino == named.st_ino) {
      return std::pair{std::move(fd), std::move(tmpl)};
    }
  }
  return make_error("another start keeps removing it");
}

}  // namespace

std::size_t remove_stale_update_files(const std::string& target) {
  std::error_code ec;
  std::filesystem::path image = std::filesystem::canonical(target, ec);
  if (ec) image = target;
  const std::string prefix = update_file_prefix(image);
  std::size_t removed = 0;
  std::filesystem::directory_iterator it(image.parent_path(), ec);
  if (ec) return 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!is_update_file_name(name, prefix)) continue;
    std::string path = it->path().string();
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) continue;
    struct stat st {
    }, named{};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // A running install holds its file locked until the rename; what we can
    // lock, nobody is writing.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (::lstat(path.c_str(), &named) != 0 || named.st_dev != st.st_dev ||
        named.st_ino != st.st_ino) {
      continue;
    }
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

Result<void> replace_file_in_place(const std::string& target_in,
                                   std::span<const std::uint8_t> bytes) {
  // The rename must replace the image itself, not a link that points at it.
  char resolved[PATH_MAX];
  if (!::realpath(target_in.c_str(), resolved)) {
    return install_error("the application image " + target_in + " cannot be found",
                         platform::os_error(errno));
  }
  std::string target = resolved;
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) {
    return install_error("the application image cannot be read", platform::os_error(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return make_error("the application image " + target + " is not a regular file");
  }
  std::filesystem::path path(target);
  std::string folder = path.parent_path().string();
  // What killed installs left beside the image goes before a new one is written.
  remove_stale_update_files(target);
  auto created = create_update_file(path);
  if (!created) {
    return install_error("the new image cannot be written beside " + target, created.failure());
  }
  Fd fd = std::move(created->first);
  std::string tmpl = std::move(created->second);
  auto fail = [&](const std::string& step, int err) -> Result<void> {
    ::unlink(tmpl.c_str());
    return install_error(step, platform::os_error(err));
  };
  if (auto w = write_all(fd.get(), bytes); !w) {
    ::unlink(tmpl.c_str());
    return install_error("the new image cannot be written", w.failure());
  }
  if (::fchmod(fd.get(), st.st_mode & 07777) != 0) {
    return fail("the new image's mode cannot be set", errno);
  }
  if (::fsync(fd.get()) != 0) return fail("the new image cannot be flushed to disk", errno);
  // The lock is held through the rename, so no sweep takes the file before.
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    return fail("the new image cannot take the old one's place", errno);
  }
  fd.reset();
  // The rename itself is only durable once the folder is flushed too.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) (void)::fsync(dir.get());
  return {};
}

Result<void> install_system_package(const std::string& bundle_type, const MemoryFile& package,
                                    const std::string& pkexec) {
  std::vector<std::string> tool;
  if (bundle_type == "deb") {
    tool = {"dpkg", "-i"};
  } else if (bundle_type == "rpm") {
    tool = {"rpm", "-U"};
  } else {
    return make_error("packages of the kind \"" + bundle_type + "\" cannot be installed");
  }
  if (!package.sealed()) return make_error("the package is not sealed");
  // Whatever comes first on a user's PATH must not be the one asking for the
  // administrator's password.
  if (!pkexec.starts_with("/")) return make_error("pkexec must be named by an absolute path");
  if (::access(pkexec.c_str(), X_OK) != 0) {
    return install_error(pkexec + " cannot be run, so the package cannot be installed",
                         platform::os_error(errno));
  }
  // The installer runs as another user and opens the file through our
  // descriptor table, which stays as it is while we wait for it.
  std::string path = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(package.fd());
  platform::Command cmd(pkexec);
  cmd.args(tool).arg(path);
  auto child = cmd.spawn();
  if (!child) return install_error(pkexec + " cannot be started", child.failure());
  auto status = child->wait();
  if (!status) return install_error("waiting for " + pkexec + " failed", status.failure());
  if (!status->success()) {
    if (auto code = status->code()) {
      return make_error("the package installer ended with status " + std::to_string(*code));
    }
    return make_error("the package installer was ended by signal " +
                      std::to_string(status->signal().value_or(0)));
  }
  return {};
}

namespace {

std::string own_executable() {
  char exe[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  std::string path(exe, static_cast<std::size_t>(n));
  // A package update replaces the file we run from; the kernel then names the
  // old one "(deleted)", and the new one sits at the plain path.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

}  // namespace

std::optional<std::string> running_appimage_for(const std::optional<std::string>& appimage,
                                                const std::optional<std::string>& appdir,
                                                const std::string& exe) {
  namespace fs = std::filesystem;
  if (!appimage || appimage->empty() || !appdir || appdir->empty() || exe.empty()) {
    return std::nullopt;
  }
  std::error_code ec;
  if (!fs::is_regular_file(*appimage, ec)) return std::nullopt;
  fs::path dir = fs::canonical(*appdir, ec);
  if (ec || !fs::is_directory(dir, ec)) return std::nullopt;
  fs::path program = fs::weakly_canonical(exe, ec);
  if (ec) return std::nullopt;
  // Inside: the folder's path, component by component, begins the program's.
  auto d = dir.begin();
  auto p = program.begin();
  for (; d != dir.end(); ++d, ++p) {
    if (p == program.end() || *d != *p) return std::nullopt;
  }
  if (p == program.end()) return std::nullopt;  // the folder itself is no program
  return appimage;
}

std::optional<std::string> running_appimage() {
  return running_appimage_for(platform::env_value("APPIMAGE"), platform::env_value("APPDIR"),
                              own_executable());
}

std::string restart_program() {
  if (auto image = running_appimage()) return *image;
  return own_executable();
}

}  // namespace zorva::shell
