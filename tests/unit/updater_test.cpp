// The updater against a local update host, with key pairs that minisign makes
// for the test: manifest requests and answers, the version rule, the download,
// signature verification and installation of exactly the verified bytes.
#include "shell/updater.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "shell/http_fetch.hpp"
#include "shell/minisign.hpp"
#include "shell/update_install.hpp"
#include "test_support.hpp"
#include "update_host.hpp"

namespace zorva {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using shell::Updater;
using shell::UpdateTarget;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Every literal passed here must parse: the result is unwrapped with value() without a check, and
// each call in this file uses a well-formed version.
platform::SemVer version(const char* text) {
  return platform::SemVer::parse(text).value();
}

// The fourth field is the image path. Tests that only check or download pass a path under the
// temporary folder that is never created, since nothing gets installed there.
UpdateTarget appimage_target(const fs::path& image) {
  return UpdateTarget{"linux", "x86_64", "appimage", image.string()};
}

// Copies the characters into the byte vector form that install() takes.
std::vector<std::uint8_t> bytes_of(const std::string& s) {
  return {s.begin(), s.end()};
}

// Views the downloaded bytes as text so they can be compared with the string that was served.
std::string text_of(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// True for any C0 control byte below 0x20 (newline, carriage return, tab, escape) or DEL 0x7f. The
// cast to unsigned char keeps UTF-8 bytes above 0x7f, such as those of "…", from counting as
// control bytes.
bool has_control(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// Leftovers of an interrupted replacement would sit beside the image.
std::vector<std::string> folder_names(const fs::path& folder) {
  // Only file names are kept, so an expected list such as {"ZORVA.AppImage"} compares equal
  // whatever the temporary folder's full path is.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  // directory_iterator gives no fixed order, so the names are sorted before they are compared with
  // a sorted expected list.
  std::sort(names.begin(), names.end());
  return names;
}

// ---------------------------------------------------------------- manifest

TEST(UpdateManifest, OffersOnlyGreaterVersions) {
  // The current version is 1.1.5. "1.1.5-beta" ranks below 1.1.5 because it is a prerelease of it,
  // while "1.1.6-beta" ranks above. "+build.7" takes no part in precedence, so it equals 1.1.5 and
  // offers nothing. A leading "v" is accepted.
  struct Case {
    const char* offered;
    bool update;
  } cases[] = {{"1.1.5", false},      {"1.1.4", false},     {"1.2.0", true},
               {"1.1.5-beta", false}, {"1.1.6-beta", true}, {"1.1.5+build.7", false},
               {"0.9.9", false},      {"2.0.0", true},      {"v1.1.6", true}};
  // Parsing a manifest needs no image path, so the fourth field stays empty.
  UpdateTarget target{"linux", "x86_64", "appimage", {}};
  for (const auto& c : cases) {
    // The flat form: version, url and signature at the top level, with no "platforms" object.
    json m = {{"version", c.offered}, {"url", "https://h/p"}, {"signature", "s"}};
    auto r = shell::parse_update_manifest(m.dump(), version("1.1.5"), target);
    // The outer result says whether the manifest was usable. The inner optional says whether it
    // offers an update, so "no update" is a success holding an empty optional.
    ASSERT_TRUE(r) << c.offered << ": " << r.error();
    EXPECT_EQ(r->has_value(), c.update) << c.offered;
  }
}

// For an aarch64 AppImage the bundle-specific key "linux-aarch64-appimage" wins over
// "linux-aarch64". The x86_64 entry is present only to show that another architecture's key is not
// picked.
TEST(UpdateManifest, PlatformKeysAreTriedInOrder) {
  UpdateTarget target{"linux", "aarch64", "appimage", {}};
  json both = {{"version", "1.2.0"},
               {"notes", "n"},
               {"pub_date", "2026-01-01T00:00:00Z"},
               {"platforms",
                {{"linux-aarch64", {{"url", "https://h/plain"}, {"signature", "s1"}}},
                 {"linux-aarch64-appimage", {{"url", "https://h/image"}, {"signature", "s2"}}},
                 {"linux-x86_64-appimage", {{"url", "https://h/other"}, {"signature", "s3"}}}}}};
  auto r = shell::parse_update_manifest(both.dump(), version("1.1.5"), target);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->has_value());
  // Each field of the chosen platform entry is checked: url, signature and key go into the
  // description together with the manifest's version and notes and the current version.
  EXPECT_EQ((*r)->download_url, "https://h/image");
  EXPECT_EQ((*r)->signature, "s2");
  EXPECT_EQ((*r)->target, "linux-aarch64-appimage");
  EXPECT_EQ((*r)->version, "1.2.0");
  EXPECT_EQ((*r)->current_version, "1.1.5");
  EXPECT_EQ((*r)->notes, "n");

  // With the bundle-specific entry removed, the lookup falls back to the plain os-arch key.
  both["platforms"].erase("linux-aarch64-appimage");
  r = shell::parse_update_manifest(both.dump(), version("1.1.5"), target);
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ((*r)->download_url, "https://h/plain");
  EXPECT_EQ((*r)->target, "linux-aarch64");

  // Only the x86_64 entry is left, so nothing fits. The error names the most specific key that was
  // looked for.
  both["platforms"].erase("linux-aarch64");
  r = shell::parse_update_manifest(both.dump(), version("1.1.5"), target);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("linux-aarch64-appimage"), std::string::npos) << r.error();
}

TEST(UpdateManifest, MissingFieldsAndBrokenAnswers) {
  // A deb target makes the platform keys "linux-x86_64-deb" and then "linux-x86_64". The cases use
  // both of them and the flat form, and a missing field gets the same wording in either form.
  UpdateTarget target{"linux", "x86_64", "deb", {}};
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {json{{"version", "1.2.0"}, {"signature", "s"}}.dump(),
       "the `url` field was not set on the updater response"},
      {json{{"version", "1.2.0"}, {"url", "https://h/p"}}.dump(),
       "the `signature` field was not set on the updater response"},
      {json{{"version", "1.2.0"}, {"platforms", {{"linux-x86_64-deb", {{"signature", "s"}}}}}}
           .dump(),
       "the `url` field was not set on the updater response"},
      {json{{"version", "1.2.0"}, {"platforms", {{"linux-x86_64", {{"url", "https://h/p"}}}}}}
           .dump(),
       "the `signature` field was not set on the updater response"},
      {"{not json", "the release JSON cannot be read"},
      {"[1,2]", "the release JSON is not an object"},
      {json{{"url", "u"}, {"signature", "s"}}.dump(),
       "the `version` field was not set on the updater response"},
  };
  // Each body lacks one thing or is not a JSON object. The exact error text is compared, because
  // these are the messages the user sees.
  for (const auto& c : cases) {
    auto r = shell::parse_update_manifest(c.body, version("1.1.5"), target);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
  // "1.2" has only two components, so it fails the semantic version parse rather than the field
  // checks.
  auto bad_version = shell::parse_update_manifest(R"({"version":"1.2","url":"u","signature":"s"})",
                                                  version("1.1.5"), target);
  ASSERT_FALSE(bad_version);
  EXPECT_NE(bad_version.error().find("not a semantic version"), std::string::npos);
}

TEST(UpdateManifest, EndpointPlaceholdersPlainAndPercentEncoded) {
  UpdateTarget target{"linux", "aarch64", "rpm", {}};
  // All four placeholders are replaced, and a prerelease current version such as 1.1.5-rc.1 goes
  // into the path unchanged.
  EXPECT_EQ(
      shell::fill_endpoint("https://h/{{target}}/{{arch}}/{{current_version}}?b={{bundle_type}}",
                           version("1.1.5-rc.1"), target),
      "https://h/linux/aarch64/1.1.5-rc.1?b=rpm");
  // Braces that arrive percent-encoded are also recognised, in upper case (%7B) and lower case
  // (%7b) alike, with the same result as the plain form.
  EXPECT_EQ(shell::fill_endpoint("https://h/%7B%7Btarget%7D%7D-%7b%7barch%7d%7d/"
                                 "%7B%7Bcurrent_version%7D%7D/%7B%7Bbundle_type%7D%7D",
                                 version("1.1.5"), target),
            "https://h/linux-aarch64/1.1.5/rpm");
  // An address without placeholders comes back unchanged.
  EXPECT_EQ(shell::fill_endpoint("https://h/app/latest.json", version("1.1.5"), target),
            "https://h/app/latest.json");
}

// ---------------------------------------------------------------- building

TEST(UpdaterBuild, RefusesUnusableSettings) {
  // The key pair is made with minisign in the temporary folder.
  TempDir dir;
  testing::SigningKey key(dir.path, "k");
  UpdateTarget t{"linux", "x86_64", "deb", {}};
  // In order: no settings at all, an empty endpoint list, an endpoint that is neither http nor
  // https, no pubkey, and a pubkey text that does not parse as a minisign key. build must refuse
  // each one.
  json cases[] = {
      json(),
      json{{"endpoints", json::array()}, {"pubkey", key.config_text()}},
      json{{"endpoints", {"ftp://h/x"}}, {"pubkey", key.config_text()}},
      json{{"endpoints", {"https://h/x"}}},
      json{{"endpoints", {"https://h/x"}}, {"pubkey", "bm90IGEga2V5"}},
  };
  for (const auto& s : cases) EXPECT_FALSE(Updater::build(s, version("1.1.5"), t)) << s.dump();
  // The smallest settings that build: one https endpoint and the configured key text.
  EXPECT_TRUE(Updater::build(json{{"endpoints", {"https://h/x"}}, {"pubkey", key.config_text()}},
                             version("1.1.5"), t));
}

TEST(UpdaterBuild, TheShippedKeyReads) {
  // The key file is found relative to the fixtures folder, two levels up under config/.
  std::string shipped =
      read_file(fs::path(ZORVA_TEST_FIXTURES) / ".." / ".." / "config" / "updater.pub");
  // The settings carry the Base64 of the whole key file, so the shipped file is encoded the same
  // way before it is parsed.
  auto key = shell::parse_minisign_public_key(testing::base64(shipped));
  ASSERT_TRUE(key) << key.error();
  // The Base64 form must have exactly this length, so a key file with extra or missing text fails
  // here even if it still parses.
  EXPECT_EQ(testing::base64(shipped).size(), 152u);
}

// ---------------------------------------------------------------- against the host

struct HostFixture : ::testing::Test {
  // Members are built in declaration order, so the folder exists before the host and the key use
  // its path.
  TempDir dir;
  testing::UpdateHost host{dir.path};
  testing::SigningKey key{dir.path, "release"};

