vesk_fuzz(NAME frame_buffer
  SOURCES
    ${PROJECT_SOURCE_DIR}/fuzz/frame_buffer.cpp
    ${PROJECT_SOURCE_DIR}/VeskKit/FrameBuffer.cpp
    ${PROJECT_SOURCE_DIR}/VeskKit/FrameCodec.cpp
    ${PROJECT_SOURCE_DIR}/VeskKit/ControlMessage.cpp
    ${PROJECT_SOURCE_DIR}/VeskKit/TransferOffer.cpp
    ${PROJECT_SOURCE_DIR}/VeskKit/JsonDecoding.cpp
    ${PROJECT_SOURCE_DIR}/VeskKit/VeskError.cpp
    ${PROJECT_SOURCE_DIR}/VeskKit/Uuid.cpp
    ${PROJECT_SOURCE_DIR}/VeskKit/SecureRandom.cpp
    ${PROJECT_SOURCE_DIR}/VeskKit/Bytes.cpp
  LIBS PkgConfig::SODIUM nlohmann_json::nlohmann_json)
