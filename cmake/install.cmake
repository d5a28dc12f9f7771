# Installation: headers, libraries and the CMake package, so that
# find_package(vorl CONFIG) gives vorl::vorl, vorl::runner and
# vorl::runner_main.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/vorl/include/ ${PROJECT_SOURCE_DIR}/runner/include/
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} PATTERN "*.in" EXCLUDE)
install(FILES ${PROJECT_BINARY_DIR}/vorl/generated/vorl/config.hpp
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vorl)
# Run-time headers the public ones include.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/vorl/src/rt
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vorl/internal
        FILES_MATCHING PATTERN "*.hpp" PATTERN "*_test.hpp" EXCLUDE)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/vorl/platform
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vorl
        FILES_MATCHING PATTERN "*.hpp" PATTERN "*_test.hpp" EXCLUDE)

install(TARGETS vorl vorl_runner vorl_runner_main
                vorl_platform vorl_srcloc vorl_panic vorl_scoped vorl_capture vorl_coro vorl_log
        EXPORT vorlTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(VORL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vorl)
install(EXPORT vorlTargets NAMESPACE vorl:: DESTINATION ${VORL_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vorlConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vorlConfig.cmake INSTALL_DESTINATION ${VORL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vorlConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vorlConfig.cmake ${PROJECT_BINARY_DIR}/vorlConfigVersion.cmake
              ${PROJECT_SOURCE_DIR}/cmake/VorlDiscoverTests.cmake
              ${PROJECT_SOURCE_DIR}/cmake/VorlDiscoverTestsScript.cmake
        DESTINATION ${VORL_CMAKE_DIR})