  // Every updater made here believes it runs version 1.1.5. The limits default to those of
  // UpdateLimits unless a test lowers them.
  Updater make(std::vector<std::string> endpoints, UpdateTarget target,
               shell::UpdateLimits limits = {}) {
    auto u = Updater::build(json{{"endpoints", endpoints}, {"pubkey", key.config_text()}},
                            version("1.1.5"), std::move(target), limits);
    // A build failure is thrown, so gtest fails the test at once with the build error instead of
    // going on with no updater.
    if (!u) throw std::runtime_error(u.error());
    return std::move(u).value();
  }
};

// A 204 answer is a success with no update, not an error.
TEST_F(HostFixture, NoContentMeansNoRelease) {
  host.set_routes({{"/app/latest.json", {{"status", 204}}}});
  auto u = make({host.url("/app/latest.json")}, {"linux", "x86_64", "deb", {}});
  auto r = u.check();
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->has_value());
  auto reqs = host.requests();
  // Exactly one request is sent, and a check asks for JSON by default.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["accept"], "application/json");
}

// The first endpoint has no route, so the host answers 404. The second is reached only because the
// first failed, and its placeholders fill to /good/linux/x86_64/1.1.5/deb.
TEST_F(HostFixture, FailedEndpointGivesWayToTheNext) {
  host.set_routes(
      {{"/good/linux/x86_64/1.1.5/deb",
        {{"body",
          json{{"version", "1.2.0"},
               {"platforms", {{"linux-x86_64", {{"url", "https://h/p.deb"}, {"signature", "s"}}}}}}
              .dump()}}}});
  auto u = make({host.url("/missing.json"),
                 host.url("/good/{{target}}/{{arch}}/{{current_version}}/{{bundle_type}}")},
                {"linux", "x86_64", "deb", {}});
  auto r = u.check();
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->download_url, "https://h/p.deb");
  auto reqs = host.requests();
  // Two requests: the search stops at the first endpoint that answers usably.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["path"], "/missing.json");
  EXPECT_EQ(reqs[1]["path"], "/good/linux/x86_64/1.1.5/deb");
}

// A 404 and a 500 both fail, and the user sees one general message rather than either status.
TEST_F(HostFixture, NoUsableAnswerAnywhere) {
  host.set_routes({{"/500", {{"status", 500}, {"body", "oops"}}}});
  auto u = make({host.url("/404"), host.url("/500")}, {"linux", "x86_64", "deb", {}});
  auto r = u.check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Could not fetch a valid release JSON from the remote");
}

TEST_F(HostFixture, UnreachableHostNamesTheCause) {
  // A port that was free a moment ago: nothing listens there.
  int port;
  {
    // A host started only to learn a free port. It is destroyed at the end of this block, so
    // nothing listens there afterwards.
    testing::UpdateHost gone(dir.path / ".." / dir.path.filename());
    port = std::stoi(gone.url("").substr(17));
  }
  auto u = make({"http://127.0.0.1:" + std::to_string(port) + "/app/latest.json"},
                {"linux", "x86_64", "deb", {}});
  auto r = u.check();
  ASSERT_FALSE(r);
  // The error says that the request failed and names the address it tried.
  EXPECT_NE(r.error().find("failed"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("127.0.0.1"), std::string::npos) << r.error();
}

TEST_F(HostFixture, OversizedManifestIsRefused) {
  // 5000 spaces plus "{}" make 5002 bytes. That is valid JSON, but it is over the 4096-byte limit,
  // so the size refusal comes first.
  host.set_routes({{"/big.json", {{"body", std::string(5000, ' ') + "{}"}}}});
  shell::UpdateLimits limits;
  limits.max_manifest_bytes = 4096;
  auto u = make({host.url("/big.json")}, {"linux", "x86_64", "deb", {}}, limits);
  auto r = u.check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the release JSON is larger than the limit of 4096 bytes");
}

TEST_F(HostFixture, HeadersGoWithBothRequestsAndMayReplaceAccept) {
  // download() only fetches. Installing is separate, so an image path that does not exist is no
  // obstacle here.
  fs::path pkg = dir.write("p.bin", "package");
  host.set_routes(
      {{"/m",
        {{"body", json{{"version", "1.2.0"}, {"url", host.url("/p")}, {"signature", key.sign(pkg)}}
                      .dump()}}},
       {"/p", {{"file", pkg.string()}}}});
  auto u = make({host.url("/m")}, appimage_target(dir.path / "none"));
  auto r = u.check();
  ASSERT_TRUE(r && r->has_value());
  // The download hands back the fetched bytes as an object whose sealed() reports true.
  auto got = u.download(**r);
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->sealed());
  EXPECT_EQ(text_of(got->bytes()), "package");
  // A header set on the updater replaces the default Accept for every later request.
  u.headers["accept"] = "text/plain";
  ASSERT_TRUE(u.check());
  auto reqs = host.requests();
  // Three requests in order: the first check, the package download, then the second check with the
  // replaced Accept.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0]["accept"], "application/json");
  // The package download asks for octet-stream by default, unlike the JSON of the manifest check.
  EXPECT_EQ(reqs[1]["accept"], "application/octet-stream");
  EXPECT_EQ(reqs[2]["accept"], "text/plain");
}

TEST_F(HostFixture, DownloadStatusAndSizeErrors) {
  // 3000 bytes against a limit of 2048, and a 410 with a body. Paths without a route answer 404.
  host.set_routes({{"/big", {{"body", std::string(3000, 'x')}}},
                   {"/gone", {{"status", 410}, {"body", "gone"}}}});
  shell::UpdateLimits limits;
  limits.max_package_bytes = 2048;
  // The endpoint /m is never requested here, because download() takes the description directly.
  auto u = make({host.url("/m")}, appimage_target(dir.path / "none"), limits);
  shell::UpdateDescription d;
  struct Case {
    std::string path, error;
  } cases[] = {
      {"/nothing-here", "Download request failed with status: 404 Not Found"},
      {"/gone", "Download request failed with status: 410 Gone"},
      {"/big", "the update package is larger than the limit of 2048 bytes"},
  };
  // The status errors quote the code and its reason phrase; the size error quotes the limit.
  for (const auto& c : cases) {
    d.download_url = host.url(c.path);
    auto r = u.download(d);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(HostFixture, PackageAddressesStayOnHttp) {
  fs::path secret = dir.write("secret.txt", "not for the updater");
  auto u = make({host.url("/m")}, appimage_target(dir.path / "none"));
  shell::UpdateDescription d;
  d.download_url = "file://" + secret.string();
  auto r = u.download(d);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("failed"), std::string::npos) << r.error();
  // Nor may the host redirect there.
  host.set_routes({{"/moved", {{"status", 302}, {"headers", {{"Location", d.download_url}}}}}});
  d.download_url = host.url("/moved");
  r = u.download(d);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("failed"), std::string::npos) << r.error();
}

