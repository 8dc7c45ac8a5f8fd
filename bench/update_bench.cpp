// Update package benchmark.
//
// 1. Verification speed: our minisign check of an N MiB package against the
//    minisign tool's `-V` on the same file, in the same run, alternating, for both
//    signature kinds (pre-hashed, the tool's default, and legacy). Our figure is
//    given twice: the check of the bytes already in memory (the path users take:
//    the package was just downloaded into memory) and the file read plus the
//    check (the same work as the tool, which reads the file).
// 2. Peak memory of download + verify + install of the package, in a child
//    process that does exactly what the update flow does after "Instalar ahora":
//    the updater downloads from a local update host, verifies and replaces an
//    application image. Peak resident memory (VmHWM) is read before the download
//    and after the installation.
//
//   update_bench [MIB] [RUNS]      (defaults 100 and 7)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "shell/minisign.hpp"
#include "shell/updater.hpp"
#include "update_host.hpp"

namespace fs = std::filesystem;
using namespace zorva;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  in.seekg(0, std::ios::end);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return out;
}

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

double run_minisign(const fs::path& file, const fs::path& sig, const fs::path& pub) {
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execlp("minisign", "minisign", "-V", "-q", "-m", file.c_str(), "-x", sig.c_str(), "-p",
           pub.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  double ms = ms_since(t0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    std::fprintf(stderr, "update_bench: minisign -V failed\n");
    std::exit(2);
  }
  return ms;
}

struct Figures {
  std::vector<double> v;
  double median() {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  double lo() { return *std::min_element(v.begin(), v.end()); }
  double hi() { return *std::max_element(v.begin(), v.end()); }
};

void speed(const fs::path& dir, const fs::path& file, const testing::SigningKey& key, bool legacy,
           int runs) {
  std::string sig_text = key.sign(file, legacy);
  fs::path sig = file.string() + ".minisig";
  std::string pub_text = key.config_text();
  Figures ours_mem, ours_file, tool;
  auto in_memory = read_bytes(file);
  run_minisign(file, sig, key.pub);  // warm-up: the file is in the page cache for both
  for (int i = 0; i < runs; ++i) {
    for (int side = 0; side < 2; ++side) {
      if ((side + i) % 2 == 0) {
        tool.v.push_back(run_minisign(file, sig, key.pub));
      } else {
        auto t0 = Clock::now();
        auto r = shell::verify_minisign(in_memory, sig_text, pub_text);
        ours_mem.v.push_back(ms_since(t0));
        t0 = Clock::now();
        auto bytes = read_bytes(file);
        auto r2 = shell::verify_minisign(bytes, sig_text, pub_text);
        ours_file.v.push_back(ms_since(t0));
        if (!r || !r2) {
          std::fprintf(stderr, "update_bench: our check failed: %s\n", r ? "" : r.error().c_str());
          std::exit(2);
        }
      }
    }
  }
  (void)dir;
  const char* kind = legacy ? "legacy" : "pre-hashed";
  double t = tool.median(), m = ours_mem.median(), f = ours_file.median();
  std::printf("update_verify: %s: minisign -V median %.1f ms (%.1f-%.1f)\n", kind, t, tool.lo(),
              tool.hi());
  std::printf("update_verify: %s: ours, in memory, median %.1f ms (%.1f-%.1f), ratio %.2f\n", kind,
              m, ours_mem.lo(), ours_mem.hi(), m / t);
  std::printf(
      "update_verify: %s: ours, file read + check, median %.1f ms (%.1f-%.1f), ratio %.2f "
      "(goal <= 1.00)\n",
      kind, f, ours_file.lo(), ours_file.hi(), f / t);
}

// The child: one download + verify + install, as the flow runs it.
int install_child(const std::string& settings, const std::string& manifest_url_unused,
                  const std::string& image) {
  (void)manifest_url_unused;
  long before = status_kib("VmHWM:");
  auto u = shell::Updater::build(
      nlohmann::json::parse(settings), platform::SemVer::parse("1.1.5").value(),
      shell::UpdateTarget{"linux", shell::updater_arch(), "appimage", image});
  if (!u) return 3;
  auto found = u->check();
  if (!found || !*found) {
    std::fprintf(stderr, "update_bench: no release offered: %s\n",
                 found ? "none" : found.error().c_str());
    return 3;
  }
  if (auto r = u->download_and_install(**found); !r) {
    std::fprintf(stderr, "update_bench: install failed: %s\n", r.error().c_str());
    return 3;
  }
  long after = status_kib("VmHWM:");
  std::printf("%ld %ld\n", before, after);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "install-child") {
    return install_child(argv[2], argv[3], argv[4]);
  }
  std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  int runs = argc > 2 ? std::atoi(argv[2]) : 7;
  char tmpl[] = "/tmp/zorva-update-bench-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  struct Cleanup {
    fs::path d;
    ~Cleanup() { fs::remove_all(d); }
  } cleanup{dir};

  fs::path file = dir / "ZORVA-1.2.0.AppImage";
  {
    std::vector<std::uint8_t> chunk(1 << 20);
    std::mt19937_64 rng(42);
    std::ofstream out(file, std::ios::binary);
    for (std::size_t i = 0; i < mib; ++i) {
      for (std::size_t j = 0; j < chunk.size(); j += 8) {
        std::uint64_t x = rng();
        std::memcpy(&chunk[j], &x, 8);
      }
      out.write(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    }
  }
  testing::SigningKey key(dir, "release");
  std::printf("update_verify: package %zu MiB, %d runs each side\n", mib, runs);
  speed(dir, file, key, false, runs);
  speed(dir, file, key, true, runs);

  // Memory: the host serves the package; the child downloads, verifies, installs.
  std::string sig = testing::base64(key.sign(file));
  testing::UpdateHost host(dir);
  host.set_routes(
      {{"/app/latest.json",
        {{"body",
          nlohmann::json{{"version", "1.2.0"}, {"url", host.url("/pkg")}, {"signature", sig}}
              .dump()}}},
       {"/pkg", {{"file", file.string()}}}});
  fs::path image = dir / "installed.AppImage";
  testing::write_file(image, "old image");
  nlohmann::json settings = {{"endpoints", {host.url("/app/latest.json")}},
                             {"pubkey", key.config_text()}};
  std::string cmd = "'" + std::string(argv[0]) + "' install-child '" + settings.dump() + "' - '" +
                    image.string() + "'";
  FILE* child = ::popen(cmd.c_str(), "r");
  long before = 0, after = 0;
  if (!child || std::fscanf(child, "%ld %ld", &before, &after) != 2) {
    std::fprintf(stderr, "update_bench: the install child gave no figures\n");
    return 2;
  }
  if (::pclose(child) != 0) return 2;
  if (fs::file_size(image) != mib << 20) {
    std::fprintf(stderr, "update_bench: the image was not replaced\n");
    return 2;
  }
  double pkg_kib = static_cast<double>(mib) * 1024;
  std::printf(
      "update_verify: download + verify + install: peak resident %.1f MiB (%.1f MiB before the "
      "download), %.2f x the package; growth %.2f x the package (goal <= about 2)\n",
      after / 1024.0, before / 1024.0, after / pkg_kib, (after - before) / pkg_kib);
  return 0;
}
