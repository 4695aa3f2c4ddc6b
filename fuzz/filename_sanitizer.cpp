// Feeds arbitrary names to the sanitizer and checks that every result is one
// safe file-name component and that destinationURL never leaves its
// directory or offers an occupied name.
#include <sys/stat.h>
#include <unicode/ustring.h>

#include <VeskKit/FileManager.hpp>
#include <VeskKit/FilenameSanitizer.hpp>
#include <VeskKit/VeskError.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Prints the name as hex because it may hold NULs, control characters or broken UTF-8; the digits
// let the exact input be rebuilt. The abort is what makes the fuzzer record a finding.
[[noreturn]] void fail(const char* what, std::string_view name) {
  std::fprintf(stderr, "filename_sanitizer: %s for a name of %zu bytes: ", what, name.size());
  for (unsigned char c : name) std::fprintf(stderr, "%02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

// ICU replaces each ill-formed sequence with U+FFFD and counts it, so a count of zero means valid
// input. UTF-16 never needs more units than UTF-8 has bytes, and the extra unit holds the
// terminator.
bool validUtf8(const std::string& text) {
  std::vector<UChar> buffer(text.size() + 1);
  int32_t length = 0;
  int32_t substitutions = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(buffer.data(), int32_t(buffer.size()), &length, text.data(),
                       int32_t(text.size()), 0xFFFD, &substitutions, &status);
  return U_SUCCESS(status) && substitutions == 0;
}

void checkComponent(const std::string& out, std::string_view input) {
  // Has to come first: front() and back() below are undefined on an empty string.
  if (out.empty()) fail("empty result", input);
  if (out.size() > vesk::FilenameSanitizer::maxNameBytes) fail("result too long", input);
  if (out == "." || out == "..") fail("dot name", input);
  if (out.front() == '.') fail("leading dot", input);
  if (out.back() == '.' || out.back() == ' ') fail("trailing dot or space", input);
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative, pass as
  // below 0x20 and condemn every non-ASCII name.
  for (unsigned char c : out) {
    if (c == '/' || c == '\0') fail("separator or NUL", input);
    if (c == ':' || c == '\\' || c < 0x20 || c == 0x7F) fail("forbidden character", input);
  }
  if (!validUtf8(out)) fail("invalid UTF-8", input);
}

// A directory with a few names already taken, among them links that lead
// outside (one dangling), made once per process.
struct Destination {
  fs::path root;
  fs::path directory;
  fs::path outside;

  Destination() {
    char pattern[] = "/tmp/vesk-fuzz-names-XXXXXX";
    if (!::mkdtemp(pattern)) std::abort();
    // Resolves links in the temporary path itself, so that the later comparison of parent
    // directories isn't upset by two spellings of one place.
    root = fs::canonical(pattern);
    directory = root / "destination";
    outside = root / "outside";
    fs::create_directories(directory);
    fs::create_directories(outside);
    for (const char* name : {"unnamed", "a", "a (1)", "photo.jpg", "_", "a.txt"}) {
      std::ofstream(directory / name) << "taken";
    }
    std::ofstream(outside / "victim") << "precious";
    fs::create_symlink(outside / "victim", directory / "victim");
    fs::create_symlink(outside / "nothing", directory / "dangling");
    fs::create_directory_symlink(outside, directory / "out");
  }
  // remove_all deletes the links themselves and doesn't follow them.
  ~Destination() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

}  // namespace

// The directory is built on the first call and reused. Nothing here creates the returned name, so
// each input meets the same set of taken names.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Destination destination;
  static const vesk::LocalFileManager files;
  const vesk::FilenameSanitizer sanitizer;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // Called outside the try, so an exception from sanitize() ends the run: it must produce a name
  // for any input.
  checkComponent(sanitizer.sanitize(input), input);

  try {
    const fs::path url = sanitizer.destinationURL(input, destination.directory, files);
    if (url.parent_path() != destination.directory) fail("destination outside", input);
    checkComponent(url.filename().string(), input);
    struct stat st {};
    // lstat looks at the link itself. For "dangling", stat would fail and the name would seem
    // free, although creating a file through it would write to the outside directory.
    if (::lstat(url.c_str(), &st) == 0) fail("destination already exists", input);
  } catch (const vesk::VeskError& e) {
    // Refusing is safe; anything but these two would be a fault.
    if (e.kind() != vesk::VeskError::Kind::destinationEscape &&
        e.kind() != vesk::VeskError::Kind::unsafeFilename) {
      fail("unexpected error", input);
    }
  }
  return 0;
}