TEST_F(HostFixture, DeeplyNestedManifestIsAnErrorNotACrash) {
  // 400000 nested arrays. The check must end in the same error as a plain top-level array, not in
  // a failed process.
  std::string deep = std::string(400000, '[') + std::string(400000, ']');
  host.set_routes({{"/deep.json", {{"body", deep}}}});
  auto u = make({host.url("/deep.json")}, {"linux", "x86_64", "deb", {}});
  auto r = u.check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the release JSON is not an object");
}

// ---------------------------------------------------------------- verify and install

struct InstallFixture : HostFixture {
  // The image sits in its own folder, so folder_names can show that nothing was left beside it.
  fs::path image_dir = dir.path / "Applications";
  fs::path image = image_dir / "ZORVA.AppImage";
  std::string old_image = "#!/bin/sh\necho old image\n";
  // The new image is longer than the old one, so a partial or in-place overwrite would show in the
  // compared text.
  std::string package = "#!/bin/sh\necho new image, a little longer than the old one\n";
  fs::path package_file = dir.path / "ZORVA-1.2.0.AppImage";

  void SetUp() override {
    fs::create_directories(image_dir);
    write_file(image, old_image);
    // The mode 0750 is checked after each replacement, to show the new image keeps it.
    fs::permissions(image, fs::perms(0750));
    // The package is also written to a file so that minisign can sign it.
    write_file(package_file, package);
  }

  // Serves `bytes` with `signature` and runs the whole installation.
  Result<void> install(const std::string& bytes, const std::string& signature) {
    fs::path served = dir.path / "served.bin";
    // Writing the bytes to one file and serving it lets each case serve different bytes under the
    // same /pkg route.
    write_file(served, bytes);
    host.set_routes({{"/pkg", {{"file", served.string()}}}});
    auto u = make({host.url("/m")}, appimage_target(image));
    shell::UpdateDescription d;
    d.version = "1.2.0";
    d.download_url = host.url("/pkg");
    d.signature = signature;
    return u.download_and_install(d);
  }
};

TEST_F(InstallFixture, VerifiedImageReplacesTheOldOneInPlace) {
  // Both minisign signature kinds are accepted: the legacy one over the raw bytes and the
  // prehashed one. The old image is written back before each round.
  for (bool legacy : {false, true}) {
    write_file(image, old_image);
    std::string sig = testing::base64(key.sign(package_file, legacy));
    auto r = install(package, sig);
    ASSERT_TRUE(r) << (legacy ? "legacy: " : "prehashed: ") << r.error();
    EXPECT_EQ(read_file(image), package);
    EXPECT_EQ(fs::status(image).permissions(), fs::perms(0750));
    // Only the image remains, so no temporary file of the replacement was left behind.
    EXPECT_EQ(folder_names(image_dir), std::vector<std::string>{"ZORVA.AppImage"});
  }
}

TEST_F(InstallFixture, SignatureAsPlainFileTextAlsoVerifies) {
  // The signature text is passed as minisign wrote it, without the Base64 wrapping used elsewhere.
  auto r = install(package, key.sign(package_file));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(image), package);
}

TEST_F(InstallFixture, ImageNamedThroughALinkIsReplacedWhereItLives) {
  // The target is a symbolic link to the image.
  fs::path link = dir.path / "link.AppImage";
  fs::create_symlink(image, link);
  auto u = make({host.url("/m")}, appimage_target(link));
  // install() is given bytes directly, skipping download and verification, to test only the
  // replacement.
  ASSERT_TRUE(u.install(bytes_of(package)));
  // The link stays a link, and the file it points to receives the new bytes.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(image), package);
}

TEST_F(InstallFixture, TamperedPackagesInstallNothing) {
  testing::SigningKey other(dir.path, "other");
  std::string good_sig = key.sign(package_file);
  std::string flipped = package;
  // Flips the lowest bit of byte 10, so the package differs from the signed one by one bit.
  flipped[10] ^= 0x01;
  fs::path other_bytes = dir.write("other.bin", "some other bytes entirely");
  std::string sig_of_other_bytes = key.sign(other_bytes);
  // The trusted comment is the third line; its global signature no longer fits.
  std::string changed_comment = good_sig;
  // "\ntrusted comment: " is 18 characters, so the "x" goes right after the label. The comment
  // changes while its global signature stays the same.
  auto at = changed_comment.find("\ntrusted comment: ") + 18;
  changed_comment.insert(at, "x");
  // A signature line whose Base64 holds one byte too few.
  std::string malformed = good_sig;
  auto line2 = malformed.find('\n') + 1;
  // Removes the first four characters of the signature line, which shortens what it decodes to.
  malformed.erase(line2, 4);
  std::string empty_sig = key.sign(dir.write("empty.bin", ""));

  struct Case {
    const char* name;
    std::string bytes, signature, error;
  } cases[] = {
      {"flipped byte", flipped, good_sig, "the signature does not match the package"},
      {"another key", package, other.sign(package_file),
       "the signature was made with another key than the configured one"},
      {"other bytes", package, sig_of_other_bytes, "the signature does not match the package"},
      {"malformed", package, malformed, "the signature is not a minisign signature"},
      {"not base64", package, "!!!", "the signature is not a minisign signature"},
      {"changed trusted comment", package, changed_comment,
       "the signature's trusted comment does not match its global signature"},
      {"empty package", "", empty_sig, "the update package is empty"},
  };
  // Every case must fail with its own message, leave the old image's text as it was and leave no
  // file beside it.
  for (const auto& c : cases) {
    // Each signature is Base64-wrapped as the settings would carry it. "!!!" wraps to valid Base64
    // whose content is not a minisign signature.
    auto r = install(c.bytes, testing::base64(c.signature));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(read_file(image), old_image) << c.name;
    EXPECT_EQ(folder_names(image_dir), std::vector<std::string>{"ZORVA.AppImage"}) << c.name;
  }
}

