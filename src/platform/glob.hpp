// GlobPattern: a label pattern in which "*" stands for any run of characters
// (the empty run included) and every other character for itself. A pattern
// always covers the whole text, and case counts.
//
// Patterns are compiled once and matched many times, so compiling splits the
// pattern at its stars and prepares each literal piece for a linear scan:
// matching never backtracks, and its cost grows with the text, not with the
// number of stars.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zorva::platform {

class GlobPattern {
 public:
  explicit GlobPattern(std::string_view pattern);

  bool matches(std::string_view text) const;

  // The pattern as it was written.
  const std::string& text() const { return text_; }

 private:
  // A literal piece between two stars, with its failure table for the scan.
  struct Piece {
    std::string literal;
    std::vector<std::size_t> failure;
  };

  std::string text_;
  bool has_star_ = false;
  std::string head_;           // before the first star
  std::string tail_;           // after the last star
  std::vector<Piece> middle_;  // between stars, in order
};

}  // namespace zorva::platform
