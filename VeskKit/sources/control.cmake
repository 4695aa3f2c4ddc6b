list(APPEND VESK_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/../ReconnectBackoff.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../PresenceMonitor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../PairingRefusal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../PairingSession.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../PairingRateLimiter.cpp
)
# The control plane routes transfer messages to the transfer engine.
list(APPEND VESK_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/../ControlPlane.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../ControlPlanePresence.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../ControlPlanePairing.cpp
)
