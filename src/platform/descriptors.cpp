/*
 * Raises the open-descriptor soft limit to the hard limit and remembers the original soft limit in
 * an atomic, which a forked child reads to put that limit back; zero there means nothing was
 * raised. The other functions compare the descriptors now open against the current soft limit.
 */
#include "platform/descriptors.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <atomic>

namespace zorva::platform {

namespace {
// Zero until raise_descriptor_limit ran: then children keep what they inherit.
std::atomic<rlim_t> g_inherited_soft{0};
}  // namespace

void raise_descriptor_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // Already at the hard limit: nothing is raised or recorded, so children keep what they inherit.
  if (limit.rlim_cur >= limit.rlim_max) return;
  const rlim_t given = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  // Recorded only when the raise succeeded.
  if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) g_inherited_soft.store(given);
}

std::size_t descriptor_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  // An unlimited soft limit counts as 2^20.
  if (limit.rlim_cur == RLIM_INFINITY) return static_cast<std::size_t>(1) << 20;
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t descriptors_in_use() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 0;
  std::size_t n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  // For example, descriptors 0, 1, 2 and the listing's own give 4 entries, so 3 are reported.
  return n > 0 ? n - 1 : 0;  // the directory's own descriptor
}

bool descriptors_to_spare(std::size_t wanted) {
  const std::size_t limit = descriptor_limit();
  return descriptors_in_use() + wanted + kDescriptorReserve <= limit;
}

void restore_inherited_descriptor_limit() {
  const rlim_t given = g_inherited_soft.load(std::memory_order_relaxed);
  if (given == 0) return;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = given;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace zorva::platform
