// report.h - reading the driver's report; the model of what it writes is in linemodel.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "linemodel.h"
#include "linepair.h"

namespace testing_support {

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
  // The second count is below the first by at least the arena the driver sets up.
  EXPECT_GE(*r.f0, *r.f1 + linepair_arena) << "the arena was not taken from the free memory";
}

inline std::string framed(const std::string& body) {
  return "F0\n" + body + "F1\nElapsed time is E sec";
}

// ---------------------------------------------------------------------------------------------
// Large inputs.

// 26 letters over and over, so that a split at the wrong place shows.
inline std::string letters(std::size_t n, std::size_t from = 0) {
  std::string s;
  for (std::size_t i = from; i < from + n; ++i) s += static_cast<char>('a' + i % 26);
  return s;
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
