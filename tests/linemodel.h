// linemodel.h - a model of what the driver writes for an input, and a way to show where two
// long texts part. Free of any test framework, so that the fuzzers can use it as well.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace testing_support {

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
    body.append(first).append(" ").append(second).append("EOS\n");
  }
  return body;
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

}  // namespace testing_support
