vesk_fuzz(NAME turn_datagram
  SOURCES ${PROJECT_SOURCE_DIR}/fuzz/turn_datagram.cpp
          ${PROJECT_SOURCE_DIR}/PeerNet/detail/ChannelData.cpp
          ${PROJECT_SOURCE_DIR}/PeerNet/detail/StunCodec.cpp
          ${PROJECT_SOURCE_DIR}/PeerNet/detail/TurnClient.cpp
  LIBS PkgConfig::NICE PkgConfig::SODIUM)
