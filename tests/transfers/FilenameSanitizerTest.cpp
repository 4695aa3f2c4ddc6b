/*
 * Checks how untrusted file names become safe names and then free paths in a destination
 * directory. The first tests are tables of input and expected output for sanitize and limitLength,
 * which touch no files. The DestinationTest cases run destinationURL on a real temporary
 * directory, where it sanitizes the offered name, tries numbered variants until one is free and
 * checks where that path resolves. File managers that lie or fail stand in for the real one where
 * a real directory could not easily produce the situation.
 */
#include <gtest/gtest.h>

#include <VeskKit/FilenameSanitizer.hpp>
#include <VeskKit/VeskError.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/FaultyFileManager.hpp"
#include "support/TempDirectory.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// The count is in copies, not bytes: repeat(kEAcute, 125) is 250 bytes long.
std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The promised form of every sanitized name.
void expectSafeComponent(const std::string& name) {
  EXPECT_FALSE(name.empty());
  EXPECT_LE(name.size(), FilenameSanitizer::maxNameBytes);
  EXPECT_NE(name, ".");
  EXPECT_NE(name, "..");
  EXPECT_NE(name.front(), '.');
  EXPECT_NE(name.back(), '.');
  EXPECT_NE(name.back(), ' ');
  // The bytes are read as unsigned because, where char is signed, those from 0x80 up would be
  // negative, fall below 0x20 and fail valid UTF-8 names.
  for (unsigned char c : name) {
    EXPECT_FALSE(c == '/' || c == ':' || c == '\\' || c < 0x20 || c == 0x7F) << int(c);
  }
}

// After an "e" this composes to kEAcute under NFC, so three bytes of input become two in the
// result.
const std::string kCombiningAcute = "\xCC\x81";  // U+0301
const std::string kEAcute = "\xC3\xA9";          // U+00E9
// g + U+0308: no precomposed form, so NFC keeps it as one 3-byte character.
const std::string kGDiaeresis = "g\xCC\x88";
// Man, woman, girl, boy joined by ZWJ: one 25-byte character.
const std::string kFamily =
    "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D\xF0\x9F"
    "\x91\xA6";
// Regional indicators D and E: one 8-byte flag.
const std::string kFlag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";

// The expected values fix how the rules combine. Only the part after the last slash counts,
// forbidden characters are dropped, a leading dot becomes "_" and trailing dots and spaces go. So
// "..\..\x" loses its backslashes to give "....x" and then "_...x", while "..." ends as "_". A
// name that is empty, "." or ".." once the characters are dropped becomes "unnamed".
TEST(FilenameSanitizerTest, SanitizeKeepsOneSafeComponent) {
  struct Case {
    const char* name;
    // A std::string rather than a C string, since some inputs hold NUL bytes that a plain literal
    // would end at; such cases pass the length explicitly.
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"plain name unchanged", "report.pdf", "report.pdf"},
      {"path traversal", "../../etc/passwd", "passwd"},
      {"absolute path", "/etc/shadow", "shadow"},
      {"trailing slash", "dir/", "unnamed"},
      {"only a slash", "/", "unnamed"},
      {"ends in dot-dot component", "a/..", "unnamed"},
      {"colon and backslash removed, not separators", "a:b\\c.txt", "abc.txt"},
      {"windows path", "C:\\Users\\x.doc", "CUsersx.doc"},
      {"backslash traversal", "..\\..\\x", "_...x"},
      {"empty", "", "unnamed"},
      {"single dot", ".", "unnamed"},
      {"two dots", "..", "unnamed"},
      {"three dots", "...", "_"},
      {"hidden file", ".hidden", "_hidden"},
      {"two leading dots", "..x", "_.x"},
      {"trailing dots and spaces", "name. . ", "name"},
      {"leading space kept", " name .txt", " name .txt"},
      {"tab and newline dropped", "a\tb\nc.txt", "abc.txt"},
      {"NUL dropped", std::string("a\0b.txt", 7), "ab.txt"},
      {"DEL dropped",
       "a\x7F"
       "b",
       "ab"},
      {"only control characters", "\x01\x02\t\n\r\x1F\x7F", "unnamed"},
      {"only NULs", std::string(4, '\0'), "unnamed"},
      {"control characters around dots", "\x01.\x02.\x03", "unnamed"},
      {"decomposed accent composed", "e" + kCombiningAcute + ".txt", kEAcute + ".txt"},
      {"non-ASCII kept", "\xE6\x97\xA5\xE6\x9C\xAC.txt", "\xE6\x97\xA5\xE6\x9C\xAC.txt"},
      {"invalid UTF-8 replaced", "\xFF\xFE.txt", "\xEF\xBF\xBD\xEF\xBF\xBD.txt"},
      {"overlong slash is no slash",
       "\xC0\xAF"
       "etc",
       "\xEF\xBF\xBD\xEF\xBF\xBD"
       "etc"},
  };
  const FilenameSanitizer sanitizer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = sanitizer.sanitize(c.input);
    EXPECT_EQ(out, c.expected);
    // Checked apart from the expected value, so a wrong entry in the table cannot approve an
    // unsafe name.
    expectSafeComponent(out);
  }
}

