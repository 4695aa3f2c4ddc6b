// Points libsecret at its file backend in a private temporary file before any
// test runs, so that the secret-service keychain is tested for real without a
// desktop session and never touches the user's own keyring.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

class SecretServiceTestBackend : public ::testing::Environment {
 public:
  void SetUp() override {
    file_ = std::filesystem::temp_directory_path() /
            ("vesk-secret-service-" + std::to_string(::getpid()) + ".keyring");
    std::filesystem::remove(file_);
    ::setenv("SECRET_BACKEND", "file", 1);
    ::setenv("SECRET_FILE_TEST_PATH", file_.c_str(), 1);
    ::setenv("SECRET_FILE_TEST_PASSWORD", "vesk-tests", 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove(file_, ec);
    std::filesystem::remove(file_.string() + "~", ec);  // the backend's backup copy
  }

 private:
  std::filesystem::path file_;
};

[[maybe_unused]] auto* const environment =
    ::testing::AddGlobalTestEnvironment(new SecretServiceTestBackend);

}  // namespace

// libsecret's file backend leaks a few bytes inside GIO when it stores an
// item (libsecret 0.20.5, GLib 2.74: g_strdup under
// secret_password_storev_binary_sync). GLib has no frame pointers, so the
// leak's stack ends in GLib and only a GLib-wide pattern matches it; nothing
// else in this program allocates through GLib.
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }
