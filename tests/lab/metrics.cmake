hopwarden_test(NAME tst_metrics_lab
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_metrics_lab.cpp
    LIBRARIES hopwarden_netlab
    LABELS lab
    ENVIRONMENT "TSAN_OPTIONS=die_after_fork=0")
add_dependencies(tst_metrics_lab hopwarden hopwarden_icmp)
