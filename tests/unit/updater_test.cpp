// The updater against a local update host, with key pairs that minisign makes
// for the test: manifest requests and answers, the version rule, the download,
// signature verification and installation of exactly the verified bytes.
#include "shell/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "shell/minisign.hpp"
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

platform::SemVer version(const char* text) {
  return platform::SemVer::parse(text).value();
}

UpdateTarget appimage_target(const fs::path& image) {
  return UpdateTarget{"linux", "x86_64", "appimage", image.string()};
}

std::vector<std::uint8_t> bytes_of(const std::string& s) {
  return {s.begin(), s.end()};
}

// Leftovers of an interrupted replacement would sit beside the image.
std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// ---------------------------------------------------------------- manifest

TEST(UpdateManifest, OffersOnlyGreaterVersions) {
  struct Case {
    const char* offered;
    bool update;
  } cases[] = {{"1.1.5", false},      {"1.1.4", false},     {"1.2.0", true},
               {"1.1.5-beta", false}, {"1.1.6-beta", true}, {"1.1.5+build.7", false},
               {"0.9.9", false},      {"2.0.0", true},      {"v1.1.6", true}};
  UpdateTarget target{"linux", "x86_64", "appimage", {}};
  for (const auto& c : cases) {
    json m = {{"version", c.offered}, {"url", "https://h/p"}, {"signature", "s"}};
    auto r = shell::parse_update_manifest(m.dump(), version("1.1.5"), target);
    ASSERT_TRUE(r) << c.offered << ": " << r.error();
    EXPECT_EQ(r->has_value(), c.update) << c.offered;
  }
}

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
  EXPECT_EQ((*r)->download_url, "https://h/image");
  EXPECT_EQ((*r)->signature, "s2");
  EXPECT_EQ((*r)->target, "linux-aarch64-appimage");
  EXPECT_EQ((*r)->version, "1.2.0");
  EXPECT_EQ((*r)->current_version, "1.1.5");
  EXPECT_EQ((*r)->notes, "n");

  both["platforms"].erase("linux-aarch64-appimage");
  r = shell::parse_update_manifest(both.dump(), version("1.1.5"), target);
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ((*r)->download_url, "https://h/plain");
  EXPECT_EQ((*r)->target, "linux-aarch64");

  both["platforms"].erase("linux-aarch64");
  r = shell::parse_update_manifest(both.dump(), version("1.1.5"), target);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("linux-aarch64-appimage"), std::string::npos) << r.error();
}

TEST(UpdateManifest, MissingFieldsAndBrokenAnswers) {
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
  for (const auto& c : cases) {
    auto r = shell::parse_update_manifest(c.body, version("1.1.5"), target);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
  auto bad_version = shell::parse_update_manifest(R"({"version":"1.2","url":"u","signature":"s"})",
                                                  version("1.1.5"), target);
  ASSERT_FALSE(bad_version);
  EXPECT_NE(bad_version.error().find("not a semantic version"), std::string::npos);
}

TEST(UpdateManifest, EndpointPlaceholdersPlainAndPercentEncoded) {
  UpdateTarget target{"linux", "aarch64", "rpm", {}};
  EXPECT_EQ(
      shell::fill_endpoint("https://h/{{target}}/{{arch}}/{{current_version}}?b={{bundle_type}}",
                           version("1.1.5-rc.1"), target),
      "https://h/linux/aarch64/1.1.5-rc.1?b=rpm");
  EXPECT_EQ(shell::fill_endpoint("https://h/%7B%7Btarget%7D%7D-%7b%7barch%7d%7d/"
                                 "%7B%7Bcurrent_version%7D%7D/%7B%7Bbundle_type%7D%7D",
                                 version("1.1.5"), target),
            "https://h/linux-aarch64/1.1.5/rpm");
  EXPECT_EQ(shell::fill_endpoint("https://h/app/latest.json", version("1.1.5"), target),
            "https://h/app/latest.json");
}

// ---------------------------------------------------------------- building

TEST(UpdaterBuild, RefusesUnusableSettings) {
  TempDir dir;
  testing::SigningKey key(dir.path, "k");
  UpdateTarget t{"linux", "x86_64", "deb", {}};
  json cases[] = {
      json(),
      json{{"endpoints", json::array()}, {"pubkey", key.config_text()}},
      json{{"endpoints", {"ftp://h/x"}}, {"pubkey", key.config_text()}},
      json{{"endpoints", {"https://h/x"}}},
      json{{"endpoints", {"https://h/x"}}, {"pubkey", "bm90IGEga2V5"}},
  };
  for (const auto& s : cases) EXPECT_FALSE(Updater::build(s, version("1.1.5"), t)) << s.dump();
  EXPECT_TRUE(Updater::build(json{{"endpoints", {"https://h/x"}}, {"pubkey", key.config_text()}},
                             version("1.1.5"), t));
}

TEST(UpdaterBuild, TheShippedKeyReads) {
  std::string shipped =
      read_file(fs::path(ZORVA_TEST_FIXTURES) / ".." / ".." / "config" / "updater.pub");
  auto key = shell::parse_minisign_public_key(testing::base64(shipped));
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(testing::base64(shipped).size(), 152u);
}

// ---------------------------------------------------------------- against the host

struct HostFixture : ::testing::Test {
  TempDir dir;
  testing::UpdateHost host{dir.path};
  testing::SigningKey key{dir.path, "release"};

  Updater make(std::vector<std::string> endpoints, UpdateTarget target,
               shell::UpdateLimits limits = {}) {
    auto u = Updater::build(json{{"endpoints", endpoints}, {"pubkey", key.config_text()}},
                            version("1.1.5"), std::move(target), limits);
    if (!u) throw std::runtime_error(u.error());
    return std::move(u).value();
  }
};

TEST_F(HostFixture, NoContentMeansNoRelease) {
  host.set_routes({{"/app/latest.json", {{"status", 204}}}});
  auto u = make({host.url("/app/latest.json")}, {"linux", "x86_64", "deb", {}});
  auto r = u.check();
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->has_value());
  auto reqs = host.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["accept"], "application/json");
}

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
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["path"], "/missing.json");
  EXPECT_EQ(reqs[1]["path"], "/good/linux/x86_64/1.1.5/deb");
}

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
    testing::UpdateHost gone(dir.path / ".." / dir.path.filename());
    port = std::stoi(gone.url("").substr(17));
  }
  auto u = make({"http://127.0.0.1:" + std::to_string(port) + "/app/latest.json"},
                {"linux", "x86_64", "deb", {}});
  auto r = u.check();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("failed"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("127.0.0.1"), std::string::npos) << r.error();
}

