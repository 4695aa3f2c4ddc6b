#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <VeskFinderSync/URLOpener.hpp>
#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace vesk {

ProcessURLOpener::ProcessURLOpener(std::string program) : program_(std::move(program)) {}

std::optional<pid_t> ProcessURLOpener::start(const std::string& url) const {
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) return std::nullopt;
  // The host may block or ignore signals on its threads; the program should
  // start with the defaults.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv = {const_cast<char*>(program_.c_str()), const_cast<char*>(url.c_str()),
                             nullptr};
  pid_t pid = 0;
  int result = posix_spawnp(&pid, program_.c_str(), nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (result != 0) return std::nullopt;
  return pid;
}

bool ProcessURLOpener::open(const std::string& url) {
  auto pid = start(url);
  if (!pid) return false;
  auto reap = [child = *pid] {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  };
  try {
    std::thread(reap).detach();
  } catch (const std::system_error&) {
    // No thread to spare: wait here rather than leave a zombie behind.
    reap();
  }
  return true;
}

}  // namespace vesk
