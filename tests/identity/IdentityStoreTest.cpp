// The contract every IdentityStore keeps, and the load-or-create procedure
// over each of them.

#include <gtest/gtest.h>

#include <VeskKit/FileIdentityStore.hpp>
#include <VeskKit/IdentityManager.hpp>
#include <VeskKit/InMemoryKeychain.hpp>
#include <VeskKit/KeychainIdentityStore.hpp>
#include <VeskKit/Logger.hpp>
#include <VeskKit/VeskError.hpp>
#include <algorithm>
#include <functional>
#include <memory>

#include "support/TempDirectory.hpp"
#ifdef VESK_HAVE_LIBSECRET
#include <VeskKit/SecretServiceKeychain.hpp>
#endif

namespace vesk {
namespace {

// One place where keys live. open() gives a new store object over the same
// place each time, as a restarted process would get.
class StorePlace {
 public:
  // Places are destroyed through unique_ptr<StorePlace>, so the destructor must be virtual for a
  // derived place to get its cleanup, such as the item removal in SecretServicePlace.
  virtual ~StorePlace() = default;
  virtual std::shared_ptr<IdentityStore> open() = 0;
};

class FilePlace : public StorePlace {
 public:
  std::shared_ptr<IdentityStore> open() override {
    // Nothing in this fixture creates "state" or "nested", so the store starts with a path whose
    // parent directories have not been made here.
    return std::make_shared<FileIdentityStore>(dir_.path() / "state" / "nested");
  }

 private:
  TempDirectory dir_;
};

class KeychainPlace : public StorePlace {
 public:
  // Must run while a test is active, because current_test_info() is null otherwise. Test name and
  // process id keep tests and parallel runs apart in a shared keyring: FreshStoreHasNoKey over
  // InMemoryKeychain in process 4242 gets the account "FreshStoreHasNoKey/InMemoryKeychain-4242".
  explicit KeychainPlace(std::shared_ptr<Keychain> keychain) : keychain_(std::move(keychain)) {
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    account_ = std::string(info->name()) + "-" + std::to_string(::getpid());
  }
  std::shared_ptr<IdentityStore> open() override {
    // The store object is new but the keychain is shared, so items outlive a store just as they
    // would outlive a process.
    return std::make_shared<KeychainIdentityStore>("org.vesk.tests", account_, keychain_);
  }

 protected:
  std::shared_ptr<Keychain> keychain_;
  std::string account_;
};

#ifdef VESK_HAVE_LIBSECRET
class SecretServicePlace : public KeychainPlace {
 public:
  SecretServicePlace() : KeychainPlace(std::make_shared<SecretServiceKeychain>()) {}
  // The keyring can outlast this object, so the item is removed here. The store is opened just for
  // its query(), which names the item. Both casts hold because the constructor fixes the keychain
  // type and open() makes a KeychainIdentityStore.
  ~SecretServicePlace() override {
    auto store = std::static_pointer_cast<KeychainIdentityStore>(open());
    static_cast<SecretServiceKeychain&>(*keychain_).remove(store->query());
  }
};
#endif

struct Implementation {
  const char* name;
  // A factory, not a finished place: parameters are listed before any test runs, while
  // KeychainPlace needs a running test, and each test needs a place of its own.
  std::function<std::unique_ptr<StorePlace>()> make;
};

std::vector<Implementation> implementations() {
  std::vector<Implementation> all = {
      {"File", [] { return std::make_unique<FilePlace>(); }},
      {"InMemoryKeychain",
       [] { return std::make_unique<KeychainPlace>(std::make_shared<InMemoryKeychain>()); }},
  };
#ifdef VESK_HAVE_LIBSECRET
  all.push_back({"SecretServiceKeychain", [] { return std::make_unique<SecretServicePlace>(); }});
#endif
  return all;
}

class IdentityStoreContract : public ::testing::TestWithParam<Implementation> {
 protected:
  void SetUp() override { place_ = GetParam().make(); }
  std::shared_ptr<IdentityStore> open() { return place_->open(); }
  // Goes through a new store and a new manager, so two calls act as two process starts that share
  // nothing but place_.
  NodeIdentity loadOrCreate() { return IdentityManager(open()).loadOrCreate(); }

