#pragma once

// A real coturn for one test, on loopback: a free port, a long-term user of
// the test's own, no configuration file, its log and database in the test's
// directory. Killed at the end.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/ip/udp.hpp>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace peernet::test {

// A UDP port on 127.0.0.1 that nothing holds right now.
inline std::uint16_t freeUdpPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline std::string randomText(std::size_t n) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += letters[rd() % (sizeof letters - 1)];
  return out;
}

class Coturn {
 public:
  struct Options {
    int userQuota = 0;      // concurrent allocations per user; 0: no limit
    bool alsoIpv6 = false;  // also listens on ::1 (its relayed addresses stay on 127.0.0.1)
  };

  explicit Coturn(const std::filesystem::path& dir) : Coturn(dir, Options{}) {}
  Coturn(const std::filesystem::path& dir, Options options)
      : dir_(dir), user_("u" + randomText(8)), password_(randomText(24)) {
    port_ = freeUdpPort();
    std::vector<std::string> args = {"turnserver",
                                     "-n",  // no configuration file: only these flags
                                     "--listening-ip",
                                     "127.0.0.1",
                                     "--listening-port",
                                     std::to_string(port_),
                                     "--relay-ip",
                                     "127.0.0.1",
                                     "--allow-loopback-peers",
                                     "--lt-cred-mech",
                                     "--realm",
                                     "vesk.test",
                                     "--user",
                                     user_ + ":" + password_,
                                     "--userdb",
                                     (dir / "turndb").string(),
                                     "--pidfile",
                                     (dir / "turnserver.pid").string(),
                                     "--log-file",
                                     logPath().string(),
                                     "--simple-log",
                                     "--no-stdout-log",
                                     "--no-cli",
                                     "--no-tls",
                                     "--no-dtls",
                                     "--no-tcp",
                                     "--no-rfc5780",
                                     "--relay-threads",
                                     "1"};
    if (options.alsoIpv6) {
      args.push_back("--listening-ip");
      args.push_back("::1");
    }
    if (options.userQuota > 0) {
      args.push_back("--user-quota");
      args.push_back(std::to_string(options.userQuota));
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      // Dies with the test, should the test crash before killing it (with
      // the thread that made it, in fact: make it on the test's own).
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() == 1) ::_exit(127);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      ::execvp("turnserver", argv.data());
      ::_exit(127);
    }
  }
  ~Coturn() { kill(); }
  Coturn(const Coturn&) = delete;
  Coturn& operator=(const Coturn&) = delete;

  asio::ip::udp::endpoint address() const {
    return {asio::ip::make_address_v4("127.0.0.1"), port_};
  }
  std::uint16_t port() const { return port_; }
  std::string name() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }

  // Dies at once, as a server that crashes.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::string log() const {
    std::ifstream in(logPath());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::filesystem::path logPath() const { return dir_ / "turnserver.log"; }

  std::filesystem::path dir_;
  std::string user_;
  std::string password_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace peernet::test