TEST_F(HostFixture, OversizedManifestIsRefused) {
  host.set_routes({{"/big.json", {{"body", std::string(5000, ' ') + "{}"}}}});
  shell::UpdateLimits limits;
  limits.max_manifest_bytes = 4096;
  auto u = make({host.url("/big.json")}, {"linux", "x86_64", "deb", {}}, limits);
  auto r = u.check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the release JSON is larger than the limit of 4096 bytes");
}

TEST_F(HostFixture, HeadersGoWithBothRequestsAndMayReplaceAccept) {
  fs::path pkg = dir.write("p.bin", "package");
  host.set_routes(
      {{"/m",
        {{"body", json{{"version", "1.2.0"}, {"url", host.url("/p")}, {"signature", key.sign(pkg)}}
                      .dump()}}},
       {"/p", {{"file", pkg.string()}}}});
  auto u = make({host.url("/m")}, appimage_target(dir.path / "none"));
  auto r = u.check();
  ASSERT_TRUE(r && r->has_value());
  auto got = u.download(**r);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, bytes_of("package"));
  u.headers["accept"] = "text/plain";
  ASSERT_TRUE(u.check());
  auto reqs = host.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0]["accept"], "application/json");
  EXPECT_EQ(reqs[1]["accept"], "application/octet-stream");
  EXPECT_EQ(reqs[2]["accept"], "text/plain");
}

TEST_F(HostFixture, DownloadStatusAndSizeErrors) {
  host.set_routes({{"/big", {{"body", std::string(3000, 'x')}}},
                   {"/gone", {{"status", 410}, {"body", "gone"}}}});
  shell::UpdateLimits limits;
  limits.max_package_bytes = 2048;
  auto u = make({host.url("/m")}, appimage_target(dir.path / "none"), limits);
  shell::UpdateDescription d;
  struct Case {
    std::string path, error;
  } cases[] = {
      {"/nothing-here", "Download request failed with status: 404 Not Found"},
      {"/gone", "Download request failed with status: 410 Gone"},
      {"/big", "the update package is larger than the limit of 2048 bytes"},
  };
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
  std::string deep = std::string(400000, '[') + std::string(400000, ']');
  host.set_routes({{"/deep.json", {{"body", deep}}}});
  auto u = make({host.url("/deep.json")}, {"linux", "x86_64", "deb", {}});
  auto r = u.check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the release JSON is not an object");
}

// ---------------------------------------------------------------- verify and install

struct InstallFixture : HostFixture {
  fs::path image_dir = dir.path / "Applications";
  fs::path image = image_dir / "ZORVA.AppImage";
  std::string old_image = "#!/bin/sh\necho old image\n";
  std::string package = "#!/bin/sh\necho new image, a little longer than the old one\n";
  fs::path package_file = dir.path / "ZORVA-1.2.0.AppImage";

  void SetUp() override {
    fs::create_directories(image_dir);
    write_file(image, old_image);
    fs::permissions(image, fs::perms(0750));
    write_file(package_file, package);
  }

  // Serves `bytes` with `signature` and runs the whole installation.
  Result<void> install(const std::string& bytes, const std::string& signature) {
    fs::path served = dir.path / "served.bin";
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
  for (bool legacy : {false, true}) {
    write_file(image, old_image);
    std::string sig = testing::base64(key.sign(package_file, legacy));
    auto r = install(package, sig);
    ASSERT_TRUE(r) << (legacy ? "legacy: " : "prehashed: ") << r.error();
    EXPECT_EQ(read_file(image), package);
    EXPECT_EQ(fs::status(image).permissions(), fs::perms(0750));
    EXPECT_EQ(folder_names(image_dir), std::vector<std::string>{"ZORVA.AppImage"});
  }
}

TEST_F(InstallFixture, SignatureAsPlainFileTextAlsoVerifies) {
  auto r = install(package, key.sign(package_file));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(image), package);
}

