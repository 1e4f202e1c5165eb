// process.cpp - the clock, process exit and the fatal-error path, and the definition of the
// layer's one state record (pfrecord.h).
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "pfstreams.h"
#include "pfswitch.h"
#include "platform.h"

namespace {

std::int32_t systemclock() { return static_cast<std::int32_t>(std::time(nullptr)); }

}  // namespace

// Constant-initialised: every field has its starting value before any code of the process runs,
// and the clock is the system's from the start, so pf::time never tests for a clock.
constinit pf::detail::record pf::detail::state{.clock = systemclock};

std::int32_t pf::time() { return detail::state.clock(); }

pf::clockfn pf::setclock(clockfn clock) {
  const clockfn previous = detail::state.clock;
  detail::state.clock = clock != nullptr ? clock : systemclock;
  return previous;
}

void pf::exit(int status) {
  out().flush();
  err().flush();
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
