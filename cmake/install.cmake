# `make install` (cmake --install): the shared libraries with versioned
# names (libapi.so.1, libcomrt.so.1, and the automation library
# libtarnollcom.so.1, a server loaded by path through its registration),
# the account-database library db.so (unversioned: it is loaded by path),
# the C headers of the first two (libapi.so's flat interface api.h and its
# host interface mshost.h, comrt.h) and db_entry.h in
# <includedir>/mailsuite with the generated setting constants api_settings.h,
# apictl and its manual page apictl.1, the generated constants unit apiconst.pas
# in <datadir>/mailsuite, pkg-config files (mailsuite-api, mailsuite-comrt)
# and a CMake package (find_package(Mailsuite): Mailsuite::api,
# Mailsuite::comrt).
include(CMakePackageConfigHelpers)

# What the rules below install, and nothing else: `make install` builds this
# target, not the tests, fuzz targets and benchmarks of `all`.
add_custom_target(installable)
add_dependencies(installable api comrt tarnollcom db apictl apiconst apictl_manual)

set_target_properties(api comrt tarnollcom PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})

set(MAILSUITE_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/mailsuite)
set(MAILSUITE_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Mailsuite)

install(TARGETS api comrt EXPORT MailsuiteTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${MAILSUITE_INCLUDEDIR})
install(FILES include/api.h include/mshost.h include/comrt.h include/db_entry.h ${PROJECT_BINARY_DIR}/include/api_settings.h
  DESTINATION ${MAILSUITE_INCLUDEDIR})
install(TARGETS tarnollcom LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The account-database library, beside the libraries: the management
# library loads "db.so" by absolute path from the installation folder or its
# "lib" folder, where an installation links or copies it.
install(TARGETS db LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS apictl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# apictl's manual page, made from its command table (`apictl --man`).
install(FILES ${PROJECT_BINARY_DIR}/tools/apictl.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_BINARY_DIR}/tools/apictl.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
  RENAME apictl)
install(FILES ${PROJECT_BINARY_DIR}/api/delphi/apiconst.pas DESTINATION ${CMAKE_INSTALL_DATADIR}/mailsuite)

install(EXPORT MailsuiteTargets NAMESPACE Mailsuite:: DESTINATION ${MAILSUITE_CMAKEDIR})
configure_package_config_file(cmake/MailsuiteConfig.cmake.in ${PROJECT_BINARY_DIR}/MailsuiteConfig.cmake
  INSTALL_DESTINATION ${MAILSUITE_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/MailsuiteConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/MailsuiteConfig.cmake ${PROJECT_BINARY_DIR}/MailsuiteConfigVersion.cmake
  DESTINATION ${MAILSUITE_CMAKEDIR})

# pkg-config files: paths relative to the file itself (${pcfiledir}), so
# that a tree installed under DESTDIR or moved still answers for itself.
file(RELATIVE_PATH MAILSUITE_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
foreach(pc mailsuite-api mailsuite-comrt)
  configure_file(cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
