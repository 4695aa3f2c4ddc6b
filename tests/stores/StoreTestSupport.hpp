#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <VeskKit/Bytes.hpp>
#include <VeskKit/Clock.hpp>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "support/FaultyFileManager.hpp"
#include "support/TempDirectory.hpp"

namespace vesk::storetest {

using vesk::TempDirectory;

inline std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeText(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Runs `script` with python3 on `argument` and returns what it prints, or
// "exit <status>" followed by its output when it does not succeed.
inline std::string runPython(const std::filesystem::path& directory, const std::string& script,
                             const std::filesystem::path& argument) {
  auto scriptPath = directory / "check.py";
  writeText(scriptPath, script);
  std::string command = "python3 '" + scriptPath.string() + "' '" + argument.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "popen failed";
  std::string out;
  std::array<char, 4096> buffer;
  while (auto n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  int status = ::pclose(pipe);
  if (status != 0) return "exit " + std::to_string(status) + "\n" + out;
  return out;
}

// Ways in which loading a store's file at `file` can go, for a store that
// reads it through `files`: only a file that is not there reads as empty;
// `fails` cases must raise filesystem_error and change nothing, the others
// load `found` (the file's content, else nothing).
struct LoadCase {
  const char* what;
  std::function<void()> spoil;
  bool fails;
  bool found;
};

inline std::vector<LoadCase> loadCases(const std::filesystem::path& file,
                                       FaultyFileManager& files) {
  namespace fs = std::filesystem;
  using Call = FaultyFileManager::Call;
  auto failing = [&files, file](std::errc code) {
    files.failNext(Call::readFile,
                   fs::filesystem_error("injected", file, std::make_error_code(code)));
  };
  return {
      {"an existence check that fails", [&files] { files.failAlways(Call::fileExists); }, false,
       true},
      {"EACCES", [failing] { failing(std::errc::permission_denied); }, true, false},
      {"EIO", [failing] { failing(std::errc::io_error); }, true, false},
      {"ELOOP",
       [file] {
         fs::remove(file);
         fs::create_symlink(file.filename(), file);
       },
       true, false},
      {"ENOENT", [failing] { failing(std::errc::no_such_file_or_directory); }, false, false},
  };
}

// A file manager whose atomic writes wait, once they have begun, until the
// test opens the gate: a store that wrote on its strand would hold it (and
// one of the runtime's threads) that long.
class GatedFileManager : public FaultyFileManager {
 public:
  void writeAtomically(const Path& path, ByteView data,
                       std::filesystem::perms permissions = std::filesystem::perms(0644)) override {
    {
      std::lock_guard lock(mutex_);
      if (!entered_) {
        entered_ = true;
        enteredPromise_.set_value();
      }
    }
    gate_.wait();
    FaultyFileManager::writeAtomically(path, data, permissions);
  }
  // True once a write has begun, within `limit`.
  bool waitForWrite(std::chrono::seconds limit = std::chrono::seconds(10)) {
    return enteredFuture_.wait_for(limit) == std::future_status::ready;
  }
  void open() { opener_.set_value(); }

 private:
  std::mutex mutex_;
  bool entered_ = false;
  std::promise<void> enteredPromise_;
  std::shared_future<void> enteredFuture_ = enteredPromise_.get_future().share();
  std::promise<void> opener_;
  std::shared_future<void> gate_ = opener_.get_future().share();
};

// 2024-03-01T10:05:00Z plus `seconds`.
inline WallTime at(std::int64_t seconds = 0) {
  return WallTime(std::chrono::seconds(1'709'287'500 + seconds));
}

}  // namespace vesk::storetest
