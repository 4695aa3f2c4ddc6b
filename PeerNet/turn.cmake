# The STUN/TURN client (server-reflexive address, a relay allocation) and our
# link to each server over the endpoint's socket.
list(APPEND PEERNET_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/detail/ChannelData.cpp
  ${CMAKE_CURRENT_LIST_DIR}/detail/StunCodec.cpp
  ${CMAKE_CURRENT_LIST_DIR}/detail/TurnClient.cpp
  ${CMAKE_CURRENT_LIST_DIR}/detail/TurnRelay.cpp
  ${CMAKE_CURRENT_LIST_DIR}/detail/EndpointServers.cpp
)
