/*
 * Searches a PATH value for programs: it splits the value into folders once, then tries each
 * program name in each folder until a regular file turns up.
 */
#include "platform/program_search.hpp"

#include <filesystem>
#include <string>
#include <system_error>

namespace zorva::platform {

namespace fs = std::filesystem;

std::vector<std::string_view> split_search_path(std::string_view path) {
  std::vector<std::string_view> entries;
  for (;;) {
    const auto colon = path.find(':');
    // Every ':' yields an entry, so "a::b" gives "a", "", "b", and an empty PATH gives one empty
    // entry, the current folder.
    entries.push_back(path.substr(0, colon));
    if (colon == std::string_view::npos) return entries;
    path.remove_prefix(colon + 1);
  }
}

bool program_in_folder(std::string_view folder, std::string_view program) {
  // An empty entry joins to the bare name: the program in the current folder.
  const fs::path candidate = fs::path(std::string(folder)) / std::string(program);
  std::error_code ec;
  // Any error from the check counts as not found.
  return fs::is_regular_file(candidate, ec);
}

std::optional<std::size_t> first_program_on_path(std::string_view path,
                                                 std::span<const std::string_view> programs) {
  const auto folders = split_search_path(path);
  for (std::size_t i = 0; i < programs.size(); ++i) {
    for (const auto folder : folders) {
      if (program_in_folder(folder, programs[i])) return i;
    }
  }
  return std::nullopt;
}

}  // namespace zorva::platform
