#include "terminal/terminal_text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/utf8.hpp"

namespace zorva {

namespace {

// Length of the unfinished character at the end of s: the first bytes of a
// multi-byte character that the next read may complete. 0 when s does not end so.
std::size_t unfinished_tail(std::string_view s) {
  std::size_t n = s.size();
  std::size_t p = n;
  // The last lead byte, at most three continuation bytes back.
  while (p > 0 && n - p < 3 && (static_cast<unsigned char>(s[p - 1]) & 0xC0) == 0x80) --p;
  if (p == 0) return 0;
  --p;
  auto lead = static_cast<unsigned char>(s[p]);
  std::size_t need = lead >= 0xC2 && lead <= 0xDF   ? 2
                     : lead >= 0xE0 && lead <= 0xEF ? 3
                     : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                    : 0;
  std::size_t have = n - p;
  if (need == 0 || have >= need) return 0;
  if (have >= 2) {
    // The second byte's range depends on the lead (no overlongs, no surrogates).
    auto second = static_cast<unsigned char>(s[p + 1]);
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
    if (second < lo || second > hi) return 0;
  }
  return have;
}

// Terminal output is mostly ASCII: skip it eight bytes at a time and check the
// runs of other bytes alone. An ASCII byte is never part of a longer sequence,
// so the runs between them can be checked apart.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    while (i + 8 <= s.size()) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    std::size_t j = i;
    while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x80) ++j;
    if (j > i && !platform::is_valid_utf8(s.substr(i, j - i))) return false;
    i = j;
  }
  return true;
}

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  bool absolute = !path.empty() && path.front() == '/';
  std::size_t i = 0;
  bool first = true;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && !(part == "." && !(first && !absolute))) out.push_back(part);
    if (!part.empty()) first = false;
    i = j + 1;
  }
  return out;
}

}  // namespace

std::string Utf8Carry::push(std::string_view bytes) {
  pending_.append(bytes);
  // The unfinished character at the end (if any) waits for the next read; the rest
  // is checked once.
  std::size_t tail = unfinished_tail(pending_);
  std::size_t head = pending_.size() - tail;
  if (valid_utf8(std::string_view(pending_).substr(0, head))) {
    if (tail == 0) {
      std::string text = std::move(pending_);
      pending_.clear();
      return text;
    }
    std::string text = pending_.substr(0, head);
    pending_.erase(0, head);
    return text;
  }
  std::string text = platform::utf8_lossy(pending_);
  pending_.clear();
  return text;
}

void trim_scrollback(std::string& scrollback, std::size_t cap) {
  if (scrollback.size() <= cap) return;
  std::size_t cut = scrollback.size() - cap;
  while (cut < scrollback.size() && (static_cast<unsigned char>(scrollback[cut]) & 0xC0) == 0x80)
    ++cut;
  scrollback.erase(0, cut);
}

void Scrollback::append(std::string_view text) {
  if (cap_ == 0 || text.empty()) return;
  if (ring_.empty()) ring_.assign(cap_, '\0');
  bool cut = size_ + text.size() > cap_;
  if (text.size() >= cap_) {
    // Only the newest cap bytes can stay.
    text.remove_prefix(text.size() - cap_);
    start_ = 0;
    size_ = 0;
  }
  std::size_t end = (start_ + size_) % cap_;
  std::size_t first = std::min(text.size(), cap_ - end);
  text.copy(ring_.data() + end, first);
  text.substr(first).copy(ring_.data(), text.size() - first);
  std::size_t total = size_ + text.size();
  if (total > cap_) {
    start_ = (start_ + (total - cap_)) % cap_;
    total = cap_;
  }
  size_ = total;
  if (cut) {
    // Start at a character: drop the continuation bytes of a character cut in two.
    while (size_ > 0 && (static_cast<unsigned char>(at(0)) & 0xC0) == 0x80) {
      start_ = (start_ + 1) % cap_;
      --size_;
    }
  }
}

std::string Scrollback::text() const {
  std::string out;
  out.reserve(size_);
  std::size_t first = std::min(size_, cap_ - start_);
  out.append(ring_.data() + start_, first);
  out.append(ring_.data(), size_ - first);
  return out;
}

bool same_folder(std::string_view a, std::string_view b) {
  bool abs_a = !a.empty() && a.front() == '/';
  bool abs_b = !b.empty() && b.front() == '/';
  return abs_a == abs_b && components(a) == components(b);
}

std::string folder_key(std::string_view path) {
  // No component holds a '/': joined with it they stay apart.
  std::string key = !path.empty() && path.front() == '/' ? "/" : "";
  for (auto part : components(path)) {
    key += part;
    key += '/';
  }
  return key;
}

std::string last_component(std::string_view path) {
  auto parts = components(path);
  if (parts.empty()) return {};
  std::string_view last = parts.back();
  if (last == ".." || last == ".") return {};
  return std::string(last);
}

std::string session_title(std::string_view shell_path, std::size_t sessions_in_project) {
  std::string base = last_component(shell_path);
  if (base.empty()) base = "shell";
  if (sessions_in_project == 0) return base;
  return base + " " + std::to_string(sessions_in_project + 1);
}

}  // namespace zorva
