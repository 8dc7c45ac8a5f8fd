#include "platform/glob.hpp"

namespace zorva::platform {
namespace {

// Knuth-Morris-Pratt failure table: for each prefix of `literal`, the length
// of its longest proper border.
std::vector<std::size_t> failure_table(std::string_view literal) {
  std::vector<std::size_t> failure(literal.size(), 0);
  std::size_t k = 0;
  for (std::size_t i = 1; i < literal.size(); ++i) {
    while (k > 0 && literal[i] != literal[k]) k = failure[k - 1];
    if (literal[i] == literal[k]) ++k;
    failure[i] = k;
  }
  return failure;
}

// The end of the first occurrence of `literal` in `text` at or after `from`,
// or npos. Each character of `text` is looked at a bounded number of times.
std::size_t find_end(std::string_view text, std::size_t from, std::string_view literal,
                     const std::vector<std::size_t>& failure) {
  if (literal.empty()) return from;
  std::size_t k = 0;
  for (std::size_t i = from; i < text.size(); ++i) {
    while (k > 0 && text[i] != literal[k]) k = failure[k - 1];
    if (text[i] == literal[k]) ++k;
    if (k == literal.size()) return i + 1;
  }
  return std::string_view::npos;
}

}  // namespace

GlobPattern::GlobPattern(std::string_view pattern) : text_(pattern) {
  const std::size_t first = pattern.find('*');
  if (first == std::string_view::npos) {
    head_ = std::string(pattern);
    return;
  }
  has_star_ = true;
  const std::size_t last = pattern.rfind('*');
  head_ = std::string(pattern.substr(0, first));
  tail_ = std::string(pattern.substr(last + 1));
  std::size_t start = first + 1;
  while (start <= last) {
    const std::size_t star = pattern.find('*', start);
    std::string_view literal = pattern.substr(start, star - start);
    // Neighbouring stars leave empty pieces, which match anywhere.
    if (!literal.empty()) middle_.push_back(Piece{std::string(literal), failure_table(literal)});
    start = star + 1;
  }
}

bool GlobPattern::matches(std::string_view text) const {
  if (!has_star_) return text == head_;
  if (text.size() < head_.size() + tail_.size()) return false;
  if (!text.starts_with(head_) || !text.ends_with(tail_)) return false;
  // With the head and tail pinned, the pieces in between can each take their
  // leftmost place: any later place would only leave less room for the rest.
  const std::string_view inner =
      text.substr(head_.size(), text.size() - head_.size() - tail_.size());
  std::size_t pos = 0;
  for (const Piece& piece : middle_) {
    pos = find_end(inner, pos, piece.literal, piece.failure);
    if (pos == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace zorva::platform
