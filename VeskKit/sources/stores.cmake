list(APPEND VESK_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/../Contact.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../ContactsFile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../ContactNames.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../ContactStore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../DurableFile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../SendQueue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../SendQueueFile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../SendRequest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../SharedContainer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../SharedContacts.cpp
)

# The application-group identifier that the host application and the Finder
# plug-in share (the name of their shared directory).
set(VESK_APP_GROUP_IDENTIFIER "dev.vesk.shared" CACHE STRING "Application-group identifier")
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/../SharedContainer.cpp PROPERTIES
  COMPILE_DEFINITIONS "VESK_APP_GROUP_IDENTIFIER=\"${VESK_APP_GROUP_IDENTIFIER}\"")
