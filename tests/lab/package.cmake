# The Debian package built from a copy of the source tree and checked with lintian; skipped where
# dpkg-buildpackage, lintian or the package's Build-Depends are missing.
hopwarden_test(NAME tst_package_lab
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_package_lab.cpp
    LIBRARIES Qt6::Core
    LABELS "lab;package")
target_compile_definitions(tst_package_lab PRIVATE
    HOPWARDEN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    HOPWARDEN_BUILD_DIR="${CMAKE_BINARY_DIR}"
    HOPWARDEN_VERSION="${PROJECT_VERSION}")
# One build of the whole project and its tests.
set_tests_properties(tst_package_lab PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 1800)
