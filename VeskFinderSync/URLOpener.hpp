#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace vesk {

// Asks the desktop to open a URL with the application that handles its
// scheme. Implementations must be safe to call from any thread.
class URLOpener {
 public:
  virtual ~URLOpener() = default;
  // True when the request was handed on; says nothing of what the handler
  // did with it.
  virtual bool open(const std::string& url) = 0;
};

// Runs a program (xdg-open unless told otherwise, found through PATH) with
// the URL as its only argument, without a shell, so that nothing in the URL
// can change what runs. Does not wait for it: the handler may take as long
// as it likes, and the child is reaped in the background.
class ProcessURLOpener final : public URLOpener {
 public:
  explicit ProcessURLOpener(std::string program = "xdg-open");

  bool open(const std::string& url) override;

  // Starts the program and leaves the child to the caller to wait for;
  // nullopt when it could not be started.
  std::optional<pid_t> start(const std::string& url) const;

 private:
  std::string program_;
};

}  // namespace vesk
