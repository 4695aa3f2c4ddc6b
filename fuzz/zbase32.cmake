vesk_fuzz(NAME zbase32
  SOURCES
    ${PROJECT_SOURCE_DIR}/fuzz/zbase32.cpp
    ${PROJECT_SOURCE_DIR}/VeskKit/ZBase32.cpp
  LIBS)
