// gcstringtrace.cpp - the record of a program's heap, kept through the public heap API alone.
#include "gcstringtrace.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <system_error>

#include "gcheap.h"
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

recording* active = nullptr;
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

// Run by std::exit, after main returns or on a fatal error of the heap. Nothing may escape
// from here.
void atexitend() {
  if (active != nullptr) gctraceend();
}

}  // namespace

bool gctracebegin(const char* path, const char* title) {
  if (active != nullptr) return false;
  if (path == nullptr) path = std::getenv("GCSTRING_TRACE");
  if (path == nullptr || *path == '\0') return false;
  auto* r = new recording;
  r->path = path;
  if (title != nullptr) {
    r->titled = true;
    r->title = title;
  }
  r->file = std::fopen(path, "wb");
  if (r->file == nullptr) {
    cannotwrite(r->path, errno);
    delete r;
    return false;
  }
  if (!atexitset) {
    // Registered once; a later record is ended by the same call.
    if (std::atexit(atexitend) != 0) {
      std::fprintf(stderr, "gcstring-trace: cannot record %s: no room for an exit handler\n", path);
      std::fclose(r->file);
      delete r;
      return false;
    }
    atexitset = true;
  }
  active = r;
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
    tracefile f;
    f.title = r->titled ? r->title
                        : programname() + ": arena " + std::to_string(space.capacity) +
                              " bytes, release limit " + std::to_string(space.release_limit);
    f.summary = {space.capacity, space.release_limit, r->record.passes(), gcstatistics(),
                 space.used};
    const tracerecord& k = r->record;
    f.record = tracerecord(space.capacity, k.calls(), k.passes(), k.width(), k.series(),
                           k.fullest(), k.refusal());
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
