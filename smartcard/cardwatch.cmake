# Waiting for a card put in after start-up.
target_sources(kestrova_smartcard PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/cardwatch.cpp ${CMAKE_CURRENT_LIST_DIR}/cardwatch.h)
