hopwarden_test(NAME tst_ipv6_lab
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_ipv6_lab.cpp
    LIBRARIES hopwarden_netlab
    LABELS lab
    ENVIRONMENT "TSAN_OPTIONS=die_after_fork=0")
add_dependencies(tst_ipv6_lab hopwarden hopwarden_icmp hopwarden_metrics_program)
set_tests_properties(tst_ipv6_lab PROPERTIES SKIP_RETURN_CODE ${NETLAB_SKIPPED_EXIT_CODE})
