// process.cpp - the clock, process exit and the fatal-error path.
#include <cstdlib>
#include <ctime>

#include "platform/platform.h"

namespace {

std::int32_t systemclock() { return static_cast<std::int32_t>(std::time(nullptr)); }

pfclockfn currentclock = systemclock;
pffatalfn fatalhandler = nullptr;

}  // namespace

std::int32_t pftime() { return currentclock(); }

pfclockfn pfsetclock(pfclockfn clock) {
  const pfclockfn previous = currentclock;
  currentclock = clock != nullptr ? clock : systemclock;
  return previous;
}

void pfexit(int status) {
  pfout().flush();
  pferr().flush();
  std::exit(status & 0xFF);
}

void pffatal(const char* message, const char* detail) {
  if (fatalhandler != nullptr) fatalhandler(message, detail);
  pferr() << message << detail;
  pfexit(1);
}

pffatalfn pfsetfatal(pffatalfn handler) {
  const pffatalfn previous = fatalhandler;
  fatalhandler = handler;
  return previous;
}
