# The node's own addresses by kind, for display.
list(APPEND VESK_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/../AddressReport.cpp
)
