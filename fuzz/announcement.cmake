vesk_fuzz(NAME announcement
  SOURCES ${PROJECT_SOURCE_DIR}/fuzz/announcement.cpp
          ${PROJECT_SOURCE_DIR}/PeerNet/detail/Announcement.cpp
          ${PROJECT_SOURCE_DIR}/PeerNet/Keys.cpp
  LIBS PkgConfig::SODIUM)
