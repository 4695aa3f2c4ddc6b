/*
 * Checks which keychain calls KeychainIdentityStore makes and how the statuses it gets back turn
 * into keys, absence or a VeskError. The store talks to a FaultyKeychain wrapped around an
 * InMemoryKeychain. A test plans an answer on the wrapper, acts through the store or an
 * IdentityManager, then reads the wrapper's records for the calls made and the inner keychain for
 * what was really stored. Plans have to be set before the call they are meant for.
 */
#include <gtest/gtest.h>

#include <VeskKit/IdentityManager.hpp>
#include <VeskKit/InMemoryKeychain.hpp>
#include <VeskKit/KeychainIdentityStore.hpp>
#include <VeskKit/VeskError.hpp>
#include <algorithm>

#include "FaultyKeychain.hpp"

namespace vesk {
namespace {

using Call = FaultyKeychain::Call;
namespace status = keychainStatus;

// Has to name the same service and account as store(), because tests seed and inspect memory_
// directly with this query.
const KeychainQuery itemQuery{KeychainItemClass::genericPassword, "org.vesk.host", "node", false};

class KeychainIdentityStoreTest : public ::testing::Test {
 protected:
  // Reads keychain_ on every call, so a test can swap in a new keychain and the next store uses
  // it.
  std::shared_ptr<KeychainIdentityStore> store() {
    return std::make_shared<KeychainIdentityStore>("org.vesk.host", "node", keychain_);
  }
  NodeIdentity loadOrCreate() { return IdentityManager(store()).loadOrCreate(); }

  std::shared_ptr<InMemoryKeychain> memory_ = std::make_shared<InMemoryKeychain>();
  // Declared after memory_ because it is initialized from it, and members are initialized in
  // declaration order.
  std::shared_ptr<FaultyKeychain> keychain_ = std::make_shared<FaultyKeychain>(memory_);
};

// Returns the VeskError that f throws, or nullopt if it returns normally, so success and failure
// fit one comparison. Exceptions of other types pass through and fail the test.
template <class F>
std::optional<VeskError> errorOf(F&& f) {
  try {
    f();
  } catch (const VeskError& error) {
    return error;
  }
  return std::nullopt;
}

TEST_F(KeychainIdentityStoreTest, EveryCallNamesTheOneLocalGenericPasswordItem) {
  loadOrCreate();                        // lookup, add
  store()->saveSecretKey(Bytes(32, 1));  // add (duplicate), update
  auto records = keychain_->records();
  // Two calls from loadOrCreate and two from the save: it tries add first, is told the item is a
  // duplicate, and then updates.
  ASSERT_EQ(records.size(), 4u);
  for (const auto& r : records) EXPECT_EQ(r.query, itemQuery);
  auto adds = keychain_->records(Call::add);
  ASSERT_EQ(adds.size(), 2u);
  for (const auto& add : adds) {
    // The refused second add is recorded too. Updates are not checked because update takes no
    // accessibility.
    EXPECT_EQ(add.accessibility, KeychainAccessibility::afterFirstUnlockThisDeviceOnly);
  }
}

TEST_F(KeychainIdentityStoreTest, LoadingMapsTheLookupStatus) {
  struct Case {
    const char* name;
    std::optional<KeychainStatus> status;  // planned answer; none: a non-data success
    std::optional<VeskError> error;
  };
  const Case cases[] = {
      {"not found is absent", status::itemNotFound, std::nullopt},
      {"locked", status::interactionNotAllowed, VeskError::keychain(status::interactionNotAllowed)},
      {"unavailable", status::notAvailable, VeskError::keychain(status::notAvailable)},
      {"duplicate", status::duplicateItem, VeskError::keychain(status::duplicateItem)},
      {"non-data item", std::nullopt,
       VeskError::identityUnavailable("keychain returned a non-data item")},
  };
  // The item is there throughout, so a nullopt in the first case comes from the planned status and
  // not from an empty keychain.
  memory_->add(itemQuery, Bytes(32, 9), KeychainAccessibility::afterFirstUnlockThisDeviceOnly);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.status) {
      keychain_->failNext(Call::copyMatching, *c.status);
    } else {
      keychain_->nonDataOnNextCopy();
    }
    // Stays nullopt when the load throws, so the value is checked only in the case that expects no
    // error.
    std::optional<Bytes> loaded;
    auto error = errorOf([&] { loaded = store()->loadSecretKey(); });
    EXPECT_EQ(error, c.error);
    if (!c.error) {
      EXPECT_EQ(loaded, std::nullopt);
    }
  }
  // With nothing planned, the stored item is found.
  EXPECT_EQ(store()->loadSecretKey(), std::optional<Bytes>(Bytes(32, 9)));
}

