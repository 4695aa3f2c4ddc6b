list(APPEND VESK_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/../Sha256.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../StreamTransport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../File.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../ReceiveRing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../TransferPools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../NodeTransferStreams.cpp
)
