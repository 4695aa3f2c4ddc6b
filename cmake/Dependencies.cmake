find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(CLI11 CONFIG REQUIRED)

pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# Only its STUN library (<stun/...>), the codec of our STUN/TURN client.
pkg_check_modules(NICE REQUIRED IMPORTED_TARGET nice)
pkg_check_modules(OPENSSL REQUIRED IMPORTED_TARGET libcrypto)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
pkg_check_modules(SYSTEMD IMPORTED_TARGET libsystemd)
pkg_check_modules(LIBSECRET IMPORTED_TARGET libsecret-1)
pkg_check_modules(LIBTORRENT REQUIRED IMPORTED_TARGET libtorrent-rasterbar)
# Router port mappings. libnatpmp ships no pkg-config or CMake file on Debian.
pkg_check_modules(MINIUPNPC REQUIRED IMPORTED_TARGET miniupnpc)
find_path(NATPMP_INCLUDE_DIR natpmp.h REQUIRED)
find_library(NATPMP_LIBRARY natpmp REQUIRED)
add_library(natpmp INTERFACE)
target_include_directories(natpmp SYSTEM INTERFACE ${NATPMP_INCLUDE_DIR})
target_link_libraries(natpmp INTERFACE ${NATPMP_LIBRARY})

# Asio ships no CMake or pkg-config file on Debian: header-only, standalone.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(asio INTERFACE)
target_include_directories(asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
# Asio decides whether to use aligned_alloc from a libstdc++ macro that is
# defined only once some standard header has been included, so its inline
# allocator differs between files by include order, and memory allocated in
# one binary is freed with the other allocator in another (AddressSanitizer:
# alloc-dealloc-mismatch). One choice everywhere.
target_compile_definitions(asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED
  ASIO_DISABLE_STD_ALIGNED_ALLOC)
target_link_libraries(asio INTERFACE Threads::Threads)

if(VESK_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
