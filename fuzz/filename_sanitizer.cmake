vesk_fuzz(NAME filename_sanitizer
  SOURCES
    ${PROJECT_SOURCE_DIR}/fuzz/filename_sanitizer.cpp
    ${PROJECT_SOURCE_DIR}/VeskKit/FilenameSanitizer.cpp
    ${PROJECT_SOURCE_DIR}/VeskKit/FileManager.cpp
    ${PROJECT_SOURCE_DIR}/VeskKit/VeskError.cpp
    ${PROJECT_SOURCE_DIR}/VeskKit/SecureRandom.cpp
    ${PROJECT_SOURCE_DIR}/VeskKit/Bytes.cpp
  LIBS PkgConfig::ICU)
