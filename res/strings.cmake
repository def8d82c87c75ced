target_sources(kestrova_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/strings.cpp ${CMAKE_CURRENT_LIST_DIR}/strings.h)
