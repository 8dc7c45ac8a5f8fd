/*
 * Tests for SemVer, which parses version text into major, minor and patch numbers plus
 * dot-separated pre-release and build identifiers, and prints it back. The comparison operators
 * and `<=>` order by precedence and ignore build metadata. `identical` and `compare_with_build` do
 * take build metadata into account. Malformed input yields an error naming the part being parsed
 * and, where there is one, the offending character.
 */
#include "platform/semver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorva::platform {
namespace {

// Parses text that must be valid: a failure is recorded and a default-constructed SemVer comes
// back, so one bad literal does not stop the rest of the test.
SemVer v(const char* text) {
  auto parsed = SemVer::parse(text);
  EXPECT_TRUE(parsed.ok()) << text << ": " << (parsed.ok() ? "" : parsed.error());
  return parsed.ok() ? *parsed : SemVer{};
}

TEST(SemVer, ParsesEveryPart) {
  const SemVer full = v("10.20.30-rc.1.x-y+build.007.sha-5");
  EXPECT_EQ(full.major, 10u);
  EXPECT_EQ(full.minor, 20u);
  EXPECT_EQ(full.patch, 30u);
  EXPECT_EQ(full.pre, (std::vector<std::string>{"rc", "1", "x-y"}));
  EXPECT_EQ(full.build, (std::vector<std::string>{"build", "007", "sha-5"}));

  // 18446744073709551615 is 2^64 − 1, the largest value a 64-bit field holds; one more is refused
  // in RejectsMalformedVersions.
  const SemVer big = v("18446744073709551615.0.1");
  EXPECT_EQ(big.major, 18446744073709551615u);
  EXPECT_TRUE(v("1.1.5").pre.empty());
  EXPECT_TRUE(v("1.1.5").build.empty());
}

TEST(SemVer, WritesBackWhatItRead) {
  for (const char* text : {"0.0.0", "1.1.5", "1.1.5-beta", "1.0.0-alpha.1", "1.0.0+20130313144700",
                           "1.0.0-beta+exp.sha.5114f85", "2.3.4-0.a-b.99+001"}) {
    EXPECT_EQ(v(text).to_string(), text);
  }
  SemVer built;
  built.major = 3, built.minor = 0, built.patch = 7;
  built.pre = {"rc", "2"};
  built.build = {"linux"};
  EXPECT_EQ(built.to_string(), "3.0.7-rc.2+linux");
}

// Each version is lower than the next by precedence.
TEST(SemVer, PrecedenceChains) {
  // The chains show the rules. A pre-release ranks below its release. A shorter identifier list
  // ranks below a longer one it prefixes (alpha < alpha.1). Numeric identifiers compare by value
  // (2 < 10) and rank below alphanumeric ones (10.1 < 1a). Alphanumeric identifiers compare by
  // character code ("A" < "a"). Numeric identifiers too long for 64 bits still compare by value.
  const std::vector<std::vector<const char*>> chains = {
      {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
       "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0"},
      {"1.1.5-beta", "1.1.5", "1.1.6-beta", "1.1.6", "1.2.0", "2.0.0"},
      {"1.9.0", "1.10.0", "1.11.0"},
      {"0.0.9", "0.1.0", "1.0.0"},
      {"1.0.0-2", "1.0.0-10", "1.0.0-10.1", "1.0.0-1a", "1.0.0-A", "1.0.0-a"},
      {"1.0.0-99999999999999999999998", "1.0.0-99999999999999999999999",
       "1.0.0-100000000000000000000000"},
  };
  for (const auto& chain : chains) {
    // Written as i + 1 < size so that the unsigned index cannot wrap when a chain is short.
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
      const SemVer lo = v(chain[i]), hi = v(chain[i + 1]);
      EXPECT_TRUE(lo < hi) << chain[i] << " < " << chain[i + 1];
      EXPECT_TRUE(hi > lo) << chain[i + 1] << " > " << chain[i];
      EXPECT_FALSE(lo == hi) << chain[i] << " == " << chain[i + 1];
    }
  }
}

TEST(SemVer, UpdateDecisionsAgainstTheRunningVersion) {
  const SemVer running = v("1.1.5");
  struct Case {
    const char* offered;
    bool newer;
  } cases[] = {
      {"1.1.5", false},     {"1.1.4", false}, {"1.1.5-beta", false},
      {"1.1.6-beta", true}, {"1.2.0", true},  {"2.0.0", true},
      {"1.1.5+abc", false}, {"1.1.10", true}, {"0.99.99", false},
  };
  // An offer counts as an update only when strictly greater: 1.1.5-beta ranks below 1.1.5,
  // 1.1.5+abc equals it, and 1.1.10 beats 1.1.5 because 10 > 5 numerically.
  for (const auto& c : cases) EXPECT_EQ(v(c.offered) > running, c.newer) << c.offered;
}

