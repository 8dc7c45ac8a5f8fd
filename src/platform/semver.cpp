/*
 * Turns strict semantic-version text into a SemVer, prints it back, and orders two versions. parse
 * moves a string_view cursor through take_number for each of the three numbers and checks the dot
 * after the first two. It then passes the text between '-' and '+' and the text after '+' to
 * take_identifiers, and returns the first error it meets. operator<=> ranks versions by their
 * numbers and then their pre-release identifiers through compare_identifier; compare_with_build
 * breaks ties with build identifiers through compare_build_identifier.
 */
#include "platform/semver.hpp"

#include <algorithm>
#include <limits>

namespace zorva::platform {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), is_digit);
}

// Reads one of the three version numbers at the front of `rest`.
Result<std::uint64_t> take_number(std::string_view& rest, const char* what) {
  std::size_t n = 0;
  while (n < rest.size() && is_digit(rest[n])) ++n;
  if (n == 0) {
    if (rest.empty())
      return make_error(std::string("unexpected end of input while parsing ") + what);
    return make_error("unexpected character '" + std::string(1, rest[0]) + "' while parsing " +
                      what);
  }
  if (n > 1 && rest[0] == '0') return make_error(std::string("invalid leading zero in ") + what);
  std::uint64_t value = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (std::size_t i = 0; i < n; ++i) {
    const auto digit = static_cast<std::uint64_t>(rest[i] - '0');
    // This test makes sure value * 10 + digit cannot pass the uint64 maximum, so the sum below
    // never wraps. A 20-digit number above 18446744073709551615 fails here at its last digit.
    if (value > (kMax - digit) / 10) return make_error(std::string(what) + " is too large");
    value = value * 10 + digit;
  }
  rest.remove_prefix(n);
  return value;
}

// Splits a dot-separated pre-release or build part into its identifiers.
Result<std::vector<std::string>> take_identifiers(std::string_view part, const char* what,
                                                  bool numeric_without_zero) {
  std::vector<std::string> ids;
  for (;;) {
    const auto dot = part.find('.');
    // When there is no dot, substr with npos takes the whole remainder, which is the last
    // identifier.
    const auto id = part.substr(0, dot);
    if (id.empty()) return make_error(std::string("empty identifier in ") + what);
    for (char c : id) {
      if (!is_identifier_char(c))
        return make_error("unexpected character '" + std::string(1, c) + "' in " + what);
    }
    if (numeric_without_zero && id.size() > 1 && id[0] == '0' && all_digits(id))
      return make_error(std::string("invalid leading zero in ") + what);
    ids.emplace_back(id);
    if (dot == std::string_view::npos) return ids;
    part.remove_prefix(dot + 1);
  }
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) {
    // No leading zeros, so the longer number is the larger one; this also
    // handles numbers beyond 64 bits.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  // An all-digit identifier ranks below one that has letters or '-', whatever the characters are.
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;  // ASCII order
}

// Build identifiers may have leading zeros: equal values order by length.
std::strong_ordering compare_build_identifier(std::string_view a, std::string_view b) {
  const bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) {
    const auto trim = [](std::string_view s) {
      // min() turns npos (all zeros) into size(), so "000" trims to an empty view. Two zero runs
      // then differ only by length below.
      return s.substr(std::min(s.find_first_not_of('0'), s.size()));
    };
    const auto ta = trim(a), tb = trim(b);
    if (ta.size() != tb.size()) return ta.size() <=> tb.size();
    if (const int c = ta.compare(tb); c != 0) return c <=> 0;
    // Same value after trimming: the longer spelling ranks higher, so "7" < "07" < "007", and the
    // order stays total.
    return a.size() <=> b.size();
  }
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

void append_joined(std::string& out, const std::vector<std::string>& ids) {
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i != 0) out += '.';
    out += ids[i];
  }
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
  if (text.empty()) return make_error("empty string, expected a semantic version");
  SemVer v;
  std::string_view rest = text;

  auto major = take_number(rest, "major version number");
  if (!major) return major.failure();
  // An error here names what was expected next, so "1" reports a missing minor number.
  if (rest.empty() || rest[0] != '.') {
    if (rest.empty())
      return make_error("unexpected end of input while parsing minor version number");
    return make_error("unexpected character '" + std::string(1, rest[0]) +
                      "' after major version number");
  }
  rest.remove_prefix(1);
  auto minor = take_number(rest, "minor version number");
  if (!minor) return minor.failure();
  if (rest.empty() || rest[0] != '.') {
    if (rest.empty())
      return make_error("unexpected end of input while parsing patch version number");
    return make_error("unexpected character '" + std::string(1, rest[0]) +
                      "' after minor version number");
  }
  rest.remove_prefix(1);
  auto patch = take_number(rest, "patch version number");
  if (!patch) return patch.failure();
  v.major = *major, v.minor = *minor, v.patch = *patch;

  if (!rest.empty() && rest[0] != '-' && rest[0] != '+')
    return make_error("unexpected character '" + std::string(1, rest[0]) +
                      "' after patch version number");

  const auto plus = rest.find('+');
  if (!rest.empty() && rest[0] == '-') {
    // For "-rc.1+b" the '+' is at 5, so the length plus - 1 = 4 starting at 1 gives "rc.1". If
    // `rest` starts with '+', no pre-release is parsed and the whole remainder becomes build
    // metadata.
    auto pre = take_identifiers(rest.substr(1, plus == std::string_view::npos ? plus : plus - 1),
                                "pre-release identifier", true);
    if (!pre) return pre.failure();
    v.pre = std::move(*pre);
  }
  if (plus != std::string_view::npos) {
    auto build = take_identifiers(rest.substr(plus + 1), "build metadata", false);
    if (!build) return build.failure();
    v.build = std::move(*build);
  }
  return v;
}

// Identifiers are stored exactly as parsed, so parsing this output gives back an identical()
// version.
std::string SemVer::to_string() const {
  std::string out =
      std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
  if (!pre.empty()) {
    out += '-';
    append_joined(out, pre);
  }
  if (!build.empty()) {
    out += '+';
    append_joined(out, build);
  }
  return out;
}

std::strong_ordering SemVer::operator<=>(const SemVer& other) const {
  if (auto c = major <=> other.major; c != 0) return c;
  if (auto c = minor <=> other.minor; c != 0) return c;
  if (auto c = patch <=> other.patch; c != 0) return c;
  // A release ranks above any of its pre-releases.
  if (pre.empty() || other.pre.empty()) return pre.empty() <=> other.pre.empty();
  const auto n = std::min(pre.size(), other.pre.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifier(pre[i], other.pre[i]); c != 0) return c;
  }
  // When every shared identifier is equal, the longer list is greater: "rc" < "rc.1".
  return pre.size() <=> other.pre.size();
}

std::strong_ordering SemVer::compare_with_build(const SemVer& other) const {
  // Build metadata only breaks ties that precedence leaves; no build list ranks below any build
  // list.
  if (auto c = *this <=> other; c != 0) return c;
  const auto n = std::min(build.size(), other.build.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_build_identifier(build[i], other.build[i]); c != 0) return c;
  }
  return build.size() <=> other.build.size();
}

bool SemVer::identical(const SemVer& other) const {
  return major == other.major && minor == other.minor && patch == other.patch && pre == other.pre &&
         build == other.build;
}

}  // namespace zorva::platform
