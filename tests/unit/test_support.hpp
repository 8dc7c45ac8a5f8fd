// Helpers shared by the unit tests: a temporary folder and a scoped environment
// variable, both put back as they were when the test ends.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace zorva::testing {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/zorva-unit-XXXXXX";
    path = std::filesystem::canonical(::mkdtemp(tmpl));
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // A sub-folder, made when missing.
  std::filesystem::path folder(const std::string& name) const {
    std::filesystem::create_directories(path / name);
    return path / name;
  }
  std::filesystem::path write(const std::string& name, const std::string& text, bool exec = false) {
    std::filesystem::path p = path / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
    if (exec) std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    return p;
  }
  std::filesystem::path write(const std::string& name, const std::string& text,
                              std::filesystem::perms perms) {
    std::filesystem::path p = write(name, text);
    std::filesystem::permissions(p, perms);
    return p;
  }
};

// Sets (or with nullptr removes) an environment variable until the end of the scope.
struct ScopedEnv {
  std::string name;
  std::optional<std::string> old;
  ScopedEnv(std::string n, const char* value) : name(std::move(n)) {
    if (const char* v = ::getenv(name.c_str())) old = v;
    if (value) {
      ::setenv(name.c_str(), value, 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ~ScopedEnv() {
    if (old) {
      ::setenv(name.c_str(), old->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
};

// Works in another folder until the end of the scope.
struct ScopedCwd {
  std::filesystem::path old = std::filesystem::current_path();
  explicit ScopedCwd(const std::filesystem::path& folder) { std::filesystem::current_path(folder); }
  ~ScopedCwd() { std::filesystem::current_path(old); }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;
};

}  // namespace zorva::testing
