# PKCS#11 module loader with its exported forwarders, and the token session layer.
pkg_check_modules(P11KIT REQUIRED p11-kit-1)

if(CMAKE_LIBRARY_ARCHITECTURE)
  set(kestrova_default_system_dir "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}")
else()
  set(kestrova_default_system_dir "/usr/lib")
endif()
set(KESTROVA_SYSTEM_DIR "${kestrova_default_system_dir}" CACHE STRING
  "Directory that %SYSTEM% stands for in PKCS#11 module names")
set(KESTROVA_PROGRAMS_DIR "/opt" CACHE STRING
  "Directory that %APPDIR% stands for in PKCS#11 module names")

target_sources(kestrova_smartcard PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/pkcs11errors.cpp ${CMAKE_CURRENT_LIST_DIR}/pkcs11errors.h
  ${CMAKE_CURRENT_LIST_DIR}/pkcs11functions.h
  ${CMAKE_CURRENT_LIST_DIR}/pkcs11loader.cpp ${CMAKE_CURRENT_LIST_DIR}/pkcs11loader.h
  ${CMAKE_CURRENT_LIST_DIR}/pkcs11token.cpp ${CMAKE_CURRENT_LIST_DIR}/pkcs11token.h
  ${CMAKE_CURRENT_LIST_DIR}/profilestring.cpp ${CMAKE_CURRENT_LIST_DIR}/profilestring.h)
# Only p11-kit's header: the loader reads p11-kit's registrations itself, from where this
# system's p11-kit keeps them, and links no p11-kit.
target_include_directories(kestrova_smartcard PUBLIC ${P11KIT_INCLUDE_DIRS})
pkg_get_variable(KESTROVA_P11KIT_SYSCONF_DIR p11-kit-1 sysconfdir)
pkg_get_variable(KESTROVA_P11KIT_PACKAGE_MODULES p11-kit-1 p11_module_configs)
pkg_get_variable(KESTROVA_P11KIT_MODULE_DIR p11-kit-1 p11_module_path)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/pkcs11loader.cpp
  TARGET_DIRECTORY kestrova_smartcard
  PROPERTIES COMPILE_DEFINITIONS
  "KESTROVA_SYSTEM_DIR=\"${KESTROVA_SYSTEM_DIR}\";KESTROVA_PROGRAMS_DIR=\"${KESTROVA_PROGRAMS_DIR}\";KESTROVA_P11KIT_SYSCONF_DIR=\"${KESTROVA_P11KIT_SYSCONF_DIR}\";KESTROVA_P11KIT_PACKAGE_MODULES=\"${KESTROVA_P11KIT_PACKAGE_MODULES}\";KESTROVA_P11KIT_MODULE_DIR=\"${KESTROVA_P11KIT_MODULE_DIR}\"")
# The forwarders are exported by name; pull them into every program even before any code
# of the program calls them.
target_link_options(kestrova_smartcard INTERFACE "LINKER:--undefined=isPKCS11Initialized")
