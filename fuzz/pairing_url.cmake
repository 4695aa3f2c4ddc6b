vesk_fuzz(NAME pairing_url
  SOURCES
    ${PROJECT_SOURCE_DIR}/fuzz/pairing_url.cpp
    ${PROJECT_SOURCE_DIR}/VeskKit/PairingCode.cpp
    ${PROJECT_SOURCE_DIR}/VeskKit/ZBase32.cpp
    ${PROJECT_SOURCE_DIR}/VeskKit/VeskError.cpp
    ${PROJECT_SOURCE_DIR}/VeskKit/SecureRandom.cpp
    ${PROJECT_SOURCE_DIR}/VeskKit/Bytes.cpp
  LIBS PkgConfig::GLIB nlohmann_json::nlohmann_json)
