# The STUN/TURN client: server-reflexive address and a relay allocation.
list(APPEND PEERNET_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/detail/ChannelData.cpp
  ${CMAKE_CURRENT_LIST_DIR}/detail/StunCodec.cpp
  ${CMAKE_CURRENT_LIST_DIR}/detail/TurnClient.cpp
)
