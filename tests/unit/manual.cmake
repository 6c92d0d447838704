# The manual page beside `hopwarden --help`.
hopwarden_test(NAME tst_manualpage SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_manualpage.cpp LIBRARIES Qt6::Core
    LABELS unit)
target_compile_definitions(tst_manualpage PRIVATE HOPWARDEN_MAN_PAGE="${PROJECT_SOURCE_DIR}/packaging/hopwarden.1")
add_dependencies(tst_manualpage hopwarden)
