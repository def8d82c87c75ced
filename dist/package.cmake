# The Debian package: `cpack` in a build directory makes kestrova_<version>_<arch>.deb from
# what `cmake --install` puts below /usr, plus the Debian files of dist/debian.
# scripts/check-package builds it, runs lintian, installs it and starts it.

set(KESTROVA_PACKAGE_MAINTAINER "Traven <kestrova@traven.example>" CACHE STRING
  "Maintainer of the Debian package (name <address>)")

# Debian's own files: the copyright, the changelog (compressed without a time stamp), lintian's
# overrides, the signing provider's registration and the maintainer scripts that enable the expiry timer the Debian way. A component of their own,
# left out of a plain install.
set(kestrova_debian ${CMAKE_CURRENT_LIST_DIR}/debian)
set(kestrova_debian_staging ${PROJECT_BINARY_DIR}/dist/debian)
add_custom_command(OUTPUT ${kestrova_debian_staging}/changelog.Debian.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${kestrova_debian_staging}
  COMMAND gzip -9nc ${kestrova_debian}/changelog > ${kestrova_debian_staging}/changelog.Debian.gz
  DEPENDS ${kestrova_debian}/changelog
  COMMENT "Compressing the Debian changelog")
add_custom_target(kestrova_debian_changelog ALL DEPENDS ${kestrova_debian_staging}/changelog.Debian.gz)
install(FILES ${kestrova_debian}/copyright ${kestrova_debian_staging}/changelog.Debian.gz
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kestrova COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${kestrova_debian}/lintian-overrides RENAME kestrova
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT debian EXCLUDE_FROM_ALL)

# The signing provider "Personal CSP" a renewal opens, registered in the machine's hive by
# kestrova-registry itself and shipped as a conffile: dpkg keeps an administrator's change
# across upgrades and removes it on purge. Spelled "Software" like the settings beside it, so
# that the hive has one first-level folder.
set(kestrova_provider_staging ${kestrova_debian_staging}/provider)
set(kestrova_provider_hive ${kestrova_debian_staging}/Kestrova.json)
add_custom_command(OUTPUT ${kestrova_provider_hive}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${kestrova_provider_staging}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${kestrova_provider_staging}
  COMMAND $<TARGET_FILE:kestrova-registry> provider ${kestrova_provider_staging}
  COMMAND ${CMAKE_COMMAND} -E copy ${kestrova_provider_staging}/kestrova/registry/SOFTWARE/Kestrova.json
    ${kestrova_provider_hive}
  DEPENDS kestrova-registry
  COMMENT "Registering the signing provider for the package")
add_custom_target(kestrova_debian_provider ALL DEPENDS ${kestrova_provider_hive})
install(FILES ${kestrova_provider_hive} DESTINATION /etc/xdg/kestrova/registry/Software
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT debian EXCLUDE_FROM_ALL)
file(WRITE ${kestrova_debian_staging}/conffiles "/etc/xdg/kestrova/registry/Software/Kestrova.json\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrova)
set(CPACK_PACKAGE_VENDOR Traven)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${KESTROVA_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "renew the certificates on a TRAVEN CA smart card")
set(CPACK_PACKAGE_DESCRIPTION
  "Kestrova renews the two personal certificates (digital signature and
non-repudiation) on a smart card or USB token issued by the TRAVEN CA: the card
signs the renewal requests with the holder's PIN, the CA's renewal service
issues the new certificates over TLS, and they are written back onto the card.
A daily check reminds the holder before the certificates expire. The user
interface is in Bosnian.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# The program with its files, and Debian's own; not the timer's enabling by a link below
# /etc (component expiry-timer-enable), which the maintainer scripts do instead.
set(CPACK_INSTALL_CMAKE_PROJECTS
  "${PROJECT_BINARY_DIR};${PROJECT_NAME};Unspecified;/"
  "${PROJECT_BINARY_DIR};${PROJECT_NAME};debian;/")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KESTROVA_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://ca.traven.example/)
# Depends: exactly the packages of the shared libraries the program links, with the versions
# their symbols need (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A viewer for "Pregled" (gcr-viewer opens .cer files), a secret store for the passwords, the
# desktop opener the program calls, Qt's Wayland support so that a Wayland session runs it
# natively, and Qt's own translations, whose Croatian catalogue gives Qt's file dialog and
# context menus words a Bosnian reader reads (Qt ships no Bosnian one).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gcr, gnome-keyring, xdg-utils, qt6-wayland, qt6-translations-l10n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${kestrova_debian}/postinst ${kestrova_debian}/postrm
  ${kestrova_debian_staging}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
