hopwarden_test(NAME tst_pinger SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_pinger.cpp LIBRARIES hopwarden_echo
    LABELS unit)
hopwarden_test(NAME tst_echoworker SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_echoworker.cpp LIBRARIES hopwarden_echo
    LABELS unit)
add_dependencies(tst_echoworker hopwarden_simnet)
