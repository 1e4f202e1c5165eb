// tracedthreads.cpp - a program of several threads, each recording its own heap with the trace
// library, for tracelib_test.
//
//   tracedthreads FILE MAIN WORKER...
//
// MAIN is what the main thread does, "-" for nothing (no heap, no record); each WORKER is a
// thread of its own. Either is CAPACITY:LIMIT:ROUNDS[:HOW]: the thread calls gcinit(CAPACITY,
// LIMIT) and gctracebegin() with GCSTRING_TRACE naming the record, then reads FILE ROUNDS times,
// a line at a time, keeping the longest pair of neighbouring lines, each round a pass of the
// record that ends with a direct compaction, as examples/traced does. HOW says how a worker's
// record ends: "exit" (the default), by the thread's end; "end", by its own gctraceend; "stay",
// never, the thread waiting until the process exits. The main thread's record is always left to
// the exit.
//
// The threads begin their records one after another, the main thread first, then the workers in
// the order given, so that their numbers are known; then they all run at once. When every worker
// is done (a staying one once it has counted), the program prints, for each thread in the order
// of its number, "thread N" and the counts of gcstatistics() that the thread took when its work
// was done, under the labels of gctrace's table, as examples/traced prints its own; a worker that
// ended its record adds "ended: 1" or "ended: 0" for what gctraceend returned.
#include <gcstring/gcstring.h>
#include <gcstring/gcstringtrace.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

struct work {
  int capacity = 0;
  int limit = 0;
  int rounds = 0;
  std::string how = "exit";
};

bool number(std::string_view text, int& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc{} && end == text.data() + text.size();
}

// CAPACITY:LIMIT:ROUNDS[:HOW], or nothing when `job` is not that.
std::optional<work> parse(std::string_view job) {
  std::vector<std::string_view> parts;
  for (std::size_t colon = 0; colon != std::string_view::npos;) {
    colon = job.find(':');
    parts.push_back(job.substr(0, colon));
    job.remove_prefix(colon == std::string_view::npos ? job.size() : colon + 1);
  }
  work w;
  if (parts.size() < 3 || parts.size() > 4 || !number(parts[0], w.capacity) ||
      !number(parts[1], w.limit) || !number(parts[2], w.rounds))
    return std::nullopt;
  if (parts.size() == 4) w.how = parts[3];
  if (w.how != "exit" && w.how != "end" && w.how != "stay") return std::nullopt;
  return w;
}

// The heap's counts as the thread has them, under gctrace's labels.
std::string counts() {
  const gcstats s = gcstatistics();
  std::ostringstream out;
  out << "blocks made: " << s.blocks_made << "\nfailed allocations: " << s.failed_allocs
      << "\ncompactions by allocation: " << s.alloc_compactions
      << "\ncompactions by release limit: " << s.release_compactions
      << "\ncompactions by direct call: " << s.call_compactions
      << "\ndead blocks removed: " << s.dead_removed << "\nbytes moved: " << s.bytes_moved
      << "\ncells rewritten: " << s.cells_rewritten << "\npeak used (bytes): " << s.peak_used
      << "\npeak live (bytes): " << s.peak_live << "\nfinal used (bytes): " << gcstate().used
      << "\n";
  return out.str();
}

// The rounds over the file, every string of them gone when it returns.
void rounds(const char* file, int n) {
  std::ifstream in(file, std::ios::binary);
  gcstring longest;
  for (int round = 0; round < n; ++round) {
    gctracemark();
    in.clear();
    in.seekg(0);
    gcstring previous;
    gcstring line;
    while (getline(in, line)) {
      if (!previous.empty()) {
        const gcstring pair = previous + " | " + line;
        if (pair.size() > longest.size()) longest = pair;
      }
      previous = line;
    }
    gccompact();
  }
}

void begin(const work& w) {
  gcinit(w.capacity, w.limit);
  gctracebegin();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<work> workers;
  std::optional<work> own;
  bool good = argc >= 4;
  for (int i = 2; good && i < argc; ++i) {
    if (i == 2 && std::string_view(argv[i]) == "-") continue;
    const std::optional<work> w = parse(argv[i]);
    good = w.has_value() && (i > 2 || w->how == "exit");
    if (!good) break;
    if (i == 2)
      own = w;
    else
      workers.push_back(*w);
  }
  if (!good || !std::ifstream(argv[1])) {
    std::cerr << "usage: tracedthreads FILE MAIN WORKER...\n";
    return 2;
  }
  const char* file = argv[1];

  if (own) begin(*own);
  std::vector<std::future<std::string>> results;
  std::vector<std::thread> threads;
  for (const work& w : workers) {
    std::promise<void> begun;
    std::future<void> hasbegun = begun.get_future();
    std::promise<std::string> result;
    results.push_back(result.get_future());
    // The work by value: a staying thread still reads it after main has returned.
    threads.emplace_back([w, file, begun = std::move(begun), result = std::move(result)]() mutable {
      begin(w);
      begun.set_value();
      rounds(file, w.rounds);
      std::string got = counts();
      if (w.how == "end") got += gctraceend() ? "ended: 1\n" : "ended: 0\n";
      result.set_value(std::move(got));
      // Until the process exits; a signal's handler would be the only way out of pause().
      if (w.how == "stay")
        for (;;) ::pause();
    });
    hasbegun.wait();
  }
  std::string report;
  int n = 0;
  if (own) {
    rounds(file, own->rounds);
    report += "thread " + std::to_string(++n) + "\n" + counts();
  }
  for (std::size_t i = 0; i < workers.size(); ++i) {
    report += "thread " + std::to_string(++n) + "\n" + results[i].get();
    if (workers[i].how == "stay")
      threads[i].detach();
    else
      threads[i].join();
  }
  std::cout << report;
}  // the main thread's record is written as the process exits
