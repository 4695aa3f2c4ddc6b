list(APPEND VESK_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/../FileIdentityStore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../IdentityManager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../IdentityStore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../InMemoryKeychain.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../Keychain.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../KeychainIdentityStore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../NodeIdentity.cpp
)
# The desktop secret service is optional: without libsecret the keychain
# identity store still works over any other Keychain.
set(VESK_IDENTITY_LIBSECRET OFF)
if(LIBSECRET_FOUND)
  list(APPEND VESK_SOURCES ${CMAKE_CURRENT_LIST_DIR}/../SecretServiceKeychain.cpp)
  set(VESK_IDENTITY_LIBSECRET ON)
endif()
