vesk_fuzz(NAME datagram
  SOURCES ${PROJECT_SOURCE_DIR}/fuzz/datagram.cpp
          ${PROJECT_SOURCE_DIR}/PeerNet/detail/QuicPackets.cpp
          ${PROJECT_SOURCE_DIR}/PeerNet/detail/Opener.cpp
          ${PROJECT_SOURCE_DIR}/PeerNet/detail/HeaderCipher.cpp
  LIBS PkgConfig::NGTCP2 PkgConfig::GNUTLS PkgConfig::SODIUM)
