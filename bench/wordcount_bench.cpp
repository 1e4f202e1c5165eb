// wordcount_bench.cpp - counting the words of a text in a std::unordered_map keyed by gcstring,
// against the same program keyed by std::string.
//
//   wordcount_bench [--tiny] [--rounds N]
//
// The text is that of wordgen.h: 5,000,000 bytes of words from a vocabulary of 20,000, in
// memory. Both counters split it the same way, into the runs of bytes above the blank, each a
// std::string_view into the text, and count each word as a user of the type writes it:
//   gcstring     std::unordered_map<gcstring, long, gcstringhash, std::equal_to<>> on a heap of
//                gcinit(8 << 20, 12000): the word looked up as its view (the transparent hash
//                and equality, so no string is made for a word already counted), and a gcstring
//                made of it and inserted only when it is new;
//   std::string  std::unordered_map<std::string, long>: the word assigned to one std::string
//                kept for the purpose, then ++map[key], which copies the key only when it is new.
// What is timed is the thread's CPU time, user and system, of counting the whole text and then
// clearing the map, which destroys every key; setting up the heap and giving it back
// (gcinit, gcshutdown) is not. Each round runs both, the first of a round alternating, after one
// run of each that is not counted; the table gives each one's median, fastest and slowest time,
// and the ratio, both of the medians and the median of the rounds' own ratios. The target, the
// gcstring counter's CPU time at most 1.5 times the std::string one's (the rounds' median ratio),
// is printed as met or not; it never makes the program fail.
//
// Every run's map is checked before it is cleared: as many keys as the vocabulary has words,
// and each word's count the number of times the generator wrote it.
//
// --tiny: a text of 100,000 bytes and 2,000 words, one round, so that CI keeps the program
// building and running; its figures are not judged.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "benchmain.h"
#include "benchmeasure.h"
#include "gcheap.h"
#include "gcstring.h"
#include "wordgen.h"

namespace {

using gcmap = std::unordered_map<gcstring, long, gcstringhash, std::equal_to<>>;
using stdmap = std::unordered_map<std::string, long>;

// Calls `word` with every run of bytes above the blank in `text`, in order.
template <class Word>
void forwords(std::string_view text, Word word) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end) {
    while (p != end && static_cast<unsigned char>(*p) <= ' ') ++p;
    const char* const start = p;
    while (p != end && static_cast<unsigned char>(*p) > ' ') ++p;
    if (p != start) word(std::string_view(start, static_cast<std::size_t>(p - start)));
  }
}

void count(std::string_view text, gcmap& map) {
  forwords(text, [&map](std::string_view word) {
    const auto found = map.find(word);
    if (found != map.end())
      ++found->second;
    else
      map.emplace(gcstring(word), 1);
  });
}

void count(std::string_view text, stdmap& map) {
  std::string key;
  forwords(text, [&map, &key](std::string_view word) {
    key.assign(word);
    ++map[key];
  });
}

template <class Map>
void checkcounts(const Map& map, const wordtext& input) {
  require(map.size() == input.words.size(), "the map has not one key for each word");
  long total = 0;
  for (std::size_t i = 0; i < input.words.size(); ++i) {
    const std::string& word = input.words[i];
    const auto found = map.find(word);
    require(found != map.end(), "a word of the text is not in the map");
    require(found->second == input.counts[i], "a word's count is not the times it occurs");
    total += found->second;
  }
  require(static_cast<std::uint64_t>(total) == input.total, "the counts do not add up");
}

// One count of the text on a fresh map; returns its CPU seconds, the clearing included.
template <class Map>
double runonce(const wordtext& input) {
  Map map;
  const double start = threadseconds();
  count(input.text, map);
  const double counted = threadseconds();
  checkcounts(map, input);
  const double clearing = threadseconds();
  map.clear();
  return counted - start + threadseconds() - clearing;
}

double rungc(const wordtext& input) {
  gcinit(8 << 20, 12000);
  const double seconds = runonce<gcmap>(input);
  const std::string check = gccheck();
  require(check.empty(), "the heap is not sound after the count");
  gcshutdown();
  return seconds;
}

double runstd(const wordtext& input) { return runonce<stdmap>(input); }

int run(bool tiny, int rounds) {
  const std::size_t distinct = tiny ? 2000 : 20000;
  const std::size_t bytes = tiny ? 100000 : 5000000;
  const wordtext input = wordgen().make(distinct, bytes);

  if (!tiny) {
    rungc(input);
    runstd(input);
  }
  std::vector<double> gc;
  std::vector<double> plain;
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    double g = 0;
    double s = 0;
    if (r % 2 == 0) {
      g = rungc(input);
      s = runstd(input);
    } else {
      s = runstd(input);
      g = rungc(input);
    }
    gc.push_back(g);
    plain.push_back(s);
    ratios.push_back(g / s);
  }

  std::printf("# Counting words in a std::unordered_map, gcstring against std::string\n\n");
  std::printf("text: %zu bytes, %llu words, %zu distinct; rounds: %d (the median)\n\n",
              input.text.size(), static_cast<unsigned long long>(input.total), distinct, rounds);
  std::printf("| key | median ms | min ms | max ms | ns per word |\n|---|---|---|---|---|\n");
  const double words = static_cast<double>(input.total);
  const auto row = [words](const char* name, const std::vector<double>& v) {
    std::printf("| %s | %.2f | %.2f | %.2f | %.1f |\n", name, median(v) * 1e3,
                *std::min_element(v.begin(), v.end()) * 1e3,
                *std::max_element(v.begin(), v.end()) * 1e3, median(v) * 1e9 / words);
  };
  row("gcstring, gcstringhash, std::equal_to<>, gcinit(8 << 20, 12000)", gc);
  row("std::string", plain);
  const double ratio = median(ratios);
  std::printf("\nratio gcstring / std::string: %.2f of the medians, %.2f the rounds' median\n",
              median(gc) / median(plain), ratio);
  if (tiny)
    std::printf("target: not judged on a tiny run\n");
  else
    std::printf("target: gcstring's CPU time at most 1.5 times std::string's: %.2f, %s\n", ratio,
                ratio <= 1.5 ? "met" : "not met");
  return 0;
}

int usage() {
  std::fprintf(stderr, "usage: wordcount_bench [--tiny] [--rounds N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool tiny = false;
  std::uint64_t rounds = 0;
  if (!tinyandrounds(argc, argv, 11, tiny, rounds)) return usage();
  return run(tiny, static_cast<int>(rounds));
}
