# The platform's PKCS#11 ABI: p11-kit's header, and the names of its result codes.
pkg_check_modules(P11KIT REQUIRED p11-kit-1)
target_sources(kestrova_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/errorname.cpp
  ${CMAKE_CURRENT_LIST_DIR}/errorname.h)
target_include_directories(kestrova_platform PUBLIC ${P11KIT_INCLUDE_DIRS})
