/*
 * Filters log lines by level and hands them to one replaceable sink: the system log, standard
 * error or an in-memory list. Logger's mutex guards only the sink pointer, not the write itself,
 * so writes from several threads can overlap and a sink has to do its own locking, as
 * CapturingLogSink does. Placeholders are rendered by format before a line reaches the sink.
 */
#include <syslog.h>

#include <VeskKit/Logger.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#ifdef VESK_HAVE_SYSTEMD
#include <systemd/sd-journal.h>
#endif

namespace vesk {

const char* toString(LogLevel level) {
  switch (level) {
    case LogLevel::info:
      return "info";
    case LogLevel::notice:
      return "default";
    case LogLevel::error:
      return "error";
    case LogLevel::debug:
      return "debug";
  }
  return "?";
}

namespace {
int priority(LogLevel level) {
  switch (level) {
    case LogLevel::info:
      return LOG_INFO;
    case LogLevel::notice:
      return LOG_NOTICE;
    case LogLevel::error:
      return LOG_ERR;
    case LogLevel::debug:
      return LOG_DEBUG;
  }
  return LOG_NOTICE;
}
}  // namespace

SystemLogSink::SystemLogSink(std::string identifier) : identifier_(std::move(identifier)) {}

void SystemLogSink::write(LogLevel level, std::string_view category, std::string_view message) {
#ifdef VESK_HAVE_SYSTEMD
  // Each field is a format string followed by its arguments, and the list must end with a null
  // pointer. The views need not be NUL-terminated, so their lengths are passed along.
  sd_journal_send("MESSAGE=%.*s", int(message.size()), message.data(), "PRIORITY=%d",
                  priority(level), "SYSLOG_IDENTIFIER=%s", identifier_.c_str(),
                  "VESK_CATEGORY=%.*s", int(category.size()), category.data(), nullptr);
#else
  (void)category;
  // The message is an argument, not the format, so a percent sign in it is printed as it stands.
  syslog(priority(level), "%.*s", int(message.size()), message.data());
#endif
}

void StderrLogSink::write(LogLevel level, std::string_view category, std::string_view message) {
  std::fprintf(stderr, "[%.*s %s] %.*s\n", int(category.size()), category.data(), toString(level),
               int(message.size()), message.data());
}

void CapturingLogSink::write(LogLevel level, std::string_view category, std::string_view message) {
  std::lock_guard lock(mutex_);
  entries_.push_back({level, std::string(category), std::string(message)});
}

std::vector<CapturingLogSink::Entry> CapturingLogSink::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

// Matches the whole rendered message, not a part of it.
bool CapturingLogSink::contains(LogLevel level, std::string_view message) const {
  std::lock_guard lock(mutex_);
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return e.level == level && e.message == message; });
}

void CapturingLogSink::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

namespace {
bool debugFromEnvironment() {
  const char* value = std::getenv("VESK_DEBUG");
  return value && std::string_view(value) == "1";
}
}  // namespace

Logger::Logger() : sink_(std::make_shared<SystemLogSink>("vesk")), debug_(debugFromEnvironment()) {}

// Built on first use, which is when VESK_DEBUG is read; later changes to the environment have no
// effect.
Logger& Logger::shared() {
  static Logger logger;
  return logger;
}

std::shared_ptr<LogSink> Logger::setSink(std::shared_ptr<LogSink> sink) {
  std::lock_guard lock(mutex_);
  // After the swap the parameter holds the old sink. A thread that copied it earlier may still be
  // writing to it when this returns.
  std::swap(sink_, sink);
  return sink;
}

void Logger::log(LogLevel level, std::string_view message) { log(category, level, message); }

void Logger::log(std::string_view inCategory, LogLevel level, std::string_view message) {
  if (!enabled(level)) return;
  // This copy keeps the sink alive if setSink replaces it during the write.
  std::shared_ptr<LogSink> sink;
  {
    std::lock_guard lock(mutex_);
    sink = sink_;
  }
  if (sink) sink->write(level, inCategory, message);
}

// "%{public}s: %ld%%" with "disk" and "93" gives "disk: 93%". Missing arguments become empty text
// and surplus ones are ignored.
std::string Logger::format(std::string_view pattern, const std::vector<std::string>& args) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') {
      out.push_back(pattern[i]);
      continue;
    }
    if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    if (j < pattern.size() && pattern[j] == '{') {
      auto close = pattern.find('}', j);
      // With no closing brace, the rest of the pattern is copied unchanged.
      if (close == std::string_view::npos) {
        out.append(pattern.substr(i));
        break;
      }
      j = close + 1;
    }
    while (j < pattern.size() && (pattern[j] == 'l' || pattern[j] == 'h' || pattern[j] == 'z')) ++j;
    if (j < pattern.size() &&
        std::string_view("sduif@").find(pattern[j]) != std::string_view::npos) {
      out.append(next < args.size() ? args[next] : std::string());
      ++next;
      // The loop's own increment then steps past the conversion letter.
      i = j;
    } else {
      // Not a known placeholder: only the percent sign is copied and scanning resumes right after
      // it, so "5% off" stays as it is.
      out.push_back('%');
    }
  }
  return out;
}

}  // namespace vesk
