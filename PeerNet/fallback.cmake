# The relay as the fallback of dials and of direct paths that stop answering.
list(APPEND PEERNET_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/detail/EndpointFallback.cpp
)
