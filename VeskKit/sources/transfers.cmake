list(APPEND VESK_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/../TransferDirection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../TransferStatus.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../TransferRate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../Transfer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../DeclineReason.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../ReceiveDecision.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../ReceivePolicy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../FilenameSanitizer.cpp
)
