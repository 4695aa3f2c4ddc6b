#include <gtest/gtest.h>

#include <VeskHost/SendRequestHandOver.hpp>
#include <VeskKit/SharedContacts.hpp>
#include <fstream>
#include <stdexcept>
#include <support/FaultyFileManager.hpp>
#include <support/TempDirectory.hpp>

namespace vesk::host {
namespace {

namespace fs = std::filesystem;

const Uuid requestId = *Uuid::parse("0B8C6A3E-5D2F-4E1A-9C7B-3F6E2D1A0B9C");
const std::string nodeId(64, 'a');

TEST(SendRequestUrlTest, TakesOnlyTheExactFormWithARequestId) {
  EXPECT_EQ(parseSendRequestUrl("vesk://send?req=0B8C6A3E-5D2F-4E1A-9C7B-3F6E2D1A0B9C"), requestId);
  EXPECT_EQ(parseSendRequestUrl("vesk://send?req=0b8c6a3e-5d2f-4e1a-9c7b-3f6e2d1a0b9c"), requestId);

  // Nothing is tidied up before matching. A trailing space, a percent-encoded dash or an id
  // without dashes is refused even though a lenient parser could still find the id in it.
  const std::string_view refused[] = {
      "",
      "vesk://send?req=",
      "vesk://send",
      "VESK://send?req=0B8C6A3E-5D2F-4E1A-9C7B-3F6E2D1A0B9C",
      "vesk://pair?req=0B8C6A3E-5D2F-4E1A-9C7B-3F6E2D1A0B9C",
      "vesk://send/?req=0B8C6A3E-5D2F-4E1A-9C7B-3F6E2D1A0B9C",
      "vesk://send?id=0B8C6A3E-5D2F-4E1A-9C7B-3F6E2D1A0B9C",
      "vesk://"
      "send?req=0B8C6A3E-5D2F-4E1A-9C7B-3F6E2D1A0B9C&req=0B8C6A3E-5D2F-4E1A-9C7B-3F6E2D1A0B9D",
      "vesk://send?req=0B8C6A3E-5D2F-4E1A-9C7B-3F6E2D1A0B9C#x",
      "vesk://send?req=0B8C6A3E-5D2F-4E1A-9C7B-3F6E2D1A0B9C ",
      " vesk://send?req=0B8C6A3E-5D2F-4E1A-9C7B-3F6E2D1A0B9C",
      "vesk://send?req=0B8C6A3E%2D5D2F-4E1A-9C7B-3F6E2D1A0B9C",
      "vesk://send?req=0B8C6A3E5D2F4E1A9C7B3F6E2D1A0B9C",
      "vesk://send?req=../../etc/passwd",
      "vesk://send?req=0B8C6A3E-5D2F-4E1A-9C7B-3F6E2D1A0B9G",
      "file:///tmp/x",
  };
  for (auto url : refused) {
    EXPECT_THROW(parseSendRequestUrl(url), SendRequestRefused) << url;
  }
}

struct Sent {
  std::string nodeId;
  fs::path path;
  // Lets the tests compare whole vectors, which checks order and count at once.
  bool operator==(const Sent&) const = default;
};

class SendRequestHandOverTest : public ::testing::Test {
 protected:
  SendRequestHandOverTest()
      : container_(temp_.path() / "container"),
        files_(std::make_shared<FaultyFileManager>()),
        handOver_(container_, files_) {}

  void write(const SendRequest& request) { SharedContacts::write(request, container_); }
  // Goes around SendRequest, so a test can store text that is not a valid request. The stream is a
  // temporary and closes at the end of its statement, so the text is on disk when this returns.
  void writeRaw(const std::string& text) {
    container_.createDirectories(*files_);
    std::ofstream(container_.sendRequestFile(requestId)) << text;
  }
  bool requestFileExists() const {
    // Looks at the entry itself without following it, so a symbolic link counts as present
    // whatever its target.
    return fs::exists(fs::symlink_status(container_.sendRequestFile(requestId)));
  }
  SendRequestHandOver::Send recorder() {
    return [this](const std::string& to, const fs::path& path) { sent_.push_back({to, path}); };
  }