TEST_F(InstallFixture, ImageNamedThroughALinkIsReplacedWhereItLives) {
  fs::path link = dir.path / "link.AppImage";
  fs::create_symlink(image, link);
  auto u = make({host.url("/m")}, appimage_target(link));
  ASSERT_TRUE(u.install(bytes_of(package)));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(image), package);
}

TEST_F(InstallFixture, TamperedPackagesInstallNothing) {
  testing::SigningKey other(dir.path, "other");
  std::string good_sig = key.sign(package_file);
  std::string flipped = package;
  flipped[10] ^= 0x01;
  fs::path other_bytes = dir.write("other.bin", "some other bytes entirely");
  std::string sig_of_other_bytes = key.sign(other_bytes);
  // The trusted comment is the third line; its global signature no longer fits.
  std::string changed_comment = good_sig;
  auto at = changed_comment.find("\ntrusted comment: ") + 18;
  changed_comment.insert(at, "x");
  // A signature line whose Base64 holds one byte too few.
  std::string malformed = good_sig;
  auto line2 = malformed.find('\n') + 1;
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
  for (const auto& c : cases) {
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
  EXPECT_NE(r.error().find("not a regular file"), std::string::npos) << r.error();
  EXPECT_EQ(folder_names(image_dir),
            (std::vector<std::string>{"ZORVA.AppImage", "folder.AppImage"}));
  auto missing = make({host.url("/m")}, appimage_target(image_dir / "gone.AppImage"));
  EXPECT_FALSE(missing.install(bytes_of(package)));
  auto unset = make({host.url("/m")}, UpdateTarget{"linux", "x86_64", "appimage", {}});
  auto r2 = unset.install(bytes_of(package));
  ASSERT_FALSE(r2);
  EXPECT_NE(r2.error().find("APPIMAGE"), std::string::npos);
}

// pkexec cannot raise rights in a test; a recording stand-in of that name takes
// its place on PATH and keeps what it was given.
TEST_F(InstallFixture, SystemPackagesGoThroughPkexec) {
  fs::path bin = dir.path / "bin";
  fs::path record = dir.path / "pkexec-args";
  fs::path copy = dir.path / "pkexec-package";
  dir.write("bin/pkexec",
            "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + record.string() + "\ncat \"$3\" > " +
                copy.string() + "\nexit ${PKEXEC_STATUS:-0}\n",
            true);
  ScopedEnv path("PATH", (bin.string() + ":" + ::getenv("PATH")).c_str());
  for (auto [kind, tool] : {std::pair{"deb", "dpkg\n-i\n"}, std::pair{"rpm", "rpm\n-U\n"}}) {
    auto u = make({host.url("/m")}, UpdateTarget{"linux", "x86_64", kind, {}});
    auto r = u.install(bytes_of(package));
    ASSERT_TRUE(r) << kind << ": " << r.error();
    std::string args = read_file(record);
    EXPECT_TRUE(args.starts_with(tool)) << args;
    EXPECT_NE(args.find("/proc/" + std::to_string(::getpid()) + "/fd/"), std::string::npos);
    EXPECT_EQ(read_file(copy), package) << kind;
  }
  ScopedEnv status("PKEXEC_STATUS", "126");
  auto u = make({host.url("/m")}, UpdateTarget{"linux", "x86_64", "deb", {}});
  auto r = u.install(bytes_of(package));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the package installer ended with status 126");
  auto odd = make({host.url("/m")}, UpdateTarget{"linux", "x86_64", "msi", {}});
  EXPECT_FALSE(odd.install(bytes_of(package)));
}

// The staged package cannot be changed by anyone between verification and the
// installer reading it.
TEST_F(InstallFixture, StagedPackageIsSealed) {
  fs::path bin = dir.path / "bin";
  fs::path result = dir.path / "write-result";
  dir.write(
      "bin/pkexec",
      "#!/bin/sh\nif printf x >> \"$3\" 2>/dev/null; then echo wrote; else echo refused; fi > " +
          result.string() + "\n",
      true);
  ScopedEnv path("PATH", (bin.string() + ":" + ::getenv("PATH")).c_str());
  auto u = make({host.url("/m")}, UpdateTarget{"linux", "x86_64", "deb", {}});
  ASSERT_TRUE(u.install(bytes_of(package)));
  EXPECT_EQ(read_file(result), "refused\n");
}

// ---------------------------------------------------------------- minisign keys

TEST(MinisignKey, AcceptsTheThreeConfiguredForms) {
  TempDir dir;
  testing::SigningKey key(dir.path, "k");
  std::string file = read_file(key.pub);
  std::string line = file.substr(file.find('\n') + 1);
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
