# The service facade: configuration, lifecycle, library constants.
list(APPEND VESK_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/../VeskKit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../VeskConfiguration.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../VeskService.cpp
)
# The application's identifier, the subsystem of the framework's log lines.
set(VESK_BUNDLE_IDENTIFIER "dev.vesk.Vesk" CACHE STRING "Application (bundle) identifier")
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/../VeskKit.cpp PROPERTIES
  COMPILE_DEFINITIONS "VESK_BUNDLE_IDENTIFIER=\"${VESK_BUNDLE_IDENTIFIER}\"")
