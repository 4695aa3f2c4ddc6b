#pragma once

// Runs a shell command line and collects what it wrote and how it ended.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace vesk {

struct ProgramRun {
  int status;
  std::string out;
  std::string err;
};

// `command` with its stderr sent to `errFile`, which is read back.
inline ProgramRun runCommand(const std::string& command, const std::filesystem::path& errFile) {
  FILE* pipe = ::popen((command + " 2>" + errFile.string()).c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  ProgramRun result{};
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    result.out.append(buffer, n);
  }
  int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream err(errFile);
  result.err.assign(std::istreambuf_iterator<char>(err), {});
  return result;
}

}  // namespace vesk
