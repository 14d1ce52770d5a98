# Debian packages (make package, or cpack -G DEB in a build folder):
#   kxlogex      the plug-in, the tools, the monitor's systemd unit, README
#   kxlogex-dev  headers, static libraries, CMake package and pkg-config file
# Runtime dependencies come from dpkg-shlibdeps. The runtime package's
# maintainer scripts create the monitor's system user "kxlog", enable and
# start the service (restart it on upgrade), stop it on removal and delete
# its state and log files on purge. The postinst puts the default
# KXLogEx.ini (share/kxlogex/) into /var/lib/wendrix on a fresh install; it
# is no conffile (conffiles live in /etc, and the monitor writes into it).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kxlogex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(KX_PACKAGE_CONTACT "KXLogEx maintainers <kxlogex-maintainers@example.org>" CACHE STRING
    "Maintainer field of the Debian packages")
set(CPACK_PACKAGE_CONTACT "${KX_PACKAGE_CONTACT}")
# The packages hold what this build folder installs, under its prefix: the
# unit names the tools by their installed path. make package configures /usr.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEB_COMPONENT_INSTALL ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

# The postinst names where the default KXLogEx.ini is installed.
if(IS_ABSOLUTE "${CMAKE_INSTALL_DATAROOTDIR}")
  set(KX_INSTALLED_DATADIR ${CMAKE_INSTALL_DATAROOTDIR})
else()
  set(KX_INSTALLED_DATADIR ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATAROOTDIR})
endif()
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/postinst.in
  ${CMAKE_CURRENT_BINARY_DIR}/packaging/debian/postinst @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME kxlogex)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
"status-check plug-in and machine-wide shared-memory logging
The status-check plug-in for the product's host (libKXSafeCheck.so), the
host kxhost, the report checker kxverify, and kxlog, the operator's tool for
the logging library that every process of the product shares. The
kxlog-monitor service runs one monitor for the machine as its own system
user and drains the shared log into rolling files under /var/log/wendrix.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_BINARY_DIR}/packaging/debian/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
  ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME kxlogex-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION
"logging library for the product's processes (development files)
The process-wide log client and logger as static libraries, with the
headers a module includes to log into the machine-wide shared log, the
plug-in interface header, a CMake package (find_package(KXLogEx CONFIG)
with the target KXLogEx::KXLogEx) and a pkg-config file (kxlogex).")

# Each package carries its copyright file and a compressed changelog, as
# Debian's policy asks of every package.
set(KX_PKG_DOC_BUILD ${CMAKE_CURRENT_BINARY_DIR}/packaging/doc)
file(MAKE_DIRECTORY ${KX_PKG_DOC_BUILD})
execute_process(COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/debian/changelog
  OUTPUT_FILE ${KX_PKG_DOC_BUILD}/changelog.gz RESULT_VARIABLE kx_gzip)
if(NOT kx_gzip EQUAL 0)
  message(FATAL_ERROR "gzip of packaging/debian/changelog failed")
endif()
foreach(comp runtime dev)
  if(comp STREQUAL "runtime")
    set(docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/kxlogex)
  else()
    set(docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/kxlogex-dev)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${KX_PKG_DOC_BUILD}/changelog.gz
    DESTINATION ${docdir} COMPONENT ${comp})
endforeach()

include(CPack)
