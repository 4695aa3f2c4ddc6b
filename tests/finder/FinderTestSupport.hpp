#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <VeskKit/ContactsFile.hpp>
#include <VeskKit/FileManager.hpp>
#include <VeskKit/SendRequest.hpp>
#include <VeskKit/SharedContainer.hpp>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace vesk::findertest {

namespace fs = std::filesystem;

struct Person {
  std::string owner;
  bool online;
};

// A node id of 64 hex digits that starts with `digit` repeated, so that
// each person is told apart by its first 12 characters.
inline std::string nodeIdFor(char digit) { return std::string(64, digit); }

// Writes the container's contacts file as the contact store would: the
// people in file order (node ids from '1' on), the online ones listed online.
inline std::vector<std::string> writeContacts(const SharedContainer& container,
                                              const std::vector<Person>& people) {
  std::vector<Contact> contacts;
  std::vector<std::string> online;
  std::vector<std::string> ids;
  char digit = '1';
  for (const auto& person : people) {
    auto id = nodeIdFor(digit++);
    ids.push_back(id);
    contacts.emplace_back(id, "laptop", person.owner, WallTime(std::chrono::seconds(1'709'287'500)),
                          std::nullopt);
    if (person.online) online.push_back(id);
  }
  ContactsFile file(1, WallTime(std::chrono::seconds(1'709'287'500)), contacts, online);
  LocalFileManager files;
  files.createDirectories(container.root);
  files.writeAtomically(container.contactsFile(), file.encoded());
  return ids;
}

// The send request files in the container, decoded.
inline std::vector<std::pair<fs::path, SendRequest>> sendRequests(
    const SharedContainer& container) {
  std::vector<std::pair<fs::path, SendRequest>> found;
  std::error_code error;
  if (!fs::is_directory(container.sendRequestsDirectory(), error)) return found;
  LocalFileManager files;
  for (const auto& entry : fs::directory_iterator(container.sendRequestsDirectory())) {
    found.emplace_back(entry.path(), SendRequest::decode(files.readFile(entry.path())));
  }
  return found;
}

// A stand-in for xdg-open: a program named `name` in `directory` that writes
// its argument count and arguments, one a line, into a FIFO beside it, so
// that a test can wait for the call instead of sleeping.
class URLRecorder {
 public:
  explicit URLRecorder(const fs::path& directory, const std::string& name = "xdg-open")
      : program_(directory / name), fifo_(directory / (name + ".calls")) {
    fs::create_directories(directory);
    std::ofstream(program_)
        << "#!/bin/sh\n"
           "{ printf 'argc=%s\\n' \"$#\"; printf '%s\\n' \"$@\"; } > \"$0.calls\"\n";
    fs::permissions(program_, fs::perms(0755));
    ::mkfifo(fifo_.c_str(), 0600);
    reopen();
  }
  ~URLRecorder() {
    if (fd_ >= 0) ::close(fd_);
  }
  URLRecorder(const URLRecorder&) = delete;
  URLRecorder& operator=(const URLRecorder&) = delete;

  const fs::path& program() const { return program_; }
  fs::path directory() const { return program_.parent_path(); }

  // The lines the next call wrote ("argc=N", then each argument), or nullopt
  // when none arrived within `timeout`.
  std::optional<std::vector<std::string>> nextCall(
      std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) == 0) return std::nullopt;
      std::array<char, 4096> buffer;
      auto n = ::read(fd_, buffer.data(), buffer.size());
      if (n > 0) text.append(buffer.data(), std::size_t(n));
      if (n == 0) break;  // the writer has closed its end
    }
    reopen();
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
      auto end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

 private:
  // A FIFO opened without blocking and before any writer reports a hang-up
  // only once a writer has come and gone; reopened for each call.
  void reopen() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);
  }

  fs::path program_;
  fs::path fifo_;
  int fd_ = -1;
};

}  // namespace vesk::findertest