TEST_F(KeychainIdentityStoreTest, SavingAddsOrUpdatesAndMapsTheFailingStatus) {
  struct Case {
    const char* name;
    bool itemExists;
    std::optional<KeychainStatus> addStatus;     // planned, else the real one
    std::optional<KeychainStatus> updateStatus;  // planned, else the real one
    std::optional<VeskError> error;
    std::size_t updates;
    // True when the new key must end up in the keychain. When false, an item that existed must
    // still hold the old key, and otherwise there must be none.
    bool stored;
  };
  // In the last case add is made to answer duplicateItem although the keychain is empty. The store
  // goes on to update, the real keychain answers itemNotFound, and that status is the error
  // expected after one update.
  const Case cases[] = {
      {"new item", false, {}, {}, {}, 0, true},
      {"existing item is replaced", true, {}, {}, {}, 1, true},
      {"add fails",
       false,
       status::notAvailable,
       {},
       VeskError::keychain(status::notAvailable),
       0,
       false},
      {"add not found is a failure",
       false,
       status::itemNotFound,
       {},
       VeskError::keychain(status::itemNotFound),
       0,
       false},
      {"update fails",
       true,
       {},
       status::interactionNotAllowed,
       VeskError::keychain(status::interactionNotAllowed),
       1,
       false},
      {"item vanished before the update",
       false,
       status::duplicateItem,
       {},
       VeskError::keychain(status::itemNotFound),
       1,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pair per case, so call records and items start from nothing.
    memory_ = std::make_shared<InMemoryKeychain>();
    keychain_ = std::make_shared<FaultyKeychain>(memory_);
    Bytes old(32, 0x11), key(32, 0x22);
    if (c.itemExists) {
      memory_->add(itemQuery, old, KeychainAccessibility::afterFirstUnlockThisDeviceOnly);
    }
    if (c.addStatus) keychain_->failNext(Call::add, *c.addStatus);
    if (c.updateStatus) keychain_->failNext(Call::update, *c.updateStatus);

    EXPECT_EQ(errorOf([&] { store()->saveSecretKey(key); }), c.error);
    EXPECT_EQ(keychain_->records(Call::update).size(), c.updates);
    auto item = memory_->item(itemQuery);
    if (c.stored) {
      ASSERT_TRUE(item);
      EXPECT_EQ(item->data, key);
      // One item means the key was replaced in place, not stored beside the old one.
      EXPECT_EQ(memory_->size(), 1u);
    } else if (c.itemExists) {
      ASSERT_TRUE(item);
      EXPECT_EQ(item->data, old) << "a failed save left the stored key as it was";
    } else {
      EXPECT_FALSE(item);
    }
  }
}

TEST_F(KeychainIdentityStoreTest, FailedSaveGivesNoIdentityAndTheNextStartMakesANewKey) {
  keychain_->failNext(Call::add, status::notAvailable);
  EXPECT_EQ(errorOf([&] { loadOrCreate(); }), VeskError::keychain(status::notAvailable));
  // The wrapper records the data of an add even when it fails, which is the only way to see the
  // key that was lost.
  auto lost = keychain_->records(Call::add).at(0).data;

  auto identity = loadOrCreate();
  EXPECT_FALSE(std::ranges::equal(lost, identity.secretKey()));
  EXPECT_TRUE(std::ranges::equal(memory_->item(itemQuery)->data, identity.secretKey()));
}

TEST_F(KeychainIdentityStoreTest, LookupFailureIsPassedOnWithoutMakingAKey) {
  keychain_->failNext(Call::copyMatching, status::interactionNotAllowed);
  EXPECT_EQ(errorOf([&] { loadOrCreate(); }), VeskError::keychain(status::interactionNotAllowed));
  // A locked keychain may still hold a key, so a failed lookup must not count as absence; an add
  // here would mean a new identity was being made.
  EXPECT_TRUE(keychain_->records(Call::add).empty());
}

TEST_F(KeychainIdentityStoreTest, ItemsOfOtherAccountsAreOtherKeys) {
  // Here a and b differ only in account, a and other only in service, and they share one keychain,
  // so a store ignoring either part would return the wrong key.
  KeychainIdentityStore a("org.vesk.host", "a", memory_), b("org.vesk.host", "b", memory_),
      other("org.vesk.other", "a", memory_);
  a.saveSecretKey(Bytes(32, 1));
  b.saveSecretKey(Bytes(32, 2));
  EXPECT_EQ(a.loadSecretKey(), std::optional<Bytes>(Bytes(32, 1)));
  EXPECT_EQ(b.loadSecretKey(), std::optional<Bytes>(Bytes(32, 2)));
  EXPECT_EQ(other.loadSecretKey(), std::nullopt);
}

}  // namespace
}  // namespace vesk
