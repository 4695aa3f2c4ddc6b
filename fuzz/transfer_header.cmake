vesk_fuzz(NAME transfer_header
  SOURCES
    ${PROJECT_SOURCE_DIR}/fuzz/transfer_header.cpp
    ${PROJECT_SOURCE_DIR}/VeskKit/TransferHeader.cpp
    ${PROJECT_SOURCE_DIR}/VeskKit/VeskError.cpp
    ${PROJECT_SOURCE_DIR}/VeskKit/Uuid.cpp
    ${PROJECT_SOURCE_DIR}/VeskKit/SecureRandom.cpp
    ${PROJECT_SOURCE_DIR}/VeskKit/Bytes.cpp
  LIBS)
