// What an update host answers: release manifests and minisign signatures. Reading
// them never crashes; a release is offered only above the running version; and no
// signature made up from the input verifies for a key that never signed anything.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "shell/minisign.hpp"
#include "shell/updater.hpp"

using namespace zorva;

namespace {

// A key pair's public half whose secret half nobody has (32 bytes of a fixed
// pattern that is not a key anybody generated).
const char* kKey = "RWQBAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fICEiIyQlJico";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  static const platform::SemVer current = platform::SemVer::parse("1.1.5").value();
  static const shell::UpdateTarget target{"linux", "x86_64", "appimage", {}};
  auto offered = shell::parse_update_manifest(input, current, target);
  if (offered && *offered) {
    auto v = platform::SemVer::parse((*offered)->version);
    FUZZ_CHECK(v && *v > current, "a release at or below the running version was offered");
    FUZZ_CHECK((*offered)->current_version == "1.1.5", "the running version was misreported");
  }

  // The input as a signature over itself and over nothing.
  auto sig = shell::parse_minisign_signature(input);
  auto key = shell::parse_minisign_public_key(kKey);
  FUZZ_CHECK(key.ok(), "the fixed key does not read");
  if (sig) {
    FUZZ_CHECK(!shell::verify_minisign(std::span(data, size), *sig, *key),
               "a made-up signature verified");
  }
  (void)shell::parse_minisign_public_key(input);
  return 0;
}
