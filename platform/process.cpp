// process.cpp - the clock, process exit and the fatal-error path.
#include <cstdlib>
#include <ctime>

#include "platform.h"

namespace {

std::int32_t systemclock() { return static_cast<std::int32_t>(std::time(nullptr)); }

// Never null, since setclock turns a null into systemclock, so time() calls it unchecked.
pf::clockfn currentclock = systemclock;
pf::fatalfn fatalhandler = nullptr;

}  // namespace

std::int32_t pf::time() { return currentclock(); }

pf::clockfn pf::setclock(clockfn clock) {
  const clockfn previous = currentclock;
  currentclock = clock != nullptr ? clock : systemclock;
  return previous;
}

void pf::exit(int status) {
  out().flush();
  err().flush();
  // Keeps the low eight bits: 256 ends as 0, -1 as 255.
  std::exit(status & 0xFF);
}

void pf::fatal(const char* message, const char* detail) {
  // A handler that returns does not prevent the exit: the message is still written and the status
  // is 1.
  if (fatalhandler != nullptr) fatalhandler(message, detail);
  err() << message << detail;
  exit(1);
}

pf::fatalfn pf::setfatal(fatalfn handler) {
  const fatalfn previous = fatalhandler;
  fatalhandler = handler;
  return previous;
}
