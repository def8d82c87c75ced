# Install-time steps for the expiry reminder's systemd user units (included from
# cmake_install.cmake, where CMAKE_INSTALL_PREFIX is the prefix of this install).
#   KESTROVA_INSTALL_STEP  "service": writes the service naming the installed program
#                          "enable": enables the timer for every user, as
#                          `systemctl --global enable kestrova-expiry.timer` does
#   KESTROVA_UNIT_DIR, KESTROVA_BINDIR: relative to the prefix, or absolute

function(kestrova_install_path out path)
  if(IS_ABSOLUTE "${path}")
    set(${out} "${path}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${path}" PARENT_SCOPE)
  endif()
endfunction()

kestrova_install_path(unit_dir "${KESTROVA_UNIT_DIR}")

if(KESTROVA_INSTALL_STEP STREQUAL "service")
  kestrova_install_path(bin_dir "${KESTROVA_BINDIR}")
  set(KESTROVA_EXECUTABLE "${bin_dir}/kestrova")
  configure_file("${KESTROVA_UNIT_TEMPLATE}" "${KESTROVA_UNIT_STAGING}/kestrova-expiry.service" @ONLY)
  file(INSTALL DESTINATION "${unit_dir}" TYPE FILE FILES "${KESTROVA_UNIT_STAGING}/kestrova-expiry.service")
elseif(KESTROVA_INSTALL_STEP STREQUAL "enable" AND KESTROVA_USER_CONF_DIR)
  set(link "${KESTROVA_USER_CONF_DIR}/timers.target.wants/kestrova-expiry.timer")
  message(STATUS "Installing: $ENV{DESTDIR}${link}")
  file(MAKE_DIRECTORY "$ENV{DESTDIR}${KESTROVA_USER_CONF_DIR}/timers.target.wants")
  file(CREATE_LINK "${unit_dir}/kestrova-expiry.timer" "$ENV{DESTDIR}${link}" SYMBOLIC)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${link}")
endif()