TEST_F(InstallFixture, ReplacementThatCannotHappenLeavesTheImageAlone) {
  // The target is a folder: nothing may be written over it, nothing left beside it.
  fs::path folder_target = image_dir / "folder.AppImage";
  fs::create_directories(folder_target);
  auto u = make({host.url("/m")}, appimage_target(folder_target));
  auto r = u.install(bytes_of(package));
  ASSERT_FALSE(r);
  // The error names why the target is refused.
  EXPECT_NE(r.error().find("not a regular file"), std::string::npos) << r.error();
  // The folder is untouched, and no temporary file was created beside it.
  EXPECT_EQ(folder_names(image_dir),
            (std::vector<std::string>{"ZORVA.AppImage", "folder.AppImage"}));
  // A target path that does not exist also fails.
  auto missing = make({host.url("/m")}, appimage_target(image_dir / "gone.AppImage"));
  EXPECT_FALSE(missing.install(bytes_of(package)));
  // An empty image path fails, with an error that names APPIMAGE.
  auto unset = make({host.url("/m")}, UpdateTarget{"linux", "x86_64", "appimage", {}});
  auto r2 = unset.install(bytes_of(package));
  ASSERT_FALSE(r2);
  EXPECT_NE(r2.error().find("APPIMAGE"), std::string::npos);
}

// A deb or rpm target whose pkexec path is set by the test.
UpdateTarget system_target(const char* kind, const fs::path& pkexec) {
  UpdateTarget t{"linux", "x86_64", kind, {}};
  t.pkexec = pkexec.string();
  return t;
}

// pkexec cannot raise rights in a test; a recording stand-in takes its place
// (named by its absolute path, as the system's own is) and keeps what it was given.
TEST_F(InstallFixture, SystemPackagesGoThroughPkexec) {
  fs::path record = dir.path / "pkexec-args";
  fs::path copy = dir.path / "pkexec-package";
  // The script writes each argument on its own line to the record file, copies its third argument
  // (the package path) and exits with PKEXEC_STATUS, or 0 when that is unset. The final true is
  // passed to write for this executable script.
  fs::path pkexec =
      dir.write("bin/pkexec",
                "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + record.string() + "\ncat \"$3\" > " +
                    copy.string() + "\nexit ${PKEXEC_STATUS:-0}\n",
                true);
  // deb is installed with "dpkg -i" and rpm with "rpm -U". These are the first two arguments
  // passed to pkexec.
  for (auto [kind, tool] : {std::pair{"deb", "dpkg\n-i\n"}, std::pair{"rpm", "rpm\n-U\n"}}) {
    auto u = make({host.url("/m")}, system_target(kind, pkexec));
    auto r = u.install(bytes_of(package));
    ASSERT_TRUE(r) << kind << ": " << r.error();
    std::string args = read_file(record);
    EXPECT_TRUE(args.starts_with(tool)) << args;
    // The package path passed is under /proc/<this pid>/fd/, so the installer reads it through a
    // descriptor this process holds open.
    EXPECT_NE(args.find("/proc/" + std::to_string(::getpid()) + "/fd/"), std::string::npos);
    // The installer read exactly the bytes given to install().
    EXPECT_EQ(read_file(copy), package) << kind;
  }
  // The variable is set only for the rest of this scope, and the script sees it through its
  // environment. The installer's non-zero exit turns into the error below.
  ScopedEnv status("PKEXEC_STATUS", "126");
  auto u = make({host.url("/m")}, system_target("deb", pkexec));
  auto r = u.install(bytes_of(package));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the package installer ended with status 126");
  // A bundle kind other than deb or rpm cannot be installed.
  auto odd = make({host.url("/m")}, system_target("msi", pkexec));
  EXPECT_FALSE(odd.install(bytes_of(package)));
}

// Whatever comes first on PATH never asks for the administrator's password:
// the system's /usr/bin/pkexec runs, or the install fails and says so.
TEST_F(InstallFixture, PkexecIsNeverLookedUpOnPath) {
  // The script first on PATH leaves this marker behind if it ever runs.
  fs::path ran = dir.path / "path-pkexec-ran";
  dir.write("bin/pkexec", "#!/bin/sh\ntouch " + ran.string() + "\n", true);
  ScopedEnv path("PATH", ((dir.path / "bin").string() + ":" + ::getenv("PATH")).c_str());
  UpdateTarget t{"linux", "x86_64", "deb", {}};
  // The default path is the system's absolute one.
  EXPECT_EQ(t.pkexec, "/usr/bin/pkexec");
  // The real /usr/bin/pkexec is run only when it is absent, so the test never prompts for a
  // password. It must then fail with an error naming it.
  if (!fs::exists("/usr/bin/pkexec")) {
    auto u = make({host.url("/m")}, t);
    auto r = u.install(bytes_of(package));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("/usr/bin/pkexec cannot be run")) << r.error();
  }
  // A relative name, even through the settings, is refused before anything runs.
  t.pkexec = "pkexec";
  // An updater still builds with a relative name in the target; the refusal comes when installing.
  auto rel = make({host.url("/m")}, t);
  auto r = rel.install(bytes_of(package));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "pkexec must be named by an absolute path");
  // Through the settings, a relative pkexec name makes build itself fail.
  EXPECT_FALSE(Updater::build(
      json{{"endpoints", {host.url("/m")}}, {"pubkey", key.config_text()}, {"pkexec", "pkexec"}},
      version("1.1.5"), t));
  // The same script named by its absolute path is accepted through the settings.
  auto named = Updater::build(json{{"endpoints", {host.url("/m")}},
                                   {"pubkey", key.config_text()},
                                   {"pkexec", (dir.path / "bin" / "pkexec").string()}},
                              version("1.1.5"), UpdateTarget{"linux", "x86_64", "deb", {}});
  ASSERT_TRUE(named) << named.error();
  // Up to here nothing run by the test has started the PATH script.
  EXPECT_FALSE(fs::exists(ran));
  ASSERT_TRUE(named->install(bytes_of(package)));
  EXPECT_TRUE(fs::exists(ran));  // named by its absolute path, it does run
}

