/*
 * Decides whether one version text is newer than another. Both texts are parsed into three numbers
 * and a list of pre-release identifiers; the numbers are compared first, and the identifiers only
 * when the numbers are equal.
 */
#include "core/version.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace kestrova {

namespace {

struct SemVer {
  std::vector<uint64_t> core;      // major, minor, patch
  std::vector<std::string> pre;    // pre-release identifiers
};

bool all_digits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// Keeps empty pieces, so "1..2" gives "1", "" and "2", and parse_semver can reject the gap.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t end = s.find(sep, start);
    out.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

std::optional<SemVer> parse_semver(std::string text) {
  if (!text.empty() && text[0] == 'v') text.erase(0, 1);
  // Cut before the search for '-', so the dash in 1.2.3+a-b does not start a pre-release.
  text = text.substr(0, text.find('+'));  // build metadata does not order
  SemVer v;
  size_t dash = text.find('-');
  if (dash != std::string::npos) {
    v.pre = split(text.substr(dash + 1), '.');
    for (const auto& id : v.pre)
      if (id.empty()) return std::nullopt;
    text.resize(dash);
  }
  auto parts = split(text, '.');
  if (parts.size() != 3) return std::nullopt;
  for (const auto& p : parts) {
    // Eighteen digits fit in uint64_t, so stoull cannot throw for range.
    if (!all_digits(p) || p.size() > 18) return std::nullopt;
    v.core.push_back(std::stoull(p));
  }
  return v;
}

// Pre-release identifiers: numbers below words, numbers by value.
int compare_pre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // A release ranks above its own pre-releases: 1.0.0 is newer than 1.0.0-rc.1.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool na = all_digits(a[i]), nb = all_digits(b[i]);
    if (na && nb) {
      // Without leading zeros the longer number is the larger, so 10 beats 9 and no conversion can
      // overflow.
      if (a[i].size() != b[i].size()) return a[i].size() < b[i].size() ? -1 : 1;
      if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    } else if (na != nb) {
      return na ? -1 : 1;
    } else if (a[i] != b[i]) {
      return a[i] < b[i] ? -1 : 1;
    }
  }
  // With all shared identifiers equal, the longer list wins: rc.1 is above rc.
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

}  // namespace

bool version_newer(const std::string& candidate, const std::string& current) {
  auto a = parse_semver(candidate), b = parse_semver(current);
  if (!a || !b) return false;
  if (a->core != b->core) return a->core > b->core;
  return compare_pre(a->pre, b->pre) > 0;
}

}  // namespace kestrova
