list(APPEND VESK_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/../JsonDecoding.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../TransferOffer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../ControlMessage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../FrameCodec.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../FrameBuffer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../TransferHeader.cpp
)
list(APPEND VESK_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/../ZBase32.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../PairingCode.cpp
)
