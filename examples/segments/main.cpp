// segments - a program that keeps many strings in a heap of segments: it counts the words of a
// text of about 5 MB in an unordered map keyed by gcstring, keeps 100,000 distinct lines alive,
// then fills the heap under the throwing policy, recovers and finds the heap sound. Every result
// is checked against the same work done with std::string; the program prints a short report and
// ends with status 0, or names what differs on standard error and ends with status 1.
//
//   segments
#include <gcstring/gcstring.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

// Word i of the vocabulary: "w" and i in base 26, so that no two are alike.
std::string word(std::uint32_t i) {
  std::string w = "w";
  do {
    w += static_cast<char>('a' + i % 26);
    i /= 26;
  } while (i != 0);
  return w;
}

// A text of about `bytes` bytes: every word of the vocabulary once, in order, then words chosen
// by a fixed generator, separated by blanks and, now and then, a newline.
std::string wordtext(std::uint32_t vocabulary, std::size_t bytes) {
  std::string text;
  text.reserve(bytes + 16);
  std::uint32_t state = 12345;
  for (std::uint32_t i = 0; text.size() < bytes; ++i) {
    std::uint32_t pick = i;
    if (i >= vocabulary) {
      state = state * 1103515245u + 12345u;
      pick = (state >> 8) % vocabulary;
    }
    text += word(pick);
    text += i % 13 == 12 ? '\n' : ' ';
  }
  return text;
}

// Line i: distinct by its number, with letters after it so that lengths vary.
std::string line(std::uint32_t i) {
  std::string l = "line " + std::to_string(i) + ": ";
  for (std::uint32_t k = 0; k < 20 + i % 40; ++k) l += static_cast<char>('a' + (i + k) % 26);
  return l;
}

int fail(const std::string& what) {
  std::cerr << "segments: " << what << "\n";
  return 1;
}

}  // namespace

int main() {
  // 8 MiB in segments of 65,535 bytes, each obtained when first needed; a compaction of one
  // segment after every 12,000 strings that end.
  gcinit(8 << 20, 12000);

  // Every word counted twice, keyed by gcstring and by std::string. The gcstring map is looked
  // up with a std::string_view, which gcstringhash and std::equal_to<> take as they are.
  constexpr std::uint32_t vocabulary = 20000;
  const std::string text = wordtext(vocabulary, 5'000'000);
  std::unordered_map<gcstring, long, gcstringhash, std::equal_to<>> counts;
  std::unordered_map<std::string, long> expected;
  long words = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find_first_of(" \n", at);
    const std::string_view w = std::string_view(text).substr(at, end - at);
    at = end + 1;
    ++words;
    ++expected[std::string(w)];
    if (auto found = counts.find(w); found != counts.end()) {
      ++found->second;
    } else {
      counts.emplace(gcstring(w), 1);
    }
  }
  if (counts.size() != expected.size() || counts.size() != vocabulary)
    return fail("distinct words: " + std::to_string(counts.size()) + ", expected " +
                std::to_string(expected.size()));
  for (const auto& [w, n] : expected) {
    const auto found = counts.find(std::string_view(w));
    if (found == counts.end() || found->second != n) return fail("the count of " + w + " differs");
  }
  std::cout << "words: " << counts.size() << " distinct of " << words
            << ", counts as std::string's\n";

  // 100,000 distinct lines kept alive at once beside the words.
  constexpr std::uint32_t nlines = 100000;
  std::vector<gcstring> lines;
  std::vector<std::string> model;
  lines.reserve(nlines);
  model.reserve(nlines);
  for (std::uint32_t i = 0; i < nlines; ++i) {
    model.push_back(line(i));
    lines.emplace_back(model.back());
  }
  for (std::uint32_t i = 0; i < nlines; ++i) {
    if (lines[i] != model[i]) return fail("line " + std::to_string(i) + " differs");
  }
  std::cout << "lines: " << lines.size() << " kept, each as std::string's\n";

  // Running out: under the throwing policy the heap refuses a string once no segment has room
  // and no new one fits the capacity; the strings made so far keep their texts. Half of them
  // freed, as many can be made again.
  gcsetexhaustion(gcexhaustion::throwing);
  std::vector<std::optional<gcstring>> filler;
  std::optional<gcspaceerror> refused;
  const std::string piece(100, 'f');
  while (!refused) {
    try {
      filler.emplace_back(gcstring(piece));
    } catch (const gcspaceerror& e) {
      refused = e;
    }
  }
  if (refused->which() != gcspaceerror::store::arena || refused->capacity() != (8u << 20))
    return fail(std::string("the refusal: ") + refused->what());
  std::size_t freed = 0;
  for (std::size_t i = 0; i < filler.size(); i += 2, ++freed) filler[i].reset();
  std::size_t again = 0;
  for (std::size_t i = 0; i < filler.size(); i += 2, ++again) {
    try {
      filler[i].emplace(piece);
    } catch (const gcspaceerror& e) {
      return fail(std::string("after freeing half: ") + e.what());
    }
  }
  for (const std::optional<gcstring>& f : filler) {
    if (*f != piece) return fail("a string made before the refusal differs");
  }
  for (std::uint32_t i = 0; i < nlines; ++i) {
    if (lines[i] != model[i]) return fail("line " + std::to_string(i) + " differs at the end");
  }
  if (const std::string broken = gccheck(); !broken.empty()) return fail("gccheck: " + broken);
  std::cout << "full: refused by the arena, half freed, " << (again == freed ? "as many" : "fewer")
            << " made again, gccheck clean\n";
  return 0;
}
