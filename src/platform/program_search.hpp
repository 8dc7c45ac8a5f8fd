// Finding a program the way a shell would, before starting it by its bare name:
// the first of several candidate programs that one of the search path's folders holds.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zorva::platform {

// The entries of a PATH value, split at every ':' (empty entries kept).
std::vector<std::string_view> split_search_path(std::string_view path);

// Whether `folder` joined with `program` names a regular file, symbolic links
// followed (execute permission is not looked at). An empty folder stands for
// the current folder, as it does in PATH.
bool program_in_folder(std::string_view folder, std::string_view program);

// The index of the first of `programs` found in a folder of `path`: programs are
// tried in their order and, for each, every folder in PATH order, so an earlier
// program anywhere on the path beats a later one in an earlier folder.
std::optional<std::size_t> first_program_on_path(std::string_view path,
                                                 std::span<const std::string_view> programs);

}  // namespace zorva::platform
