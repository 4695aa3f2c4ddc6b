// The item semantics every Keychain keeps, run against each implementation.

#include <gtest/gtest.h>
#include <unistd.h>

#include <VeskKit/InMemoryKeychain.hpp>
#include <functional>
#include <memory>
#ifdef VESK_HAVE_LIBSECRET
#include <VeskKit/SecretServiceKeychain.hpp>
#endif

namespace vesk {
namespace {

namespace status = keychainStatus;
constexpr auto accessible = KeychainAccessibility::afterFirstUnlockThisDeviceOnly;

struct Implementation {
  const char* name;
  // Called once per test, so in-memory items never carry over from one test to another.
  std::function<std::shared_ptr<Keychain>()> make;
};

std::vector<Implementation> implementations() {
  std::vector<Implementation> all = {
      {"InMemory", [] { return std::make_shared<InMemoryKeychain>(); }},
  };
#ifdef VESK_HAVE_LIBSECRET
  all.push_back({"SecretService", [] { return std::make_shared<SecretServiceKeychain>(); }});
#endif
  return all;
}

class KeychainContract : public ::testing::TestWithParam<Implementation> {
 protected:
  // Builds the query for a local, non-synchronizable item. No test removes what it adds, so the
  // service carries the test name and process id to keep items in a lasting keyring apart, for
  // instance "org.vesk.tests.MissingItemIsNotFound/InMemory.4242".
  KeychainQuery query(std::string account) const {
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return {KeychainItemClass::genericPassword,
            std::string("org.vesk.tests.") + info->name() + "." + std::to_string(::getpid()),
            std::move(account), false};
  }

  // GetParam() already works in a member initializer, since GoogleTest sets the parameter before
  // it constructs the fixture.
  std::shared_ptr<Keychain> keychain_ = GetParam().make();
};

TEST_P(KeychainContract, MissingItemIsNotFound) {
  EXPECT_EQ(keychain_->copyMatching(query("a")).status, status::itemNotFound);
  EXPECT_EQ(keychain_->update(query("a"), asBytes("x")), status::itemNotFound);
  // The repeated lookup catches an update that reports itemNotFound and yet leaves an item behind.
  EXPECT_EQ(keychain_->copyMatching(query("a")).status, status::itemNotFound)
      << "an update of a missing item created it";
}

TEST_P(KeychainContract, AddedItemIsFoundWithItsData) {
  ASSERT_EQ(keychain_->add(query("a"), asBytes("first"), accessible), status::success);
  auto found = keychain_->copyMatching(query("a"));
  EXPECT_EQ(found.status, status::success);
  EXPECT_EQ(found.data, std::optional<Bytes>(Bytes{'f', 'i', 'r', 's', 't'}));
}

TEST_P(KeychainContract, SecondAddIsADuplicateAndChangesNothing) {
  ASSERT_EQ(keychain_->add(query("a"), asBytes("first"), accessible), status::success);
  // The status alone is not enough: the lookup that follows shows that the refused add did not
  // overwrite "first".
  EXPECT_EQ(keychain_->add(query("a"), asBytes("second"), accessible), status::duplicateItem);
  EXPECT_EQ(keychain_->copyMatching(query("a")).data,
            std::optional<Bytes>(Bytes{'f', 'i', 'r', 's', 't'}));
}

TEST_P(KeychainContract, UpdateReplacesTheData) {
  ASSERT_EQ(keychain_->add(query("a"), asBytes("first"), accessible), status::success);
  EXPECT_EQ(keychain_->update(query("a"), asBytes("2nd")), status::success);
  EXPECT_EQ(keychain_->copyMatching(query("a")).data, std::optional<Bytes>(Bytes{'2', 'n', 'd'}));
}

TEST_P(KeychainContract, ItemsAreToldApartByServiceAndAccount) {
  // Same account as the first item but another service, and never added. Items "a" and "b" below
  // differ the other way round, in the account alone.
  auto other = query("a");
  other.service += ".other";
  ASSERT_EQ(keychain_->add(query("a"), asBytes("a"), accessible), status::success);
  ASSERT_EQ(keychain_->add(query("b"), asBytes("b"), accessible), status::success);
  EXPECT_EQ(keychain_->copyMatching(query("a")).data, std::optional<Bytes>(Bytes{'a'}));
  EXPECT_EQ(keychain_->copyMatching(query("b")).data, std::optional<Bytes>(Bytes{'b'}));
  EXPECT_EQ(keychain_->copyMatching(other).status, status::itemNotFound);
}

TEST_P(KeychainContract, BinaryDataSurvivesUnchanged) {
  Bytes data(32);
  // Runs from 255 and 248 down to 38 at i = 31; i * 7 is at most 217, so nothing wraps. The bytes
  // are not valid UTF-8, which shows up any handling of the data as text.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(255 - i * 7);
  data[3] = 0;  // an embedded zero must not cut the data short
  ASSERT_EQ(keychain_->add(query("a"), data, accessible), status::success);
  EXPECT_EQ(keychain_->copyMatching(query("a")).data, std::optional<Bytes>(data));
}

TEST_P(KeychainContract, SynchronizableItemIsNotTheLocalItem) {
  auto synced = query("a");
  // Differs from the stored item in this flag alone, so a keychain that leaves the flag out of its
  // matching would find the local item.
  synced.synchronizable = true;
  ASSERT_EQ(keychain_->add(query("a"), asBytes("local"), accessible), status::success);
  EXPECT_EQ(keychain_->copyMatching(synced).status, status::itemNotFound);
}

// The generator puts the implementation's name in the test name, which then also becomes part of
// the service built by query().
INSTANTIATE_TEST_SUITE_P(AllKeychains, KeychainContract, ::testing::ValuesIn(implementations()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vesk
