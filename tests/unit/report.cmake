hopwarden_test(NAME tst_reportnames SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_reportnames.cpp LIBRARIES Qt6::Core
    LABELS unit)
add_dependencies(tst_reportnames hopwarden hopwarden_simnet)
