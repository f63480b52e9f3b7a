# cmake --install: the library, its header, the launcher (progs/) and
# map-view (tools/map-view/), with a pkg-config file and a CMake package
# configuration for projects that link the allocator.
include(CMakePackageConfigHelpers)

install(TARGETS allocator_shared EXPORT allocator-targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/allocator.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(ALLOCATOR_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/allocator)
install(EXPORT allocator-targets NAMESPACE allocator::
        DESTINATION ${ALLOCATOR_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/allocator-config-version.cmake
                                 VERSION ${ALLOCATOR_VERSION}
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/allocator-config.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/allocator-config-version.cmake
        DESTINATION ${ALLOCATOR_PACKAGE_DIR})

# The pkg-config file finds the installation relative to itself, so that an
# install under another prefix (cmake --install --prefix) works too.
set(ALLOCATOR_PKGCONFIG_DIR ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH ALLOCATOR_PC_PREFIX ${ALLOCATOR_PKGCONFIG_DIR} ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" ALLOCATOR_PC_PREFIX "${ALLOCATOR_PC_PREFIX}")
file(RELATIVE_PATH ALLOCATOR_PC_LIBDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH ALLOCATOR_PC_INCLUDEDIR ${CMAKE_INSTALL_PREFIX}
     ${CMAKE_INSTALL_FULL_INCLUDEDIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/allocator.pc.in
               ${CMAKE_CURRENT_BINARY_DIR}/allocator.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/allocator.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