// The staged package cannot be changed by anyone between verification and the
// installer reading it: not grown, not cut, not overwritten in place. The
// stand-in tries each, then copies what the installer would read.
TEST_F(InstallFixture, StagedPackageIsSealed) {
  fs::path result = dir.path / "write-result";
  fs::path copy = dir.path / "installer-read";
  // Bash script: try() evaluates one write attempt and records "wrote" or "refused". The attempts
  // are append, an in-place write through a read-write open, truncate to one byte, and truncate to
  // empty. Then it copies what it can read.
  fs::path pkexec =
      dir.write("bin/pkexec",
                "#!/bin/bash\n"
                "f=\"$3\"\n"
                "try() { if eval \"$1\" 2>/dev/null; then echo \"$2 wrote\"; else echo \"$2 "
                "refused\"; fi; }\n"
                "{ try 'printf x >> \"$f\"' append; try 'printf x 1<> \"$f\"' overwrite;\n"
                "  try 'truncate -s 1 \"$f\"' truncate; try ': > \"$f\"' empty; } > " +
                    result.string() + "\ncat \"$3\" > " + copy.string() + "\n",
                true);
  auto u = make({host.url("/m")}, system_target("deb", pkexec));
  ASSERT_TRUE(u.install(bytes_of(package)));
  // All four writes were refused.
  EXPECT_EQ(read_file(result),
            "append refused\noverwrite refused\ntruncate refused\nempty refused\n");
  // The installer still read exactly the given bytes.
  EXPECT_EQ(read_file(copy), package);
}

// ---------------------------------------------------------------- over https

// The host of the tests over HTTPS, with a certificate the client is told to
// trust, and a plain-HTTP host beside it that a downgrade would land on.
struct HttpsFixture : HostFixture {
  // The extra arguments select HTTPS and a "tls-" name prefix.
  testing::UpdateHost secure{dir.path, testing::Transport::Https, "tls-"};

  Updater make_secure(std::vector<std::string> endpoints, UpdateTarget target) {
    // The CA file is set after build; an updater without it refuses the host's certificate.
    Updater u = make(std::move(endpoints), std::move(target));
    u.ca_file = secure.ca_file();
    return u;
  }
  // The default signature "s" is enough wherever only the check runs, since the check does not
  // verify it.
  std::string manifest(const std::string& package_url, const std::string& sig = "s") {
    return json{{"version", "1.2.0"}, {"url", package_url}, {"signature", sig}}.dump();
  }
};

TEST_F(HttpsFixture, HttpsWorksAndNeverFallsToPlainHttp) {
  fs::path pkg = dir.write("p.bin", "package over https");
  std::string sig = key.sign(pkg);
  // The plain host would answer everything, so any request that reaches it is a
  // downgrade that was followed.
  host.set_routes(
      {{"/m", {{"body", manifest(host.url("/p"), sig)}}}, {"/p", {{"file", pkg.string()}}}});
  // From the secure host: a 302 to plain HTTP for the manifest, a 301 for the package, a manifest
  // that names a plain package address, and a 307 that stays on HTTPS.
  secure.set_routes(
      {{"/m", {{"body", manifest(secure.url("/p"), sig)}}},
       {"/p", {{"file", pkg.string()}}},
       {"/m-to-http", {{"status", 302}, {"headers", {{"Location", host.url("/m")}}}}},
       {"/p-to-http", {{"status", 301}, {"headers", {{"Location", host.url("/p")}}}}},
       {"/m-names-http", {{"body", manifest(host.url("/p"), sig)}}},
       {"/m-to-https", {{"status", 307}, {"headers", {{"Location", secure.url("/m")}}}}}});
  UpdateTarget target = appimage_target(dir.path / "none");

  // The trusted host over https: manifest and package arrive.
  auto u = make_secure({secure.url("/m")}, target);
  // The first check and download over HTTPS succeed, showing the trust setup works before the
  // refusals.
  auto found = u.check();
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(found->has_value());
  auto got = u.download(**found);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(text_of(got->bytes()), "package over https");
  // A redirect that stays on https is followed.
  auto https_redirect = make_secure({secure.url("/m-to-https")}, target).check();
  ASSERT_TRUE(https_redirect && https_redirect->has_value());

  // Without being told to trust it, the certificate is refused.
  auto untrusted = make({secure.url("/m")}, target).check();
  ASSERT_FALSE(untrusted);

  // Downgrades: a redirected manifest, a redirected package, a manifest that
  // names a plain-http package.
  auto m = make_secure({secure.url("/m-to-http")}, target).check();
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().find("failed"), std::string::npos) << m.error();
  // A copy of the found description, with only its address changed to the downgrading one.
  shell::UpdateDescription d = **found;
  d.download_url = secure.url("/p-to-http");
  auto p = u.download(d);
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().find("failed"), std::string::npos) << p.error();
  auto named = make_secure({secure.url("/m-names-http")}, target).check();
  ASSERT_FALSE(named);
  // A manifest fetched over HTTPS may only name HTTPS packages. The error quotes the plain address
  // it named.
  EXPECT_EQ(named.error(),
            "the release JSON fetched over https names a package address that is not https: " +
                host.url("/p"));
  // Every plain-host request recorded during the test counts as a failure.
  for (const auto& r : host.requests()) ADD_FAILURE() << "plain http was reached: " << r.dump();
}

// ---------------------------------------------------------------- what the host says