// The limit is 255 bytes, and ".txt" leaves 251 for the stem. That holds 125 two-byte characters
// (250 bytes), 83 of the three-byte ones (249) or 10 families (250); without an extension 31 flags
// fit (248). An extension too long to leave room for a stem is cut with the rest of the name. In
// the last case the stem is a single character of about 400 bytes, so nothing of it fits, and the
// remaining ".txt" has its leading dot replaced.
TEST(FilenameSanitizerTest, LongNamesAreCutBetweenCharactersKeepingTheExtension) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"255 bytes unchanged", repeat("a", 251) + ".txt", repeat("a", 251) + ".txt"},
      {"256 bytes cut", repeat("a", 252) + ".txt", repeat("a", 251) + ".txt"},
      {"300-byte name with .txt", repeat("a", 296) + ".txt", repeat("a", 251) + ".txt"},
      {"300-byte extension cut from the end", "x." + repeat("b", 299), "x." + repeat("b", 253)},
      {"two-byte characters", repeat(kEAcute, 150) + ".txt", repeat(kEAcute, 125) + ".txt"},
      {"decomposed input counted after composition", repeat("e" + kCombiningAcute, 150) + ".txt",
       repeat(kEAcute, 125) + ".txt"},
      {"limit inside a combining sequence", repeat(kGDiaeresis, 100) + ".txt",
       repeat(kGDiaeresis, 83) + ".txt"},
      {"limit inside a ZWJ sequence", repeat(kFamily, 12) + ".txt", repeat(kFamily, 10) + ".txt"},
      {"limit inside a flag, no extension", repeat(kFlag, 40), repeat(kFlag, 31)},
      {"cut exposing a trailing space", repeat("a", 254) + " " + repeat("b", 50), repeat("a", 254)},
      {"cut exposing a trailing dot", repeat("a", 254) + "." + repeat("b", 300), repeat("a", 254)},
      {"stem is one oversized character", "a" + repeat(kCombiningAcute, 200) + ".txt", "_txt"},
  };
  const FilenameSanitizer sanitizer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = sanitizer.sanitize(c.input);
    // The size is printed because names this long are hard to compare by eye.
    EXPECT_EQ(out, c.expected) << out.size() << " bytes";
    expectSafeComponent(out);
  }
}

// Calls limitLength without the other steps of sanitize. The last check shows the difference: the
// leading dot stays, where sanitize would have turned it into "_".
TEST(FilenameSanitizerTest, LengthLimitOnItsOwn) {
  EXPECT_EQ(FilenameSanitizer::limitLength("short"), "short");
  EXPECT_EQ(FilenameSanitizer::limitLength(repeat("a", 300)), repeat("a", 255));
  EXPECT_EQ(FilenameSanitizer::limitLength(repeat("a", 300) + ".txt"), repeat("a", 251) + ".txt");
  // A leading dot is no extension.
  EXPECT_EQ(FilenameSanitizer::limitLength("." + repeat("a", 300)), "." + repeat("a", 254));
}

