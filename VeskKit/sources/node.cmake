list(APPEND VESK_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/../PathKind.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../ConnectionPaths.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../TransferChannel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../IrohNode.cpp
)
