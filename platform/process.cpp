// process.cpp - the clock, process exit and the fatal-error path, the threads' ends, and the
// definition of the layer's process-wide record (pfrecord.h).
#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "pfstreams.h"
#include "pfswitch.h"
#include "platform.h"

namespace {

std::int32_t systemclock() { return static_cast<std::int32_t>(std::time(nullptr)); }

// The key whose value, in each thread that set one, is the function to run at its end. One key
// for the process, made on the first use of any thread; a key of the first few that a process
// makes keeps its values in the thread's own descriptor, with no allocation.
struct endkey {
  pthread_key_t key{};
  bool made = false;
  endkey() {
    made = ::pthread_key_create(&key, [](void* fn) {
             // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): stored as below
             reinterpret_cast<void (*)()>(fn)();
           }) == 0;
  }
  // Deleted as the code that made it is unloaded (a module closed with dlclose) or the process
  // exits, so that a thread still running then never calls a function that is no longer there;
  // what it would have given back stays with it.
  ~endkey() {
    if (made) (void)::pthread_key_delete(key);
  }
  endkey(const endkey&) = delete;
  endkey& operator=(const endkey&) = delete;
};

}  // namespace

// Constant-initialised: every field has its starting value before any code of the process runs,
// and the clock is the system's from the start, so pf::time never tests for a clock.
constinit pf::detail::record pf::detail::state{.clock = systemclock};

bool pf::mainthread() { return ::gettid() == ::getpid(); }

bool pf::atthreadend(void (*fn)()) {
  static const endkey ends;
  // A function's address kept as the key's value, which POSIX lets a void* hold.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  return ends.made && ::pthread_setspecific(ends.key, reinterpret_cast<void*>(fn)) == 0;
}

std::int32_t pf::time() { return detail::state.clock(); }

pf::clockfn pf::setclock(clockfn clock) {
  const clockfn previous = detail::state.clock;
  detail::state.clock = clock != nullptr ? clock : systemclock;
  return previous;
}

void pf::exit(int status) {
  out().flush();
  err().flush();
  // Keeps the low eight bits: 256 ends as 0, -1 as 255.
  std::exit(status & 0xFF);
}

void pf::fatal(const char* message, const char* detail) {
  // `detail` is the parameter here, so the record is named in full.
  const fatalfn handler = pf::detail::state.fatal;
  if (handler != nullptr) handler(message, detail);
  err() << message << detail;
  exit(1);
}

pf::fatalfn pf::setfatal(fatalfn handler) {
  const fatalfn previous = detail::state.fatal;
  detail::state.fatal = handler;
  return previous;
}