TEST(SemVer, BuildMetadataIsNotPartOfPrecedence) {
  EXPECT_TRUE(v("1.1.5+abc") == v("1.1.5"));
  EXPECT_TRUE((v("1.1.5+abc") <=> v("1.1.5+xyz")) == 0);
  EXPECT_TRUE(v("1.0.0-rc.1+a") < v("1.0.0+a"));

  // `identical` also compares build identifiers, so versions that are equal by precedence can
  // still differ here.
  EXPECT_FALSE(v("1.1.5+abc").identical(v("1.1.5")));
  EXPECT_FALSE(v("1.1.5+abc").identical(v("1.1.5+abd")));
  EXPECT_TRUE(v("1.1.5+abc").identical(v("1.1.5+abc")));
  EXPECT_FALSE(v("1.1.5-a").identical(v("1.1.5-b")));
}

TEST(SemVer, TotalOrderWithBuildMetadata) {
  // Precedence decides first (the rc with +zzz leads), then build identifiers. No build metadata
  // sorts lowest. Numeric identifiers compare by value, with 01 placed after 1 of equal value. A
  // longer list follows its prefix, and numeric identifiers rank before alphanumeric ones.
  const std::vector<const char*> chain = {
      "1.1.5-rc.1+zzz", "1.1.5",   "1.1.5+1",   "1.1.5+01", "1.1.5+2", "1.1.5+10",
      "1.1.5+10.a",     "1.1.5+a", "1.1.5+a.1", "1.1.5+b",  "1.1.6+0",
  };
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    EXPECT_TRUE(v(chain[i]).compare_with_build(v(chain[i + 1])) < 0)
        << chain[i] << " < " << chain[i + 1];
    EXPECT_TRUE(v(chain[i + 1]).compare_with_build(v(chain[i])) > 0)
        << chain[i + 1] << " > " << chain[i];
  }
  EXPECT_TRUE(v("1.1.5+abc").compare_with_build(v("1.1.5+abc")) == 0);
}

TEST(SemVer, RejectsMalformedVersions) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "empty string, expected a semantic version"},
      {"1", "unexpected end of input while parsing minor version number"},
      {"1.2", "unexpected end of input while parsing patch version number"},
      {"1.2.", "unexpected end of input while parsing patch version number"},
      {"v1.2.3", "unexpected character 'v' while parsing major version number"},
      {" 1.2.3", "unexpected character ' ' while parsing major version number"},
      {"1.2.3 ", "unexpected character ' ' after patch version number"},
      {"01.2.3", "invalid leading zero in major version number"},
      {"1.02.3", "invalid leading zero in minor version number"},
      {"1.2.03", "invalid leading zero in patch version number"},
      {"1.2.3-01", "invalid leading zero in pre-release identifier"},
      {"1.2.3-rc.01", "invalid leading zero in pre-release identifier"},
      {"1.2.3-", "empty identifier in pre-release identifier"},
      {"1.2.3-rc..1", "empty identifier in pre-release identifier"},
      {"1.2.3-rc.", "empty identifier in pre-release identifier"},
      {"1.2.3+", "empty identifier in build metadata"},
      {"1.2.3+a..b", "empty identifier in build metadata"},
      {"1.2.3-rc_1", "unexpected character '_' in pre-release identifier"},
      {"1.2.3+a+b", "unexpected character '+' in build metadata"},
      {"1.2.3.4", "unexpected character '.' after patch version number"},
      {"1,2.3", "unexpected character ',' after major version number"},
      {"1.2-3", "unexpected character '-' after minor version number"},
      {"18446744073709551616.0.0", "major version number is too large"},
  };
  for (const auto& c : cases) {
    const auto parsed = SemVer::parse(c.text);
    // ASSERT stops the loop here, so `error()` is never read from a successful parse.
    ASSERT_FALSE(parsed.ok()) << '"' << c.text << '"';
    EXPECT_EQ(parsed.error(), c.error) << '"' << c.text << '"';
  }
}

TEST(SemVer, AcceptsWhatTheGrammarAllows) {
  // Leading zeros are fine in build metadata and inside alphanumeric
  // pre-release identifiers; a pre-release may be a lone zero.
  for (const char* text :
       {"1.2.3+001", "1.2.3-0", "1.2.3-0a", "1.2.3--", "1.2.3-x.7.z.92", "0.0.0-0+0"}) {
    // "1.2.3--" is accepted: a lone hyphen counts as an alphanumeric pre-release identifier.
    EXPECT_TRUE(SemVer::parse(text).ok()) << text;
  }
}

}  // namespace
}  // namespace zorva::platform
