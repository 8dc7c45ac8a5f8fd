#include "shell/update_install.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "platform/child_process.hpp"
#include "platform/fd.hpp"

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

}  // namespace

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
  std::string tmpl = (path.parent_path() / ("." + path.filename().string() + ".update-XXXXXX"));
  Fd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (!fd) {
    return install_error("the new image cannot be written beside " + target,
                         platform::os_error(errno));
  }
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
  fd.reset();
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    return fail("the new image cannot take the old one's place", errno);
  }
  // The rename itself is only durable once the folder is flushed too.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) (void)::fsync(dir.get());
  return {};
}

Result<void> install_system_package(const std::string& bundle_type,
                                    std::span<const std::uint8_t> bytes) {
  std::vector<std::string> tool;
  if (bundle_type == "deb") {
    tool = {"dpkg", "-i"};
  } else if (bundle_type == "rpm") {
    tool = {"rpm", "-U"};
  } else {
    return make_error("packages of the kind \"" + bundle_type + "\" cannot be installed");
  }
  Fd mem(::memfd_create("zorva-update", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!mem) return install_error("the package cannot be staged", platform::os_error(errno));
  if (auto w = write_all(mem.get(), bytes); !w) {
    return install_error("the package cannot be staged", w.failure());
  }
  if (::fcntl(mem.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) !=
      0) {
    return install_error("the package cannot be sealed", platform::os_error(errno));
  }
  // The installer runs as another user and opens the file through our
  // descriptor table, which stays as it is while we wait for it.
  std::string path = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(mem.get());
  platform::Command cmd("pkexec");
  cmd.args(tool).arg(path);
  auto child = cmd.spawn();
  if (!child) return install_error("pkexec cannot be started", child.failure());
  auto status = child->wait();
  if (!status) return install_error("waiting for pkexec failed", status.failure());
  if (!status->success()) {
    if (auto code = status->code()) {
      return make_error("the package installer ended with status " + std::to_string(*code));
    }
    return make_error("the package installer was ended by signal " +
                      std::to_string(status->signal().value_or(0)));
  }
  return {};
}

std::string restart_program() {
  if (const char* image = std::getenv("APPIMAGE"); image && *image) return image;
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

}  // namespace zorva::shell
