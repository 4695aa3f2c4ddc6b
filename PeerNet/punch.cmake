# Moving relayed connections to direct paths (hole punching).
list(APPEND PEERNET_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/detail/Punch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/detail/EndpointPunch.cpp
)
