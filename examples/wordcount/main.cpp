// wordcount - counts the words of a text in an arena of the size it is given, then prints the
// most frequent ones and what the heap needed for them. Run once with the largest arena, its
// peak of live bytes is the smallest arena that completes the same run.
//
//   wordcount [--throwing] CAPACITY RELEASE_LIMIT [FILE]
//
// A word is what `>>` reads into a std::string, lowered to lower case, with every byte but a
// letter or an apostrophe dropped and the apostrophes at its ends too. Every word read is made
// into a gcstring, as in a program that passes its words on as strings: a word met before is
// counted and its string dies, leaving a dead block; a new one is kept once, as a key of the
// map, whose block it shares. Without FILE the text comes from standard input.
//
// When the arena cannot hold a word, the default policy ends the process with the heap's
// message and status 1, before anything is printed. With --throwing the program catches the
// gcspaceerror, prints what it had counted, then the exception's message and the heap's state
// on standard error, and ends with status 1.
#include <gcstring/gcstring.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstddef>
#include <fstream>
#include <functional>
#include <iostream>
#include <istream>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using wordcounts = std::map<gcstring, int, std::less<>>;

// `text` read whole as a decimal number.
bool number(std::string_view text, long long& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc{} && end == text.data() + text.size();
}

// The word in `token`: its letters lowered and its inner apostrophes, nothing else.
std::string wordof(std::string_view token) {
  std::string word;
  for (const char c : token) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalpha(byte) != 0) {
      word += static_cast<char>(std::tolower(byte));
    } else if (c == '\'') {
      word += c;
    }
  }
  const std::size_t first = word.find_first_not_of('\'');
  if (first == std::string::npos) return {};
  return word.substr(first, word.find_last_not_of('\'') + 1 - first);
}

// Counts the words of `in` into `counts`, and every word read into `words`.
void countwords(std::istream& in, wordcounts& counts, int& words) {
  std::string token;
  while (in >> token) {
    const std::string word = wordof(token);
    if (word.empty()) continue;
    const gcstring made(word);  // a block for every word read
    ++words;
    ++counts.try_emplace(made, 0).first->second;  // a new key shares made's block
  }  // made dies here; its block stays live only when the map took it as a key
}

// The counts, the five most frequent words and what the heap did.
void report(const wordcounts& counts, int words, long long capacity, long long limit) {
  std::vector<std::pair<gcstring, int>> top(counts.begin(), counts.end());  // copies: no block
  const auto last = top.begin() + std::min<std::ptrdiff_t>(5, std::ssize(top));
  std::partial_sort(top.begin(), last, top.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  std::cout << words << " words, " << counts.size() << " different\nmost frequent:";
  for (auto word = top.begin(); word != last; ++word)
    std::cout << (word == top.begin() ? " " : ", ") << word->first << ' ' << word->second;
  const gcstats s = gcstatistics();
  std::cout << "\narena " << capacity << " bytes, release limit " << limit << "\npeak live "
            << s.peak_live << " bytes, peak used " << s.peak_used << ", live at the end "
            << gclivebytes() << "\nblocks made " << s.blocks_made << ", compactions "
            << s.alloc_compactions << " for room and " << s.release_compactions
            << " by the release limit\ndead blocks removed " << s.dead_removed << ", bytes moved "
            << s.bytes_moved << ", cells rewritten " << s.cells_rewritten << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const bool throwing = !args.empty() && args.front() == "--throwing";
  const std::size_t at = throwing ? 1 : 0;
  long long capacity = 0;
  long long limit = 0;
  if (args.size() < at + 2 || args.size() > at + 3 || !number(args[at], capacity) ||
      !number(args[at + 1], limit)) {
    std::cerr << "usage: wordcount [--throwing] CAPACITY RELEASE_LIMIT [FILE]\n";
    return 2;
  }
  std::ifstream file;
  if (args.size() == at + 3) {
    file.open(std::string(args[at + 2]));
    if (!file) {
      std::cerr << "wordcount: cannot open " << args[at + 2] << "\n";
      return 1;
    }
  }
  std::istream& in = file.is_open() ? file : std::cin;

  gcinit(capacity, limit);  // a value out of range ends the process with a message
  if (throwing) gcsetexhaustion(gcexhaustion::throwing);
  wordcounts counts;
  int words = 0;
  try {
    countwords(in, counts, words);
  } catch (const gcspaceerror& refused) {
    // The word that did not fit is not counted; every string made before it is as it was, and
    // the refused allocation removed every dead block first, so all that is used is live.
    report(counts, words, capacity, limit);
    const std::string fault = gccheck();
    std::cerr << "wordcount: stopped after " << words << " words: " << refused.what()
              << "\nwordcount: " << gcstate().used << " bytes used, " << gclivebytes() << " live; "
              << (fault.empty() ? "the heap is sound" : fault) << "\n";
    return 1;
  }
  report(counts, words, capacity, limit);
}
