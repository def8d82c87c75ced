target_sources(kestrova_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/signing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/signing.h
  ${CMAKE_CURRENT_LIST_DIR}/certrequest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/certrequest.h
  ${CMAKE_CURRENT_LIST_DIR}/cardprovider.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cardprovider.h
  ${CMAKE_CURRENT_LIST_DIR}/cardlogin.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cardlogin.h
  ${CMAKE_CURRENT_LIST_DIR}/pinprompt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pinprompt.h
  ${CMAKE_CURRENT_LIST_DIR}/pindialog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pindialog.h)
