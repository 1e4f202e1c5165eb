// wordgen.h - the word counter's input: a text of words drawn from a vocabulary, made from a
// fixed seed, and how often each word of the vocabulary occurs in it.
//
// The vocabulary is `distinct` different words of 1 to 12 lowercase letters (6.5 on average).
// The text is words separated by one blank or, 1 in 12 times, a newline, until it has `bytes`
// bytes; most words are drawn with Zipf's law over the vocabulary (the k-th word 1/k as often as
// the first), and every 16th is the next word that has not occurred yet, while one is left, so
// that every word of the vocabulary occurs and the counter meets new words throughout the text.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

inline constexpr std::uint64_t wordseed = 0x776f7264636f756e;  // "wordcoun"

struct wordtext {
  std::vector<std::string> words;  // the vocabulary, every word different
  std::vector<long> counts;        // how often words[i] occurs in text
  std::uint64_t total = 0;         // the words of the text
  std::string text;
};

class wordgen {
 public:
  explicit wordgen(std::uint64_t seed = wordseed) : state_(seed) {}

  wordtext make(std::size_t distinct, std::size_t bytes) {
    wordtext out;
    std::unordered_set<std::string> seen;
    while (out.words.size() < distinct) {
      const std::size_t length = 1 + below(6) + below(7);
      std::string word(length, 'a');
      for (char& c : word) c = static_cast<char>('a' + below(26));
      if (seen.insert(word).second) out.words.push_back(word);
    }
    out.counts.assign(distinct, 0);

    std::vector<double> cumulative(distinct);
    double sum = 0;
    for (std::size_t k = 0; k < distinct; ++k)
      cumulative[k] = sum += 1.0 / static_cast<double>(k + 1);

    out.text.reserve(bytes + 16);
    std::size_t unseen = 0;  // every word before it has occurred
    while (out.text.size() < bytes || unseen < distinct) {
      while (unseen < distinct && out.counts[unseen] > 0) ++unseen;
      // The next word not yet written, every 16th word and once the text is long enough.
      const bool fresh = unseen < distinct && (out.total % 16 == 15 || out.text.size() >= bytes);
      if (!fresh && out.text.size() >= bytes) break;
      std::size_t k = unseen;
      if (!fresh) {
        const double u = unit() * sum;
        k = static_cast<std::size_t>(std::upper_bound(cumulative.begin(), cumulative.end(), u) -
                                     cumulative.begin());
        k = std::min(k, distinct - 1);
      }
      out.text += out.words[k];
      out.text += below(12) == 0 ? '\n' : ' ';
      ++out.counts[k];
      ++out.total;
    }
    return out;
  }

 private:
  // The high bits of a 64-bit linear congruential generator, which have the longest period.
  std::uint32_t next() {
    state_ = state_ * 6364136223846793005u + 1442695040888963407u;
    return static_cast<std::uint32_t>(state_ >> 32);
  }
  std::size_t below(std::uint32_t n) { return next() % n; }
  // Uniform in [0, 1), from 53 bits.
  double unit() {
    const std::uint64_t bits = (std::uint64_t{next()} << 21) ^ (next() >> 11);
    return static_cast<double>(bits & ((std::uint64_t{1} << 53) - 1)) * 0x1p-53;
  }

  std::uint64_t state_;
};
