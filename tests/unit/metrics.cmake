hopwarden_test(NAME tst_metrics SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_metrics.cpp LIBRARIES hopwarden_metrics
    LABELS unit
    ENVIRONMENT "HOPWARDEN_ICMP_MODULE=${CMAKE_BINARY_DIR}/bin/hopwarden-simnet.so")
add_dependencies(tst_metrics hopwarden_simnet)
