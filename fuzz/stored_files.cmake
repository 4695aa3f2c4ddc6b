vesk_fuzz(NAME stored_files
  SOURCES
    ${PROJECT_SOURCE_DIR}/fuzz/stored_files.cpp
    ${PROJECT_SOURCE_DIR}/VeskKit/ContactsFile.cpp
    ${PROJECT_SOURCE_DIR}/VeskKit/Contact.cpp
    ${PROJECT_SOURCE_DIR}/VeskKit/SendRequest.cpp
    ${PROJECT_SOURCE_DIR}/VeskKit/SendQueueFile.cpp
    ${PROJECT_SOURCE_DIR}/VeskKit/Uuid.cpp
    ${PROJECT_SOURCE_DIR}/VeskKit/SecureRandom.cpp
    ${PROJECT_SOURCE_DIR}/VeskKit/VeskError.cpp
    ${PROJECT_SOURCE_DIR}/VeskKit/Bytes.cpp
  LIBS PkgConfig::SODIUM nlohmann_json::nlohmann_json)
