#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vesk {

// The levels of the system log. `notice` is the platform log's "default"
// level. `debug` is for what happens per connection or per packet; it is
// dropped unless enabled (Logger::setDebugEnabled, or VESK_DEBUG=1 in the
// environment when the logger is first used).
enum class LogLevel { info, notice, error, debug };

const char* toString(LogLevel level);

// Where log lines go. Implementations must be safe to call from any thread.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(LogLevel level, std::string_view category, std::string_view message) = 0;
};

// The system journal (or syslog when the journal is not built in).
class SystemLogSink final : public LogSink {
 public:
  explicit SystemLogSink(std::string identifier);
  void write(LogLevel level, std::string_view category, std::string_view message) override;

 private:
  std::string identifier_;
};

// Writes lines to standard error; for the command-line host.
class StderrLogSink final : public LogSink {
 public:
  void write(LogLevel level, std::string_view category, std::string_view message) override;
};

// Keeps every line, for tests.
class CapturingLogSink final : public LogSink {
 public:
  struct Entry {
    LogLevel level;
    std::string category;
    std::string message;
    bool operator==(const Entry&) const = default;
  };

  void write(LogLevel level, std::string_view category, std::string_view message) override;
  std::vector<Entry> entries() const;
  bool contains(LogLevel level, std::string_view message) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// The system's one logger (the only global). Messages are fixed texts with
// the platform log's placeholders, rendered by format().
class Logger {
 public:
  static constexpr std::string_view category = "VeskKit";

  static Logger& shared();

  // Replaces the sink; returns the previous one. A null sink drops lines.
  std::shared_ptr<LogSink> setSink(std::shared_ptr<LogSink> sink);

  void log(LogLevel level, std::string_view message);

  template <class... Args>
  void log(LogLevel level, std::string_view pattern, const Args&... args) {
    if (!enabled(level)) return;  // nothing formatted for a dropped line
    log(level, format(pattern, {toArg(args)...}));
  }

  bool debugEnabled() const { return debug_.load(std::memory_order_relaxed); }
  void setDebugEnabled(bool enabled) { debug_.store(enabled, std::memory_order_relaxed); }
  bool enabled(LogLevel level) const { return level != LogLevel::debug || debugEnabled(); }

  // The same, under a category of the caller's own (a plug-in logs under
  // its name, not the framework's).
  void log(std::string_view inCategory, LogLevel level, std::string_view message);

  template <class... Args>
  void log(std::string_view inCategory, LogLevel level, std::string_view pattern,
           const Args&... args) {
    if (!enabled(level)) return;
    log(inCategory, level, format(pattern, {toArg(args)...}));
  }

  // Replaces each placeholder (%{public}s, %{public}ld, %ld, %s, %d, ...) in
  // turn by the next argument's text; "%%" is a percent sign.
  static std::string format(std::string_view pattern, const std::vector<std::string>& args);

 private:
  Logger();
  static std::string toArg(const std::string& s) { return s; }
  static std::string toArg(std::string_view s) { return std::string(s); }
  static std::string toArg(const char* s) { return s; }
  template <class N>
  static std::string toArg(N n) requires std::is_arithmetic_v<N> {
    return std::to_string(n);
  }

  std::mutex mutex_;
  std::shared_ptr<LogSink> sink_;
  std::atomic<bool> debug_;
};

// Installs a sink for a scope (tests), restoring the previous one after.
class ScopedLogSink {
 public:
  explicit ScopedLogSink(std::shared_ptr<LogSink> sink)
      : previous_(Logger::shared().setSink(std::move(sink))) {}
  ~ScopedLogSink() { Logger::shared().setSink(previous_); }
  ScopedLogSink(const ScopedLogSink&) = delete;
  ScopedLogSink& operator=(const ScopedLogSink&) = delete;

 private:
  std::shared_ptr<LogSink> previous_;
};

}  // namespace vesk
