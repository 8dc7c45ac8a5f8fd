#include "main/server_url.hpp"

#include <atomic>

namespace zorva {

namespace {
std::atomic<const platform::Url*> g_server_url{nullptr};
}

void set_server_url(const platform::Url& url) {
  auto* fresh = new platform::Url(url);
  const platform::Url* expected = nullptr;
  // The address lives as long as the process: readers may hold it anywhere.
  if (!g_server_url.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    delete fresh;
  }
}

const platform::Url* server_url() { return g_server_url.load(std::memory_order_acquire); }

}  // namespace zorva
