vesk_fuzz(NAME address_record
  SOURCES ${PROJECT_SOURCE_DIR}/fuzz/address_record.cpp
          ${PROJECT_SOURCE_DIR}/PeerNet/detail/AddressRecord.cpp
          ${PROJECT_SOURCE_DIR}/PeerNet/Keys.cpp
  LIBS PkgConfig::SODIUM PkgConfig::LIBTORRENT asio)
