// SemVer: a Semantic Versioning 2.0.0 version, as the updater compares the
// running version with the one a release offers.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace zorva::platform {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers, "rc.1" -> {"rc", "1"}
  std::vector<std::string> build;  // build metadata identifiers

  // Strict: exactly major.minor.patch[-pre][+build], no leading "v", no
  // white space, no leading zeros in numbers, no empty identifiers.
  static Result<SemVer> parse(std::string_view text);

  // major.minor.patch, then "-" and the pre-release, then "+" and the build.
  std::string to_string() const;

  // Precedence: build metadata does not take part, so 1.1.5+abc == 1.1.5 and
  // neither is less than the other. `==` agrees with this ordering; use
  // identical() to tell such versions apart.
  std::strong_ordering operator<=>(const SemVer& other) const;
  bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }

  // Equal in every field, build metadata included.
  bool identical(const SemVer& other) const;

  // A total order for when two builds of one version must be told apart:
  // precedence first, then build metadata (none before some; identifier by
  // identifier, numbers by value and below words, words in ASCII order, a
  // shorter list first when it is a prefix of the other).
  std::strong_ordering compare_with_build(const SemVer& other) const;
};

}  // namespace zorva::platform