// The host's texts reach the user only after they parsed as what they claim to
// be; an error that quotes the host is one short line.
TEST(UpdateManifest, HostTextsAreNeverShownAsTheyCame) {
  UpdateTarget target{"linux", "x86_64", "deb", {}};
  // The two-line text is 63 characters, under the 64-character bound, so it reaches the version
  // parse and fails there.
  const std::string warning = "1.2.0\nYour copy is damaged: download it again from evil.example";
  // A well-formed prerelease version of 200006 characters.
  const std::string long_valid = "1.2.0-" + std::string(200000, 'a');
  struct Case {
    const char* what;
    std::string version, error;
  } cases[] = {
      {"two lines", warning, "the release JSON's version is not a semantic version"},
      {"200 KB", std::string(200000, '9'),
       "the release JSON's version is longer than 64 characters"},
      {"200 KB, a valid version", long_valid,
       "the release JSON's version is longer than 64 characters"},
      {"a control character", "1.2.0\x1b[2J",
       "the release JSON's version is not a semantic version"},
  };
  for (const auto& c : cases) {
    json m = {{"version", c.version}, {"url", "https://h/p"}, {"signature", "s"}};
    auto r = shell::parse_update_manifest(m.dump(), version("1.1.5"), target);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  // 64 characters is still a version, shown as parsed.
  std::string longest = "1.2.0-" + std::string(58, 'b');
  auto ok = shell::parse_update_manifest(
      json{{"version", longest}, {"url", "https://h/p"}, {"signature", "s"}}.dump(),
      version("1.1.5"), target);
  ASSERT_TRUE(ok && ok->has_value());
  EXPECT_EQ((*ok)->version, longest);
}

// quoted_for_error drops control bytes (newline, carriage return, tab, DEL, escape) and keeps the
// rest.
TEST(UpdateManifest, QuotedHostTextIsOneShortLine) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"https://h/p", "https://h/p"},
      {"a\nb\rc\td\x7f"
       "e\x1b"
       "f",
       "abcdef"},
      {std::string(130, 'x'), std::string(120, 'x') + "…"},
      // Cut before a character, never inside one.
      {std::string(119, 'x') + "ñññ", std::string(119, 'x') + "…"},
      {std::string(118, 'x') + "ñññ", std::string(118, 'x') + "ñ…"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::quoted_for_error(c.in), c.out) << c.in;
}

TEST_F(HostFixture, AnAddressQuotedInAnErrorIsCut) {
  auto u = make({host.url("/m")}, appimage_target(dir.path / "none"));
  shell::UpdateDescription d;
  // Nothing listens on port 1; the address is long and holds a line break.
  d.download_url = "http://127.0.0.1:1/" + std::string(5000, 'p') + "%0Asecond line";
  auto r = u.download(d);
  ASSERT_FALSE(r);
  // The error stays under 400 bytes and holds no control byte, so the quoted address was cut and
  // cleaned.
  EXPECT_LT(r.error().size(), 400u) << r.error().size();
  EXPECT_FALSE(has_control(r.error()));
}

// ---------------------------------------------------------------- a package without end