// Fixture with an empty real directory and a real file manager, built anew for each test. Tests
// that need a misbehaving file manager pass their own to destinationURL instead of files_.
class DestinationTest : public ::testing::Test {
 protected:
  // Creates the file directly in the test directory, or replaces its content if it is already
  // there.
  void touch(const std::string& name, const std::string& content = "old") {
    std::ofstream(dir_.path() / name) << content;
  }
  std::string contentOf(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // destinationURL returns paths with symbolic links resolved. Where the system's temp directory
  // is itself reached through a link, comparing with dir_.path() would fail although the result is
  // right.
  fs::path resolvedDir() const { return fs::canonical(dir_.path()); }

  TempDirectory dir_;
  LocalFileManager files_;
  FilenameSanitizer sanitizer_;
};

// The number has to fit into the 255 bytes too. With a stem of 251 bytes and ".txt", the suffix "
// (1)" takes four bytes from the stem: 247 + 4 + 4 = 255. With two-byte characters 247 bytes hold
// only 123 of them, 246 bytes, so that result is 254 bytes long.
TEST_F(DestinationTest, FindsTheFirstFreeNumberedName) {
  struct Case {
    const char* name;
    std::vector<std::string> existing;
    std::string offered;
    std::string expected;
  };
  const auto stem251 = repeat("a", 251);
  // With " (1)" this extension would need 258 bytes, so the name is treated as having none: it is
  // cut to 251 bytes, "a." and 249 b's, and the number goes at the very end.
  const auto longExtension = "a." + repeat("b", 253);  // extension of 254 bytes
  const std::vector<Case> cases = {
      {"free name", {}, "report.pdf", "report.pdf"},
      {"one collision", {"photo.jpg"}, "photo.jpg", "photo (1).jpg"},
      {"two collisions", {"photo.jpg", "photo (1).jpg"}, "photo.jpg", "photo (2).jpg"},
      {"gap is used", {"photo.jpg", "photo (2).jpg"}, "photo.jpg", "photo (1).jpg"},
      {"suffix before the last extension",
       {"archive.tar.gz"},
       "archive.tar.gz",
       "archive.tar (1).gz"},
      {"no extension", {"notes"}, "notes", "notes (1)"},
      {"sanitized name collides", {"passwd"}, "../../etc/passwd", "passwd (1)"},
      {"fallback collides", {"unnamed"}, "\x01\x02", "unnamed (1)"},
      {"hidden name collides", {"_hidden"}, ".hidden", "_hidden (1)"},
      {"existing directory counts", {}, "sub", "sub (1)"},
      {"longest name, stem shortened for the number",
       {stem251 + ".txt"},
       stem251 + ".txt",
       repeat("a", 247) + " (1).txt"},
      {"longest name, second number",
       {stem251 + ".txt", repeat("a", 247) + " (1).txt"},
       stem251 + ".txt",
       repeat("a", 247) + " (2).txt"},
      {"longest name without extension",
       {repeat("a", 255)},
       repeat("a", 255),
       repeat("a", 251) + " (1)"},
      {"extension leaves no room",
       {longExtension},
       longExtension,
       "a." + repeat("b", 249) + " (1)"},
      {"multi-byte stem shortened by whole characters",
       {repeat(kEAcute, 125) + ".txt"},
       repeat(kEAcute, 125) + ".txt",
       repeat(kEAcute, 123) + " (1).txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty directory. Otherwise "photo (1).jpg" from the case with two
    // collisions would still fill the gap that the next case expects to be used.
    fs::remove_all(dir_.path());
    // Present in every case, though only the case that offers "sub" collides with it.
    fs::create_directories(dir_.path() / "sub");
    for (const auto& name : c.existing) touch(name);

    auto url = sanitizer_.destinationURL(c.offered, dir_.path(), files_);
    EXPECT_EQ(url, resolvedDir() / c.expected);
    EXPECT_EQ(url.parent_path(), resolvedDir());
    // symlink_status does not follow links, so even a dangling link at the returned path would
    // fail this check. It also shows that the path was only chosen and no file was made there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(url)));
    expectSafeComponent(url.filename().string());
  }
}

// The collision lies in the real directory, so it must be found through the link, and the result
// must name the real directory and not the link.
TEST_F(DestinationTest, DirectoryGivenThroughASymbolicLinkIsResolved) {
  fs::create_directories(dir_.path() / "real");
  fs::create_directory_symlink(dir_.path() / "real", dir_.path() / "link");
  std::ofstream(dir_.path() / "real" / "photo.jpg") << "x";

  // Appending an empty component gives the path a trailing separator, the other common way to
  // write a directory.
  for (auto given : {dir_.path() / "link", dir_.path() / "link" / ""}) {
    SCOPED_TRACE(given.string());
    auto url = sanitizer_.destinationURL("photo.jpg", given, files_);
    EXPECT_EQ(url, resolvedDir() / "real" / "photo (1).jpg");
    EXPECT_EQ(url.parent_path(), fs::canonical(dir_.path() / "link"));
  }
}

TEST_F(DestinationTest, CandidateThatIsALinkPointingOutsideIsSkipped) {
  // A sibling of the test directory, so that links to it really lead outside. TempDirectory does
  // not remove it; the test does so itself, here for leftovers of an earlier run and again at the
  // end.
  const auto elsewhere =
      dir_.path().parent_path() / (dir_.path().filename().string() + "-elsewhere");
  fs::remove_all(elsewhere);
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "victim.txt") << "precious";

  // A dangling link leading outside: nothing exists behind it, but a file
  // created through it would land outside, so the name counts as taken.
  fs::create_symlink(elsewhere / "new.txt", dir_.path() / "new.txt");
  EXPECT_EQ(sanitizer_.destinationURL("new.txt", dir_.path(), files_),
            resolvedDir() / "new (1).txt");
  // Looking at the dangling link must not create its target.
  EXPECT_FALSE(fs::exists(elsewhere / "new.txt"));

  // A link to an existing file outside: taken, and the file it points to is
  // never offered for writing.
  fs::create_symlink(elsewhere / "victim.txt", dir_.path() / "victim.txt");
  EXPECT_EQ(sanitizer_.destinationURL("victim.txt", dir_.path(), files_),
            resolvedDir() / "victim (1).txt");
  EXPECT_EQ(contentOf(elsewhere / "victim.txt"), "precious");

  // A link to a directory outside: taken as well.
  fs::create_directory_symlink(elsewhere, dir_.path() / "dir");
  EXPECT_EQ(sanitizer_.destinationURL("dir", dir_.path(), files_), resolvedDir() / "dir (1)");
  fs::remove_all(elsewhere);
}

// Every path exists: the candidates run out.
class EverythingExists : public LocalFileManager {
 public:
  bool fileExists(const Path&) const override {
    ++calls;
    return true;
  }
  // Mutable because fileExists is const.
  mutable int calls = 0;
};

// The candidates are the plain name and the numbers 1 to 9998, which makes the 9999 calls counted
// below. The error carries the name as it was offered, "../photo.jpg", and not the sanitized
// "photo.jpg".
TEST_F(DestinationTest, AllCandidatesTakenFailsWithTheOfferedName) {
  EverythingExists files;
  try {
    sanitizer_.destinationURL("../photo.jpg", dir_.path(), files);
    // Reached only if nothing was thrown; without it the test would pass silently in that case.
    ADD_FAILURE() << "expected unsafeFilename";
  } catch (const VeskError& e) {
    EXPECT_EQ(e, VeskError::unsafeFilename("../photo.jpg"));
  }
  EXPECT_EQ(files.calls, 9999);
}

// The same limit with real files. "n" and the numbers up to 9997 leave 9998 as the last free
// candidate; once that is taken too, the call must fail and not go on to 9999.
TEST_F(DestinationTest, RealCollisionsUpToTheLastNumber) {
  touch("n");
  for (int i = 1; i <= 9997; ++i) touch("n (" + std::to_string(i) + ")");
  EXPECT_EQ(sanitizer_.destinationURL("n", dir_.path(), files_), resolvedDir() / "n (9998)");
  touch("n (9998)");
  try {
    sanitizer_.destinationURL("n", dir_.path(), files_);
    ADD_FAILURE() << "expected unsafeFilename";
  } catch (const VeskError& e) {
    EXPECT_EQ(e, VeskError::unsafeFilename("n"));
  }
}

TEST_F(DestinationTest, FileManagerFailures) {
  // Wraps the real file manager, so calls without a scheduled failure see the actual directory.
  // Each failNext covers a single call, and a failed query reports the path as absent instead of
  // throwing.
  FaultyFileManager faulty(files_);
  touch("photo.jpg");

  // Either existence test alone still sees the file.
  faulty.failNext(FaultyFileManager::Call::fileExists);
  EXPECT_EQ(sanitizer_.destinationURL("photo.jpg", dir_.path(), faulty),
            resolvedDir() / "photo (1).jpg");
  faulty.failNext(FaultyFileManager::Call::attributes);
  EXPECT_EQ(sanitizer_.destinationURL("photo.jpg", dir_.path(), faulty),
            resolvedDir() / "photo (1).jpg");
  // A path that cannot be tested at all counts as free (moving into it
  // without replacing is the caller's guard).
  faulty.failNext(FaultyFileManager::Call::fileExists);
  // Both failures are needed together: with only one of them, photo.jpg was still seen as taken
  // above.
  faulty.failNext(FaultyFileManager::Call::attributes);
  EXPECT_EQ(sanitizer_.destinationURL("photo.jpg", dir_.path(), faulty),
            resolvedDir() / "photo.jpg");

  // Resolving the directory itself fails: the error is passed on.
  faulty.failNext(FaultyFileManager::Call::resolvingSymlinks);
  // The filesystem_error comes through as it is, not turned into a VeskError.
  EXPECT_THROW(sanitizer_.destinationURL("photo.jpg", dir_.path(), faulty), fs::filesystem_error);
}

// Resolves the directory normally and the name "photo.jpg" as `resolveTo`
// says: a link that appeared after the existence test, or no answer at all.
class ResolvesCandidate : public LocalFileManager {
 public:
  // No value means that resolving the candidate throws.
  explicit ResolvesCandidate(std::optional<Path> resolveTo) : resolveTo_(std::move(resolveTo)) {}
  Path resolvingSymlinks(const Path& path) const override {
    // Told apart by file name alone: the directory is resolved through the same method and must
    // get its real answer, or the check under test would have nothing right to compare with.
    if (path.filename() != "photo.jpg") return LocalFileManager::resolvingSymlinks(path);
    if (!resolveTo_) {
      throw fs::filesystem_error("resolve", path, std::make_error_code(std::errc::io_error));
    }
    // Returned without looking at the disk, so the paths in the cases need not exist.
    return *resolveTo_;
  }

