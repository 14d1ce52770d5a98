# What `cmake --install` puts where, and the files other projects use to
# consume the logging library: the exported targets with KXLogExConfig.cmake
# and its version file (find_package(KXLogEx CONFIG)), and kxlogex.pc.
#
# Components: "runtime" (plug-in, tools, systemd unit, documentation) and
# "dev" (headers, static libraries, CMake and pkg-config files); the Debian
# packages follow them (packaging/KXPackaging.cmake).
include(CMakePackageConfigHelpers)

# KX_DOC_DIR and KX_SYSTEMD_UNIT_DIR are set in the top-level CMakeLists.txt,
# before the tests that check the packages read them.
set(KX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/KXLogEx)

# The one target a consumer links: the logging library with the platform
# layer it needs and their include directory.
add_library(KXLogEx INTERFACE)
target_link_libraries(KXLogEx INTERFACE KXLogExLib)
add_library(KXLogEx::KXLogEx ALIAS KXLogEx)
install(TARGETS KXLogEx EXPORT KXLogExTargets COMPONENT dev)

install(EXPORT KXLogExTargets NAMESPACE KXLogEx:: DESTINATION ${KX_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/KXLogExConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/KXLogExConfig.cmake INSTALL_DESTINATION ${KX_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/KXLogExConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/KXLogExConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/KXLogExConfigVersion.cmake
  DESTINATION ${KX_CMAKE_DIR} COMPONENT dev)

# pkg-config: the prefix is found from the file's own place, so the file is
# right wherever the tree is installed.
file(RELATIVE_PATH KX_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" KX_PC_TO_PREFIX "${KX_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/kxlogex.pc.in ${CMAKE_CURRENT_BINARY_DIR}/kxlogex.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kxlogex.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# Tools and the monitor's service.
install(TARGETS kxlog kxverify kxhost RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
  set(KX_INSTALLED_BINDIR ${CMAKE_INSTALL_BINDIR})
else()
  set(KX_INSTALLED_BINDIR ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR})
endif()
configure_file(${PROJECT_SOURCE_DIR}/packaging/kxlog-monitor.service.in
  ${CMAKE_CURRENT_BINARY_DIR}/packaging/kxlog-monitor.service @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/kxlog-monitor.service
  DESTINATION ${KX_SYSTEMD_UNIT_DIR} COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/tmpfiles.d/kxlogex.conf DESTINATION lib/tmpfiles.d COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${KX_DOC_DIR} COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/KXLogEx.ini DESTINATION ${KX_DOC_DIR}/examples COMPONENT runtime)

# The service's own files: its system user (sysusers.d, for a system without
# the package's postinst), the object folders made at every boot (tmpfiles.d)
# and the default configuration in its state folder, a continuous series of
# log files, so a fresh install logs. An INI already there is kept: it holds
# the operator's settings and the tasks the monitor completed.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/sysusers.d/kxlog.conf
  DESTINATION lib/sysusers.d COMPONENT runtime)
if(EXISTS ${PROJECT_SOURCE_DIR}/packaging/tmpfiles.d/kxlogex.conf)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/tmpfiles.d/kxlogex.conf
    DESTINATION lib/tmpfiles.d COMPONENT runtime)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/KXLogEx.ini DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/kxlogex
  COMPONENT runtime)
# The state folder's copy: cmake --install (make install) puts it there;
# the packages leave it to their postinst (component "state" is not packaged).
set(KX_STATE_DIR /var/lib/wendrix CACHE PATH "The service's state folder (its KXLogEx.ini)")
install(CODE "
  set(kx_ini \"\$ENV{DESTDIR}${KX_STATE_DIR}/KXLogEx.ini\")
  if(NOT \"\${CMAKE_INSTALL_PREFIX}\" MATCHES \"^/usr(/local)?/?$\")
    # A private prefix is no service install: the machine's state is left alone.
    message(STATUS \"Not a system prefix: ${KX_STATE_DIR}/KXLogEx.ini left alone\")
  elseif(EXISTS \"\${kx_ini}\")
    message(STATUS \"Kept: \${kx_ini}\")
  else()
    execute_process(COMMAND \"${CMAKE_COMMAND}\" -E make_directory \"\$ENV{DESTDIR}${KX_STATE_DIR}\" RESULT_VARIABLE kx_r1)
    execute_process(COMMAND \"${CMAKE_COMMAND}\" -E copy \"${PROJECT_SOURCE_DIR}/packaging/KXLogEx.ini\" \"\${kx_ini}\"
                    RESULT_VARIABLE kx_r2)
    if(kx_r1 OR kx_r2)
      message(WARNING \"Cannot write \${kx_ini}: copy share/kxlogex/KXLogEx.ini there as root for the service\")
    else()
      file(CHMOD \"\${kx_ini}\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
      message(STATUS \"Installing: \${kx_ini}\")
    endif()
  endif()" COMPONENT state)
# Outside the package no postinst runs: how to make the user and start it.
install(CODE "
  message(STATUS \"The kxlog-monitor service runs as the system user kxlog. Create it with\")
  message(STATUS \"  systemd-sysusers kxlog.conf   (or: adduser --system --group --no-create-home kxlog)\")
  message(STATUS \"then: systemd-tmpfiles --create kxlogex.conf && chown -R kxlog:kxlog ${KX_STATE_DIR}\")
  message(STATUS \"and:  systemctl daemon-reload && systemctl enable --now kxlog-monitor\")" COMPONENT state)

# Manual pages made from each tool's --help (the package build turns this on).
option(KX_MAN_PAGES "Make and install manual pages of the tools with help2man" OFF)
if(KX_MAN_PAGES)
  find_program(KX_HELP2MAN help2man REQUIRED)
  set(kx_man_pages)
  foreach(entry "kxlog|operator's tool of the machine-wide logging library"
                "kxverify|check a /safe/check answer with the signer's public key"
                "kxhost|host process that serves plug-ins over local HTTP")
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 tool)
    list(GET entry 1 summary)
    set(page ${CMAKE_CURRENT_BINARY_DIR}/man/${tool}.1)
    set(include_args)
    set(include_cmd)
    if(tool STREQUAL "kxlog")
      # kxlog.1 also lists every subcommand's options.
      set(include_file ${CMAKE_CURRENT_BINARY_DIR}/man/kxlog-commands.h2m)
      set(include_cmd COMMAND sh ${PROJECT_SOURCE_DIR}/packaging/kxlog-man-commands.sh $<TARGET_FILE:kxlog> ${include_file})
      set(include_args --include=${include_file})
    endif()
    add_custom_command(OUTPUT ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
      ${include_cmd}
      COMMAND ${KX_HELP2MAN} --no-info --no-discard-stderr --version-string=${PROJECT_VERSION}
              --name=${summary} ${include_args} --output=${page} $<TARGET_FILE:${tool}>
      COMMAND gzip -9nf ${page}
      DEPENDS ${tool} ${PROJECT_SOURCE_DIR}/packaging/kxlog-man-commands.sh VERBATIM)
    list(APPEND kx_man_pages ${page}.gz)
  endforeach()
  add_custom_target(kx_man_pages ALL DEPENDS ${kx_man_pages})
  install(FILES ${kx_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
endif()
