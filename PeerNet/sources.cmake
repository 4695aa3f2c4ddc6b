list(APPEND PEERNET_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/Keys.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Endpoint.cpp
  ${CMAKE_CURRENT_LIST_DIR}/detail/Quic.cpp
  ${CMAKE_CURRENT_LIST_DIR}/detail/Sealer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/detail/Opener.cpp
  ${CMAKE_CURRENT_LIST_DIR}/detail/HeaderCipher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/detail/Receiver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/detail/Worker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/detail/Tls.cpp
  ${CMAKE_CURRENT_LIST_DIR}/detail/Discovery.cpp
  ${CMAKE_CURRENT_LIST_DIR}/detail/Announcement.cpp
)
