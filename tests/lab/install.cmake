# Installation into a temporary prefix, then the installed program on loopback and, as
# root, across the test's namespaces.
hopwarden_test(NAME tst_install_lab
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_install_lab.cpp
    LIBRARIES hopwarden_netlab Qt6::Gui
    LABELS "lab;install"
    ENVIRONMENT "TSAN_OPTIONS=die_after_fork=0")
target_compile_definitions(tst_install_lab PRIVATE
    CMAKE_COMMAND="${CMAKE_COMMAND}"
    HOPWARDEN_BUILD_DIR="${CMAKE_BINARY_DIR}"
    HOPWARDEN_VERSION="${PROJECT_VERSION}"
    HOPWARDEN_INSTALL_BINDIR="${CMAKE_INSTALL_BINDIR}"
    HOPWARDEN_INSTALL_LIBDIR="${CMAKE_INSTALL_LIBDIR}"
    HOPWARDEN_INSTALL_LIBEXECDIR="${CMAKE_INSTALL_LIBEXECDIR}"
    HOPWARDEN_INSTALL_DATADIR="${CMAKE_INSTALL_DATADIR}"
    HOPWARDEN_INSTALL_MANDIR="${CMAKE_INSTALL_MANDIR}")
# Everything that `cmake --install` copies has to be built before the test runs.
add_dependencies(tst_install_lab hopwarden hopwarden_icmp hopwarden_packaging)
