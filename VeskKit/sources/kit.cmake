list(APPEND VESK_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/../Bytes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../Cancellation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../Clock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../FileManager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../Job.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../Logger.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../ManualClock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../Runtime.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../SecureRandom.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../Uuid.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../VeskError.cpp
)
