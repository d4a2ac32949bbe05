# Installation as users of FFT libraries expect it: the library with its
# SOVERSION, the headers under include/lumatra, a CMake package giving the
# imported target Lumatra::Lumatra, and a pkg-config file.
include(CMakePackageConfigHelpers)

install(TARGETS LumatraIDL EXPORT LumatraTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/lumatra COMPONENT library)
install(EXPORT LumatraTargets NAMESPACE Lumatra::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Lumatra COMPONENT library)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/LumatraConfig.cmake.in
  ${PROJECT_BINARY_DIR}/LumatraConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Lumatra)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/LumatraConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/LumatraConfig.cmake
              ${PROJECT_BINARY_DIR}/LumatraConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Lumatra COMPONENT library)
# The prefix is found from the file's own place, so the tree may be
# installed under any --prefix.
file(RELATIVE_PATH LUMATRA_PC_TO_PREFIX "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
configure_file(${PROJECT_SOURCE_DIR}/cmake/lumatra.pc.in ${PROJECT_BINARY_DIR}/lumatra.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/lumatra.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT library)
# The IDL wrapper routine, for IDL's !PATH.
if(EXISTS ${PROJECT_SOURCE_DIR}/idl)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/idl/ DESTINATION ${CMAKE_INSTALL_DATADIR}/lumatra/idl
    COMPONENT library FILES_MATCHING PATTERN "*.pro")
endif()
