// runstat.cpp - runs one command and says how long it took and how much memory it held.
//
//   runstat OUTPUT PROGRAM [ARGUMENT...]
//
// Runs PROGRAM (looked up in PATH) with standard output sent to the file OUTPUT, created or
// emptied first (/dev/null to discard it), or, when OUTPUT is "|", into a pipe that runstat
// reads and discards, as a program's output is read by the next one in a pipeline; standard
// input and error are inherited. When it ends, prints one line on runstat's own standard output:
//
//   SECONDS MAXRSS_KIB STATUS CPU_SECONDS
//
// SECONDS is the wall-clock time from just before the fork to the end of the wait, from
// CLOCK_MONOTONIC, with microseconds; CPU_SECONDS is the child's user and system time together,
// as wait4 reports it, and so leaves out runstat's own reading of the pipe; MAXRSS_KIB is the
// child's peak resident set in KiB as wait4 reports it (ru_maxrss, which takes in the children it
// waited for); STATUS is its exit status, 128 + the signal's number when a signal ended it, 127
// when it could not be started. runstat itself exits 0 once it has printed that line, 2 on a wrong
// command line and 1 when the command could not be run at all.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

double seconds(const timespec& t) {
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OUTPUT PROGRAM [ARGUMENT...]\n",
                 argc > 0 ? argv[0] : "runstat");
    return 2;
  }
  const bool piped = std::strcmp(argv[1], "|") == 0;
  int drain = -1;
  int out = -1;
  if (piped) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      std::fprintf(stderr, "runstat: cannot make a pipe: %s\n", std::strerror(errno));
      return 1;
    }
    drain = ends[0];
    out = ends[1];
  } else {
    out = ::open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }
  if (out < 0) {
    std::fprintf(stderr, "runstat: cannot open %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  std::fflush(nullptr);
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  const pid_t child = ::fork();
  if (child < 0) {
    std::fprintf(stderr, "runstat: cannot fork: %s\n", std::strerror(errno));
    return 1;
  }
  if (child == 0) {
    if (::dup2(out, STDOUT_FILENO) < 0) ::_exit(127);
    ::execvp(argv[2], argv + 2);
    std::fprintf(stderr, "runstat: cannot run %s: %s\n", argv[2], std::strerror(errno));
    ::_exit(127);
  }
  ::close(out);
  if (piped) {
    static char sink[1 << 16];
    ssize_t got = 0;
    while ((got = ::read(drain, sink, sizeof sink)) != 0) {
      if (got < 0 && errno != EINTR) break;
    }
    ::close(drain);
  }
  int status = 0;
  rusage usage{};
  pid_t waited;
  do {
    waited = ::wait4(child, &status, 0, &usage);
  } while (waited < 0 && errno == EINTR);
  timespec end{};
  ::clock_gettime(CLOCK_MONOTONIC, &end);
  if (waited < 0) {
    std::fprintf(stderr, "runstat: cannot wait for %s: %s\n", argv[2], std::strerror(errno));
    return 1;
  }
  const int code = WIFEXITED(status)     ? WEXITSTATUS(status)
                   : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                         : 255;
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  std::printf("%.6f %ld %d %.6f\n", seconds(end) - seconds(start), usage.ru_maxrss, code, cpu);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
