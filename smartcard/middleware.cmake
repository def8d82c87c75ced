target_sources(kestrova_smartcard PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/middleware.cpp
  ${CMAKE_CURRENT_LIST_DIR}/middleware.h
  ${CMAKE_CURRENT_LIST_DIR}/registry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/registry.h)
