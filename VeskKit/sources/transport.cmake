list(APPEND VESK_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/../Sha256.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../StreamTransport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../File.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../ReceiveRing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../TransferPools.cpp
)
# The transport reaches the peer node once the node is part of the library.
set(vesk_transport_node_sources ${VESK_SOURCES})
list(FILTER vesk_transport_node_sources INCLUDE REGEX "/IrohNode\\.cpp$")
if(vesk_transport_node_sources)
  list(APPEND VESK_SOURCES ${CMAKE_CURRENT_LIST_DIR}/../NodeTransferStreams.cpp)
endif()
