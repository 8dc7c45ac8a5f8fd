/*
 * Hands an address to GIO's default-handler launcher and turns a failed launch into an error that
 * carries GIO's message.
 */
#include "shell/opener.hpp"

#include <gio/gio.h>

namespace zorva::shell {

Result<void> open_with_default_handler(const std::string& address) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(address.c_str(), nullptr, &err)) {
    std::string text = err ? err->message : "no handler for this address";
    if (err) g_error_free(err);
    return make_error(text);
  }
  return {};
}

}  // namespace zorva::shell