 private:
  std::optional<Path> resolveTo_;
};

// photo.jpg does not exist here, so it is the first free candidate and its resolved path decides
// the outcome. The parent must be the directory itself: a path in a subdirectory is refused
// although it starts with the directory's path. The error names the resolved path, or the
// candidate when it could not be resolved.
TEST_F(DestinationTest, ResolvedCandidateMustLieDirectlyInTheDirectory) {
  struct Case {
    const char* name;
    std::optional<fs::path> resolveTo;
    std::optional<fs::path> expectedEscape;  // else the resolved path is returned
  };
  const auto d = resolvedDir();
  const std::vector<Case> cases = {
      {"elsewhere", fs::path("/etc/photo.jpg"), fs::path("/etc/photo.jpg")},
      {"a subdirectory", d / "sub" / "photo.jpg", d / "sub" / "photo.jpg"},
      {"the parent", d.parent_path() / "photo.jpg", d.parent_path() / "photo.jpg"},
      {"cannot be resolved", std::nullopt, d / "photo.jpg"},
      {"another name in the directory", d / "other.jpg", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResolvesCandidate files(c.resolveTo);
    if (!c.expectedEscape) {
      // A different name is accepted as long as the parent is right, and the resolved path is what
      // comes back.
      EXPECT_EQ(sanitizer_.destinationURL("photo.jpg", dir_.path(), files), *c.resolveTo);
      continue;
    }
    try {
      sanitizer_.destinationURL("photo.jpg", dir_.path(), files);
      ADD_FAILURE() << "expected destinationEscape";
    } catch (const VeskError& e) {
      EXPECT_EQ(e, VeskError::destinationEscape(c.expectedEscape->string()));
    }
  }
}

// The destination directory may be missing: its existing part is still resolved and the path is
// built below it, but making the directory is left to the caller.
TEST_F(DestinationTest, NothingIsCreated) {
  auto url = sanitizer_.destinationURL("report.pdf", dir_.path() / "not-yet", files_);
  EXPECT_EQ(url, resolvedDir() / "not-yet" / "report.pdf");
  EXPECT_FALSE(fs::exists(dir_.path() / "not-yet"));
}

}  // namespace
}  // namespace vesk
