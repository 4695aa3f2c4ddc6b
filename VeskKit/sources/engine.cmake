list(APPEND VESK_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/../SystemActivity.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../LogindSystemActivity.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../TransferFailures.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../ProgressReports.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../TransferEngine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../TransferEngineSend.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../TransferEngineReceive.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../TransferEngineQueue.cpp
)
