// report.h - reading the driver's report, and a model of what it writes for an input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace testing_support {

// The arena the driver sets up, which the second free-memory count must be below the first by.
inline constexpr std::uint64_t kArena = 5000;

// ---------------------------------------------------------------------------------------------
// Reading the report.

inline bool isdecimal(std::string_view s) {
  if (s.empty() || s.size() > 10) return false;
  if (s.size() > 1 && s[0] == '0') return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Standard output with the counts and the seconds replaced by F0, F1 and E. Each is masked only
// when it has exactly the form the report gives it, so a malformed number shows in a mismatch.
struct report {
  std::string masked;
  std::optional<std::uint64_t> f0;
  std::optional<std::uint64_t> f1;
  std::optional<long long> elapsed;
};

inline report readreport(const std::string& out) {
  report r{out, {}, {}, {}};
  const std::size_t firstnl = out.find('\n');
  if (firstnl == std::string::npos || !isdecimal(std::string_view(out).substr(0, firstnl)))
    return r;
  r.f0 = std::stoull(out.substr(0, firstnl));
  const std::string rest = out.substr(firstnl);  // starts with the newline after F0
  r.masked = "F0" + rest;

  const std::string label = "\nElapsed time is ";
  const std::string unit = " sec";
  const std::size_t at = rest.rfind(label);
  if (at == std::string::npos || at == 0 || rest.size() < at + label.size() + unit.size() ||
      rest.compare(rest.size() - unit.size(), unit.size(), unit) != 0)
    return r;
  const std::size_t linestart = rest.rfind('\n', at - 1) + 1;
  const std::string f1 = rest.substr(linestart, at - linestart);
  const std::string e =
      rest.substr(at + label.size(), rest.size() - unit.size() - at - label.size());
  const bool negative = !e.empty() && e[0] == '-';
  if (!isdecimal(f1) || !isdecimal(negative ? e.substr(1) : e) || e == "-0") return r;
  r.f1 = std::stoull(f1);
  r.elapsed = std::stoll(e);
  r.masked = "F0" + rest.substr(0, linestart) + "F1" + label + "E" + unit;
  return r;
}

// The properties every complete report's counts have.
inline void expectcounts(const report& r) {
  ASSERT_TRUE(r.f0.has_value()) << "no first free-memory count";
  ASSERT_TRUE(r.f1.has_value()) << "no second free-memory count";
  EXPECT_LE(*r.f0, UINT32_MAX);
  EXPECT_EQ(*r.f0 % 16, 0u) << "F0 = " << *r.f0;
  EXPECT_EQ(*r.f1 % 16, 0u) << "F1 = " << *r.f1;
  EXPECT_GE(*r.f0, *r.f1 + kArena) << "the arena was not taken from the free memory";
}

inline std::string framed(const std::string& body) {
  return "F0\n" + body + "F1\nElapsed time is E sec";
}

// ---------------------------------------------------------------------------------------------
// A model of what the program writes for an input, for inputs too large to spell out: the file
// as its text-mode stream delivers it, read by the line rule (skip whitespace, take at most 254
// characters up to a newline, skip whitespace; a NUL ends the text), two lines per pass.

inline std::string delivered(std::string_view raw) {
  std::string s(raw.substr(0, raw.find('\x1A')));
  std::erase(s, '\r');
  return s;
}

inline std::string pairsof(std::string_view raw) {
  const std::string in = delivered(raw);
  std::size_t pos = 0;
  bool good = true;
  const auto skip = [&] {
    if (!good) return;
    while (pos < in.size() && (in[pos] == ' ' || (in[pos] >= '\t' && in[pos] <= '\r'))) ++pos;
    if (pos == in.size()) good = false;
  };
  const auto line = [&] {
    std::string text;
    skip();
    if (!good) return text;
    while (text.size() < 254 && pos < in.size() && in[pos] != '\n') text += in[pos++];
    skip();
    return text.substr(0, text.find('\0'));
  };
  std::string body;
  while (good) {
    const std::string first = line();
    const std::string second = line();
    body += first + " " + second + "EOS\n";
  }
  return body;
}

// 26 letters over and over, so that a split at the wrong place shows.
inline std::string letters(std::size_t n, std::size_t from = 0) {
  std::string s;
  for (std::size_t i = from; i < from + n; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

// Where two long texts first differ, with some context from each.
inline std::string firstdifference(const std::string& got, const std::string& want) {
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  const std::size_t from = at < 80 ? 0 : at - 80;
  return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size()) +
         ", first difference at byte " + std::to_string(at) + "\n  got:  " + got.substr(from, 160) +
         "\n  want: " + want.substr(from, 160);
}

// A small deterministic generator for the large inputs.
struct lcg {
  std::uint32_t state;
  std::uint32_t next(std::uint32_t bound) {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) % bound;
  }
};

}  // namespace testing_support
