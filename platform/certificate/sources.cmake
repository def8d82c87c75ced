target_sources(kestrova_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/certificate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/certificate.h
  ${CMAKE_CURRENT_LIST_DIR}/opensslptr.h)
