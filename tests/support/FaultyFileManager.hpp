#pragma once

// A FileManager for tests: forwards every call to a real file manager, and can
// be told to fail chosen calls, once or every time. It also counts calls, so a
// test can tell that an operation wrote nothing.
//
// A failing call that may throw throws the error it was given, or by default a
// std::filesystem::filesystem_error with EIO naming the call's path. The query
// calls (fileExists, isReadableFile, isDirectory, attributes) never throw by
// contract; failing one makes it report the path as absent.
//
// Safe to use from several threads at once.

#include <VeskKit/FileManager.hpp>
#include <array>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

namespace vesk {

class FaultyFileManager : public FileManager {
 public:
  enum class Call : std::size_t {
    fileExists,
    isReadableFile,
    isDirectory,
    attributes,
    createDirectories,
    readFile,
    writeAtomically,
    moveItem,
    removeItem,
    setPermissions,
    resolvingSymlinks,
    availableCapacity,
  };
  static constexpr std::size_t callKinds = std::size_t(Call::availableCapacity) + 1;

  // Forwards to a LocalFileManager of its own.
  FaultyFileManager() : owned_(std::make_unique<LocalFileManager>()), inner_(*owned_) {}
  // Forwards to `inner`, which must outlive this object.
  explicit FaultyFileManager(FileManager& inner) : inner_(inner) {}

  // The next call of that kind fails (after the ones already scheduled).
  // A null error means the default EIO error.
  void failNext(Call call, std::exception_ptr error = nullptr) { failTimes(call, 1, error); }

  template <class E>
  requires std::is_base_of_v<std::exception, E>
  void failNext(Call call, const E& error) { failNext(call, std::make_exception_ptr(error)); }

  // The next `times` calls of that kind fail.
  void failTimes(Call call, int times, std::exception_ptr error = nullptr) {
    std::lock_guard lock(mutex_);
    auto& s = slot(call);
    s.remaining += times;
    s.error = error;
  }

  // Every call of that kind fails until clear().
  void failAlways(Call call, std::exception_ptr error = nullptr) {
    std::lock_guard lock(mutex_);
    auto& s = slot(call);
    s.always = true;
    s.error = error;
  }

  template <class E>
  requires std::is_base_of_v<std::exception, E>
  void failAlways(Call call, const E& error) { failAlways(call, std::make_exception_ptr(error)); }

  void clear(Call call) {
    std::lock_guard lock(mutex_);
    auto& s = slot(call);
    s.remaining = 0;
    s.always = false;
    s.error = nullptr;
  }

  void clearAll() {
    for (std::size_t i = 0; i < callKinds; ++i) clear(Call(i));
  }

  // Calls made of that kind, failed ones included.
  int calls(Call call) const {
    std::lock_guard lock(mutex_);
    return slots_[std::size_t(call)].calls;
  }
  // Calls of that kind that were made to fail.
  int failures(Call call) const {
    std::lock_guard lock(mutex_);
    return slots_[std::size_t(call)].failures;
  }
  void resetCounts() {
    std::lock_guard lock(mutex_);
    for (auto& s : slots_) s.calls = s.failures = 0;
  }

  // Makes availableCapacity() report `bytes` instead of asking the volume
  // (a scheduled failure still wins); nullopt goes back to the real value.
  void setAvailableCapacity(std::optional<std::int64_t> bytes) {
    std::lock_guard lock(mutex_);
    capacity_ = bytes;
  }

  bool fileExists(const Path& path) const override {
    return enter(Call::fileExists) ? false : inner_.fileExists(path);
  }
  bool isReadableFile(const Path& path) const override {
    return enter(Call::isReadableFile) ? false : inner_.isReadableFile(path);
  }
  bool isDirectory(const Path& path) const override {
    return enter(Call::isDirectory) ? false : inner_.isDirectory(path);
  }
  std::optional<Attributes> attributes(const Path& path) const override {
    if (enter(Call::attributes)) return std::nullopt;
    return inner_.attributes(path);
  }

  void createDirectories(const Path& path) override {
    throwIfFailing(Call::createDirectories, path);
    inner_.createDirectories(path);
  }
  Bytes readFile(const Path& path) const override {
    throwIfFailing(Call::readFile, path);
    return inner_.readFile(path);
  }
  void writeAtomically(const Path& path, ByteView data,
                       std::filesystem::perms permissions = std::filesystem::perms(0644)) override {
    throwIfFailing(Call::writeAtomically, path);
    inner_.writeAtomically(path, data, permissions);
  }
  void moveItem(const Path& from, const Path& to) override {
    throwIfFailing(Call::moveItem, to);
    inner_.moveItem(from, to);
  }
  void removeItem(const Path& path) override {
    throwIfFailing(Call::removeItem, path);
    inner_.removeItem(path);
  }
  void setPermissions(const Path& path, std::filesystem::perms permissions) override {
    throwIfFailing(Call::setPermissions, path);
    inner_.setPermissions(path, permissions);
  }
  Path resolvingSymlinks(const Path& path) const override {
    throwIfFailing(Call::resolvingSymlinks, path);
    return inner_.resolvingSymlinks(path);
  }
  std::int64_t availableCapacity(const Path& path) const override {
    throwIfFailing(Call::availableCapacity, path);
    {
      std::lock_guard lock(mutex_);
      if (capacity_) return *capacity_;
    }
    return inner_.availableCapacity(path);
  }

  static const char* name(Call call) {
    static constexpr std::array<const char*, callKinds> names = {
        "fileExists",        "isReadableFile", "isDirectory",       "attributes",
        "createDirectories", "readFile",       "writeAtomically",   "moveItem",
        "removeItem",        "setPermissions", "resolvingSymlinks", "availableCapacity"};
    return names[std::size_t(call)];
  }

 private:
  struct Slot {
    int remaining = 0;
    bool always = false;
    std::exception_ptr error;
    int calls = 0;
    int failures = 0;
  };

  Slot& slot(Call call) { return slots_[std::size_t(call)]; }

  // Counts the call; returns the error to raise when it is to fail, or an
  // empty optional when it goes through.
  std::optional<std::exception_ptr> take(Call call) const {
    std::lock_guard lock(mutex_);
    auto& s = slots_[std::size_t(call)];
    ++s.calls;
    if (!s.always && s.remaining == 0) return std::nullopt;
    if (!s.always) --s.remaining;
    ++s.failures;
    return s.error;
  }

  bool enter(Call call) const { return take(call).has_value(); }

  void throwIfFailing(Call call, const Path& path) const {
    auto error = take(call);
    if (!error) return;
    if (*error) std::rethrow_exception(*error);
    throw std::filesystem::filesystem_error(std::string("injected ") + name(call) + " failure",
                                            path, std::make_error_code(std::errc::io_error));
  }

  std::unique_ptr<FileManager> owned_;
  FileManager& inner_;
  mutable std::mutex mutex_;
  mutable std::array<Slot, callKinds> slots_{};
  std::optional<std::int64_t> capacity_;
};

}  // namespace vesk