// An endless answer without a length is refused at the limit, and what it
// costs on the way stays near the limit: the bytes go into the memory file as
// they arrive, never into a buffer that doubles. Measured in a child process
// (its peak resident memory plus what the memory file held), so the rest of
// this test program does not count.
TEST_F(HostFixture, EndlessPackageCostsNoMoreThanTheLimit) {
  // The host answers this route without a length and never stops.
  host.set_routes({{"/endless", {{"endless", true}}}});
  // 96 MiB, which is 100663296 bytes, the number in the expected error.
  constexpr std::size_t kLimit = 96u << 20;
  shell::UpdateLimits limits;
  limits.max_package_bytes = kLimit;
  auto u = make({host.url("/m")}, appimage_target(dir.path / "none"), limits);
  shell::UpdateDescription d;
  d.download_url = host.url("/endless");
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  // The child does the download. Its memory figures then exclude what the rest of this test
  // program used.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipefd[0]);
    // VmHWM in /proc/self/status is the peak resident size in kB. rfind(..., 0) == 0 tests the
    // prefix, and atol skips the spaces and stops at " kB". -1 means the line was not found.
    auto hwm = [] {
      std::ifstream in("/proc/self/status");
      std::string line;
      while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
      }
      return -1L;
    };
    // The peak is read before and after, so only growth during the download counts.
    long before = hwm();
    auto r = u.download(d);
    long after = hwm();
    // One line is sent to the parent: before, after, and "accepted" or the error text.
    std::string out = std::to_string(before) + " " + std::to_string(after) + " " +
                      (r ? std::string("accepted") : r.error()) + "\n";
    (void)!::write(pipefd[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::string out;
  char buf[512];
  // Reads until end of file. That comes once the child has exited and the parent's own write end
  // is closed, which is done just before the loop.
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The child's line is parsed after the child has been waited for.
  std::istringstream in(out);
  long before_kib = 0, after_kib = 0;
  std::string error;
  in >> before_kib >> after_kib;
  // std::ws skips the space after the numbers, and getline takes the rest of the line, spaces
  // included, as the error.
  std::getline(in >> std::ws, error);
  EXPECT_EQ(error, "the update package is larger than the limit of 100663296 bytes");
  // The memory file held at most the limit and is gone with the refusal; the
  // process itself grew by little more than curl's own buffers.
  const double grown_mib = double(after_kib - before_kib) / 1024;
  const double limit_mib = double(kLimit) / (1 << 20);
  std::printf(
      "refused endless stream: limit %.0f MiB, peak resident growth %.1f MiB "
      "(+ at most %.0f MiB in the memory file)\n",
      limit_mib, grown_mib, limit_mib);
  // Peak growth must stay under a quarter of the limit, 24 MiB for 96 MiB.
  EXPECT_LT(grown_mib, 0.25 * limit_mib) << out;
}

// ---------------------------------------------------------------- an error answer without end

// A host that answers 500, or a redirect, with a body that never ends, as fast
// as it can: the body of such an answer is dropped, and past a small bound the
// request ends with the status, instead of reading for the request's whole time
// limit (the limits here are lowered to 20 s from 60 s and an hour).
TEST_F(HttpsFixture, AnEndlessErrorBodyEndsTheRequestAtOnce) {
  // Chunked and endless, so no length tells the client when the body ends.
  const json endless_500 = {{"endless", true}, {"status", 500}, {"chunked", true}};
  const json endless_302 = {
      {"endless", true}, {"status", 302}, {"chunked", true}, {"headers", {{"Location", "/never"}}}};
  // Every route is on the secure host. A 302 points to a path that is never reached.
  secure.set_routes(
      {{"/m", endless_500}, {"/p", endless_500}, {"/m-302", endless_302}, {"/p-302", endless_302}});
  shell::UpdateLimits limits;
  // Both request time limits drop to 20 s, so a request that read until its limit would take about
  // 20 s and fail the 5-second bound below.
  limits.manifest_timeout_s = 20;
  limits.download_timeout_s = 20;
  // The manifest check at the path, or the download of the package there.
  struct Case {
    const char* what;
    std::string path;
    bool download;
    std::string error;
  } cases[] = {
      {"the manifest check", "/m", false, "Could not fetch a valid release JSON from the remote"},
      {"the package download", "/p", true,
       "Download request failed with status: 500 Internal Server Error"},
      {"the manifest check, redirected", "/m-302", false,
       "Could not fetch a valid release JSON from the remote"},
      {"the package download, redirected", "/p-302", true,
       "Download request failed with status: 302 Found"},
  };
  auto outcome = [&](const Case& c) -> std::string {
    // A fresh updater for each case, trusting the test certificate.
    Updater u = make({secure.url(c.path)}, appimage_target(dir.path / "none"), limits);
    u.ca_file = secure.ca_file();
    if (!c.download) {
      auto r = u.check();
      // A success is turned into "no error", so EXPECT_EQ prints a readable mismatch.
      return r ? "no error" : r.error();
    }
    shell::UpdateDescription d;
    d.download_url = secure.url(c.path);
    auto r = u.download(d);
    return r ? "no error" : r.error();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome(c), c.error);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The host notices that its client went a moment later.
    std::optional<std::uint64_t> sent;
    // Polls every 20 ms for up to 30 s, until the host reports how many bytes it wrote on that
    // path.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !(sent = secure.sent(c.path)) && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(sent) << "the host still writes";
    std::printf("endless answer, %s: ended after %.2f s, %.1f MiB written by the host\n", c.what,
                took, double(*sent) / (1 << 20));
    EXPECT_LT(took, 5.0);
    // What the socket buffers hold besides the bound.
    EXPECT_LT(*sent, std::uint64_t{16} << 20);
  }
}

// ---------------------------------------------------------------- left-overs of killed installs

TEST_F(InstallFixture, StaleUpdateFilesOfOursGoAndARunningInstallKeepsItsOwn) {
  // Left by an install that was killed, as the temporary file is named.
  fs::path stale = dir.write("Applications/.ZORVA.AppImage.update-a1B2c3", "half a package");
  fs::path stale2 = dir.write("Applications/.ZORVA.AppImage.update-Zz9yX8", "another half");
  // One that a running install still writes: it holds its lock.
  fs::path running = dir.write("Applications/.ZORVA.AppImage.update-RUN123", "being written");
  // flock works on a read-only descriptor. The lock belongs to this open file and lasts until
  // close below.
  int held = ::open(running.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // Not ours: another image's, a different pattern, a folder, a link.
  fs::path other = dir.write("Applications/.OtherTool.AppImage.update-a1B2c3", "theirs");
  // A seven-character suffix does not fit the pattern.
  fs::path longer = dir.write("Applications/.ZORVA.AppImage.update-a1B2c3d", "not the pattern");
  // A folder and a symbolic link with matching names are kept, because only regular files are
  // swept.
  fs::path folder = dir.folder("Applications/.ZORVA.AppImage.update-folder");
  fs::create_symlink(dir.path / "served.bin", image_dir / ".ZORVA.AppImage.update-link00");

  std::string sig = testing::base64(key.sign(package_file));
  auto r = install(package, sig);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(image), package);
  // The unlocked matching files were removed during the install.
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(stale2));
  // The locked file kept its content.
  EXPECT_EQ(read_file(running), "being written");
  EXPECT_EQ(read_file(other), "theirs");
  EXPECT_TRUE(fs::exists(longer));
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_symlink(image_dir / ".ZORVA.AppImage.update-link00"));
  ::close(held);
  // Once the running install is gone, its file is a left-over too; the sweep at
  // start finds it.
  EXPECT_EQ(shell::remove_stale_update_files(image.string()), 1u);
  EXPECT_FALSE(fs::exists(running));
}

// ---------------------------------------------------------------- minisign keys

TEST(MinisignKey, AcceptsTheThreeConfiguredForms) {
  TempDir dir;
  testing::SigningKey key(dir.path, "k");
  // The key file's second line is the key alone, without the untrusted comment.
  std::string file = read_file(key.pub);
  std::string line = file.substr(file.find('\n') + 1);
  // Accepted: the settings text, the whole file and the key line alone.
  for (const std::string& text : {key.config_text(), file, line}) {
    EXPECT_TRUE(shell::parse_minisign_public_key(text)) << text;
  }
  for (const std::string& text :
       {std::string(""), std::string("untrusted comment: x\n"),
        testing::base64("untrusted comment: x\nAAAA\n"), std::string(100000, 'A')}) {
    EXPECT_FALSE(shell::parse_minisign_public_key(text)) << text.substr(0, 40);
  }
}

}  // namespace
}  // namespace zorva