  // The order of these members matters: the container's path comes from temp_, and handOver_ is
  // built from container_ and files_. The file manager is shared so that the tests can read its
  // counts.
  TempDirectory temp_;
  SharedContainer container_;
  std::shared_ptr<FaultyFileManager> files_;
  SendRequestHandOver handOver_;
  std::vector<Sent> sent_;
};

TEST_F(SendRequestHandOverTest, HandsEveryPathInOrderThenDisposesOfTheRequest) {
  write(SendRequest(requestId, nodeId, {"/home/ann/a.txt", "/home/ann/b c.pdf"}));

  // The link has the id in lower case while the request was written under one parsed from upper
  // case; both are the same Uuid and so lead to the same file.
  auto outcomes =
      handOver_.open("vesk://send?req=0b8c6a3e-5d2f-4e1a-9c7b-3f6e2d1a0b9c", recorder());

  EXPECT_EQ(sent_, (std::vector<Sent>{{nodeId, "/home/ann/a.txt"}, {nodeId, "/home/ann/b c.pdf"}}));
  EXPECT_EQ(outcomes, (std::vector<SendRequestHandOver::Outcome>{
                          {"/home/ann/a.txt", std::nullopt}, {"/home/ann/b c.pdf", std::nullopt}}));
  EXPECT_FALSE(requestFileExists());
}

TEST_F(SendRequestHandOverTest, APathThatFailsOrCannotBeSentIsReportedAndTheOthersStillGo) {
  // The length of 14 keeps the NUL and the text behind it. Without it the string would end at "/c"
  // and the case would test an ordinary path.
  write(SendRequest(requestId, nodeId,
                    {"/a", "relative/b", std::string("/c\0/etc/passwd", 14), "/d", "/e"}));
  auto outcomes = handOver_.handOver(handOver_.read(requestId),
                                     [&](const std::string& to, const fs::path& path) {
                                       // What the callback throws is caught for this path alone,
                                       // and its text becomes the outcome's error.
                                       if (path == "/d") throw std::runtime_error("no such file");
                                       sent_.push_back({to, path});
                                     });

  // The relative path and the one with a NUL did not reach the callback, which would have recorded
  // them.
  EXPECT_EQ(sent_, (std::vector<Sent>{{nodeId, "/a"}, {nodeId, "/e"}}));
  ASSERT_EQ(outcomes.size(), 5u);
  EXPECT_FALSE(outcomes[0].error);
  EXPECT_EQ(outcomes[1].error, "not an absolute path");
  EXPECT_EQ(outcomes[2].error, "the path holds a NUL character");
  EXPECT_EQ(outcomes[3].error, "no such file");
  EXPECT_FALSE(outcomes[4].error);
  // Three of the five paths failed, yet the request is gone, so opening the same link again does
  // not resend the others.
  EXPECT_FALSE(requestFileExists());
}

TEST_F(SendRequestHandOverTest, ABadRequestIsRefusedAndLeftAsItWas) {
  struct Case {
    const char* what;
    std::string content;  // empty: no file at all
    const char* message;  // a part of the error
  };
  auto other = Uuid::parse("11111111-2222-3333-4444-555555555555")->toString();
  const Case cases[] = {
      {"missing", "", "not found"},
      {"not JSON", "{nope", "cannot be read"},
      {"no paths key", R"({"nodeId":"n","requestId":")" + requestId.toString() + R"("})",
       "cannot be read"},
      {"a path that is not a string",
       R"({"nodeId":"n","paths":[1],"requestId":")" + requestId.toString() + R"("})",
       "cannot be read"},
      {"another id", R"({"nodeId":"n","paths":["/a"],"requestId":")" + other + R"("})",
       "another request id"},
      {"no contact",
       R"({"nodeId":"","paths":["/a"],"requestId":")" + requestId.toString() + R"("})",
       "names no contact"},
      {"no paths", R"({"nodeId":"n","paths":[],"requestId":")" + requestId.toString() + R"("})",
       "lists no file"},
      {"too large", std::string(SendRequestHandOver::maximumRequestBytes + 1, ' '), "too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A refused request stays on disk, so the file of the case before has to be cleared. Removing
    // one that is not there is no error.
    fs::remove(container_.sendRequestFile(requestId));
    if (!c.content.empty()) writeRaw(c.content);
    // Reset after the file is written, because writeRaw uses the same file manager to create
    // directories.
    files_->resetCounts();
    try {
      handOver_.open("vesk://send?req=" + requestId.toString(), recorder());
      ADD_FAILURE() << "handed over";
    } catch (const SendRequestRefused& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
    EXPECT_TRUE(sent_.empty());
    // The file must be there exactly when the case wrote one: not deleted, and not created for
    // "missing".
    EXPECT_EQ(requestFileExists(), !c.content.empty());
    // That the file exists does not rule out a rewrite, so the counts show that neither a removal
    // nor a write was tried.
    EXPECT_EQ(files_->calls(FaultyFileManager::Call::removeItem), 0);
    EXPECT_EQ(files_->calls(FaultyFileManager::Call::writeAtomically), 0);
  }
}

TEST_F(SendRequestHandOverTest, ALinkInPlaceOfTheRequestIsNeitherFollowedNorRemoved) {
  auto elsewhere = temp_.path() / "elsewhere.json";
  // The target is a valid request with the right id, so the link itself is what gets it refused.
  std::ofstream(elsewhere) << SendRequest(requestId, nodeId, {"/a"}).toJson().dump();
  container_.createDirectories(*files_);
  fs::create_symlink(elsewhere, container_.sendRequestFile(requestId));

  EXPECT_THROW(handOver_.read(requestId), SendRequestRefused);
  EXPECT_TRUE(fs::exists(elsewhere));
  EXPECT_TRUE(requestFileExists());
}

TEST_F(SendRequestHandOverTest, ARefusedUrlTouchesNoFile) {
  // A good request is waiting under this id, so the refusal can come from nothing but the extra
  // parameter.
  write(SendRequest(requestId, nodeId, {"/a"}));
  files_->resetCounts();
  EXPECT_THROW(handOver_.open("vesk://send?req=" + requestId.toString() + "&x=1", recorder()),
               SendRequestRefused);
  // Goes through all kinds of call, reads included: the link is judged before the disk is touched.
  for (std::size_t call = 0; call < FaultyFileManager::callKinds; ++call) {
    EXPECT_EQ(files_->calls(FaultyFileManager::Call(call)), 0) << "call kind " << call;
  }
  EXPECT_TRUE(requestFileExists());
  EXPECT_TRUE(sent_.empty());
}

}  // namespace
}  // namespace vesk::host
