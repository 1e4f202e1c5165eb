// loggen.h - the set benchmarks' input: a log of a few hundred distinct lines, each seen many
// times.
//
// A service's log repeats itself: the same few hundred messages come back again and again, and a
// program that collects the distinct ones keeps a small set and finds most lines already in it.
// The log here is made of logdistinct (700) lines of the form "LEVEL component: message", 20 to
// 40 characters each, such as "WARN db.pool: query took 212 ms" or "INFO http: request 17 ok";
// every one is printable ASCII, with no leading or trailing blank, so a reader that skips
// leading whitespace and one that does not read the same lines. The 700 lines, 21 to 39
// characters long, take 27,024 bytes of blocks: a 65,535-byte arena holds them with room to spare.
//
// The lines are drawn from a 64-bit linear congruential generator with a fixed seed, so a count
// of lines names one log, byte for byte: first the 700 distinct lines (candidates of the wrong
// length or seen before are skipped), then the sequence, in which each line is, with even odds,
// one of the 64 most frequent ones or any of the 700. So every distinct line occurs in a log of
// 600,000 lines (the rarest 362 times) and in one of 20,000 (the rarest 4 times). A line
// averages about 30 bytes with its newline: 600,000 of them make 18,194,866 bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::uint64_t logseed = 0x7365746c6f67;  // "setlog"
inline constexpr std::size_t logdistinct = 700;
inline constexpr std::size_t loghot = 64;
inline constexpr std::size_t logshortest = 20;
inline constexpr std::size_t loglongest = 40;

class loggen {
 public:
  explicit loggen(std::uint64_t seed = logseed) : state_(seed) { makedistinct(); }

  // The distinct lines, without newlines, in the order they were made: the first loghot are the
  // frequent ones.
  [[nodiscard]] const std::vector<std::string>& distinct() const { return distinct_; }

  // The index in distinct() of the log's next line.
  std::size_t next() {
    const bool hot = below(2) == 0;
    return below(static_cast<std::uint32_t>(hot ? loghot : logdistinct));
  }

 private:
  void makedistinct() {
    static constexpr std::array<std::string_view, 5> levels = {"INFO", "INFO", "WARN", "DEBUG",
                                                               "ERROR"};
    static constexpr std::array<std::string_view, 12> components = {
        "net",  "db.pool", "cache", "auth", "http", "sched",
        "disk", "queue",   "tls",   "dns",  "mail", "cron"};
    // A message with '#' in it takes a number there.
    static constexpr std::array<std::string_view, 16> messages = {
        "connection reset by peer", "retrying in # s",  "query took # ms",
        "evicted # entries",        "worker # started", "timeout after # ms",
        "user # logged in",         "job # done",       "volume # nearly full",
        "cache miss on shard #",    "request # ok",     "slow response # ms",
        "handshake failed",         "lease # renewed",  "queue depth #",
        "config reloaded"};
    std::set<std::string, std::less<>> seen;
    while (distinct_.size() < logdistinct) {
      std::string line(levels[below(levels.size())]);
      line += ' ';
      line += components[below(components.size())];
      line += ": ";
      for (const char c : messages[below(messages.size())]) {
        if (c == '#')
          line += std::to_string(1 + below(below(4) == 0 ? 9999 : 99));
        else
          line += c;
      }
      if (line.size() < logshortest || line.size() > loglongest) continue;
      if (seen.insert(line).second) distinct_.push_back(line);
    }
  }

  // The high bits of the state, which have the longest period.
  std::uint32_t nextbits() {
    state_ = state_ * 6364136223846793005u + 1442695040888963407u;
    return static_cast<std::uint32_t>(state_ >> 33);
  }

  // Nearly uniform in [0, n) for the small n used here.
  std::uint32_t below(std::size_t n) { return nextbits() % static_cast<std::uint32_t>(n); }

  std::uint64_t state_;
  std::vector<std::string> distinct_;
};

// Hands `sink` (called with a const std::string&) the log of `lines` lines, each with its
// newline, in pieces of about 1 MiB.
template <class Sink>
void writelog(std::uint64_t lines, std::uint64_t seed, Sink sink) {
  constexpr std::size_t piecebytes = std::size_t{1} << 20;
  loggen gen(seed);
  std::string piece;
  for (std::uint64_t i = 0; i < lines; ++i) {
    piece += gen.distinct()[gen.next()];
    piece += '\n';
    if (piece.size() >= piecebytes || i + 1 == lines) {
      sink(piece);
      piece.clear();
    }
  }
}
