target_sources(kestrova_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/middleware.cpp
  ${CMAKE_CURRENT_LIST_DIR}/middleware.h)
