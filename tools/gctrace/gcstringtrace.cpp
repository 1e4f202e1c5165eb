// gcstringtrace.cpp - the record of a thread's heap, kept through the public heap API alone.
#include "gcstringtrace.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <string>
#include <system_error>

#include "gcheap.h"
#include "platform.h"
#include "trace.h"
#include "tracefile.h"

namespace {

struct recording {
  std::string path;
  std::FILE* file = nullptr;
  bool titled = false;
  std::string title;
  tracerecord record{0};
};

// The calling thread's record under way, or null. Trivially destroyed, so that the exit handler
// still reads it after the exiting thread's thread-local objects are gone.
constinit thread_local recording* active = nullptr;

// The calling thread's number among the threads that have begun a record, from 1; 0 before its
// first. Taken once, from `begun`, and kept for every later record of the thread.
constinit thread_local unsigned number = 0;
std::atomic<unsigned> begun{0};

// The exit handler is registered once for the process, by whichever thread begins first.
std::mutex atexitlock;
bool atexitset = false;

void cannotwrite(const std::string& path, int why) {
  std::fprintf(stderr, "gcstring-trace: cannot write %s: %s\n", path.c_str(), std::strerror(why));
}

// The program's file name, from the kernel's link to it; "a program" where there is none.
std::string programname() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec || exe.filename().empty() ? "a program" : exe.filename().string();
}

// Run by std::exit, after main returns or on a fatal error of the heap, on the thread that
// exits: it ends that thread's record only, the others being another thread's to touch. Nothing
// may escape from here.
void atexitend() {
  if (active != nullptr) gctraceend();
}

// Ends the thread's record as the thread ends. Its destructor runs among the thread's
// thread-local objects, and the heap's own end of the thread, which gives the arena back, runs
// after every one of them (pf::atthreadend), so the heap is still there to be read. The main
// thread's record is left to the exit handler, as it always was: its thread-local objects go before
// every exit handler and static object, and the program's own handlers may still make strings then.
struct threadend {
  threadend() = default;
  threadend(const threadend&) = delete;
  threadend& operator=(const threadend&) = delete;
  ~threadend() {
    if (active != nullptr && !pf::mainthread()) gctraceend();
  }
};

// The file of the calling thread's record when GCSTRING_TRACE names it: `named` for the first
// thread, `named`.N for the Nth.
std::string numbered(const char* named) {
  std::string path = named;
  if (number > 1) {
    path += '.';
    path += std::to_string(number);
  }
  return path;
}

bool registeratexit() {
  const std::lock_guard<std::mutex> lock(atexitlock);
  if (!atexitset) atexitset = std::atexit(atexitend) == 0;
  return atexitset;
}

}  // namespace

bool gctracebegin(const char* path, const char* title) {
  if (active != nullptr) return false;
  const char* named = path != nullptr ? nullptr : std::getenv("GCSTRING_TRACE");
  if (path == nullptr && (named == nullptr || *named == '\0')) return false;
  if (number == 0) number = begun.fetch_add(1, std::memory_order_relaxed) + 1;
  auto* r = new recording;
  r->path = path != nullptr ? std::string(path) : numbered(named);
  if (title != nullptr) {
    r->titled = true;
    r->title = title;
  }
  r->file = std::fopen(r->path.c_str(), "wb");
  if (r->file == nullptr) {
    cannotwrite(r->path, errno);
    delete r;
    return false;
  }
  // Registered once; a later record, of this thread or another, is ended by the same call.
  if (!registeratexit()) {
    std::fprintf(stderr, "gcstring-trace: cannot record %s: no room for an exit handler\n",
                 r->path.c_str());
    std::fclose(r->file);
    delete r;
    return false;
  }
  // Made on the thread's first record, after its gcinit, so it is destroyed before the heap's
  // end of the thread; a later record of the thread is ended by the same object.
  thread_local const threadend ender;
  (void)ender;
  active = r;
  r->record.attach();
  gcobserve(tracerecord::observe, &r->record);
  return true;
}

void gctracemark() {
  if (active != nullptr) active->record.beginpass();
}

bool gctraceend() {
  recording* r = active;
  if (r == nullptr) return false;
  active = nullptr;
  gcobserve(nullptr, nullptr);
  bool written = false;
  int why = 0;
  try {
    r->record.finish();
    const gcspace& space = gcstate();
    const gcheapusage usage = gcusage();
    const bool segmented = usage.capacity > tracearenamost;
    tracefile f;
    const std::string thread = number > 1 ? " thread " + std::to_string(number) : "";
    f.title = r->titled ? r->title
                        : programname() + thread + (segmented ? ": heap " : ": arena ") +
                              std::to_string(usage.capacity) + " bytes, release limit " +
                              std::to_string(space.release_limit);
    const tracerecord& k = r->record;
    f.summary = {usage.capacity,
                 space.release_limit,
                 k.passes(),
                 gcstatistics(),
                 segmented ? usage.used : space.used,
                 segmented ? tracesegmentsnow(k) : tracesegments{}};
    f.record = tracerecord(usage.capacity, k.calls(), k.passes(), k.width(), k.series(),
                           k.fullest(), k.refusal(), k.mostheld());
    const std::string text = tracefilewrite(f);
    written = std::fwrite(text.data(), 1, text.size(), r->file) == text.size();
    why = errno;
  } catch (const std::bad_alloc&) {
    why = ENOMEM;
  }
  if (std::fclose(r->file) != 0 && written) {
    written = false;
    why = errno;
  }
  if (!written) cannotwrite(r->path, why);
  delete r;
  return written;
}
