target_sources(kestrova_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/certificate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/certificate.h
  ${CMAKE_CURRENT_LIST_DIR}/der.h
  ${CMAKE_CURRENT_LIST_DIR}/opensslptr.h)
