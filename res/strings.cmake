target_sources(kestrova_res PRIVATE ${CMAKE_CURRENT_LIST_DIR}/strings.cpp ${CMAKE_CURRENT_LIST_DIR}/strings.h)