  std::unique_ptr<StorePlace> place_;
};

TEST_P(IdentityStoreContract, FreshStoreHasNoKey) {
  EXPECT_EQ(open()->loadSecretKey(), std::nullopt);
}

TEST_P(IdentityStoreContract, SavedBytesLoadBackUnchanged) {
  // The store keeps any byte string; checking the length is the identity's
  // business, and an empty key is a stored key, not an absent one.
  struct Case {
    const char* name;
    Bytes bytes;
  };
  Bytes ascending(32);
  for (std::size_t i = 0; i < ascending.size(); ++i) ascending[i] = std::uint8_t(i);
  const Case cases[] = {
      {"zeros", Bytes(32, 0x00)}, {"ones", Bytes(32, 0xff)},  {"ascending", ascending},
      {"empty", Bytes{}},         {"short", Bytes(31, 0x7f)},
  };
  // The cases share one place, so from the second on each save also has to overwrite the previous
  // key, including a longer one by the empty one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open()->saveSecretKey(c.bytes);
    // For the empty case this compares with an optional holding zero bytes, which is not equal to
    // nullopt.
    EXPECT_EQ(open()->loadSecretKey(), std::optional<Bytes>(c.bytes));
  }
}

TEST_P(IdentityStoreContract, LoadOrCreateKeepsTheIdentityAcrossRestarts) {
  auto first = loadOrCreate();
  auto stored = open()->loadSecretKey();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(std::ranges::equal(*stored, first.secretKey()));

  auto second = loadOrCreate();
  EXPECT_EQ(second.nodeId(), first.nodeId());
  EXPECT_TRUE(std::ranges::equal(second.secretKey(), first.secretKey()));
}

TEST_P(IdentityStoreContract, LoadOrCreateUsesAStoredKey) {
  auto key = peernet::SecretKey::generate();
  open()->saveSecretKey(key.bytes());
  EXPECT_EQ(loadOrCreate().nodeId(), key.publicKey().toString());
}

TEST_P(IdentityStoreContract, InvalidStoredKeyFailsAndIsNeverReplaced) {
  // No bytes at all, and one byte to either side of the valid 32.
  for (std::size_t length : {0u, 31u, 33u}) {
    SCOPED_TRACE(length);
    Bytes bad(length, 0x5a);
    open()->saveSecretKey(bad);
    auto expected = VeskError::identityUnavailable("secret key must be 32 bytes, got " +
                                                   std::to_string(length));
    // The second attempt would succeed if the first had quietly stored a new key; the load after
    // each one checks the bytes directly.
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        loadOrCreate();
        ADD_FAILURE() << "loadOrCreate accepted a key of " << length << " bytes";
      } catch (const VeskError& error) {
        EXPECT_EQ(error, expected);
      }
      EXPECT_EQ(open()->loadSecretKey(), std::optional<Bytes>(bad));
    }
  }
}

TEST_P(IdentityStoreContract, SecretKeyNeverReachesTheLog) {
  auto sink = std::make_shared<CapturingLogSink>();
  ScopedLogSink scoped(sink);
  auto identity = loadOrCreate();
  // The first call creates the key and this one loads it, so messages from both paths are
  // captured.
  loadOrCreate();
  auto secretHex = toHex(identity.secretKey());
  for (const auto& entry : sink->entries()) {
    EXPECT_EQ(entry.message.find(secretHex), std::string::npos) << entry.message;
  }
}

INSTANTIATE_TEST_SUITE_P(AllStores, IdentityStoreContract, ::testing::ValuesIn(implementations()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IdentityManagerTest, NewIdentitiesAreRandom) {
  // Service and account are the same for a and b; the separate keychains are what make both start
  // without a key.
  auto a = IdentityManager(std::make_shared<KeychainIdentityStore>(
                               "s", "a", std::make_shared<InMemoryKeychain>()))
               .loadOrCreate();
  auto b = IdentityManager(std::make_shared<KeychainIdentityStore>(
                               "s", "a", std::make_shared<InMemoryKeychain>()))
               .loadOrCreate();
  EXPECT_NE(a.nodeId(), b.nodeId());
}

}  // namespace
}  // namespace vesk
