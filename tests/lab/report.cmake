hopwarden_test(NAME tst_report_lab
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_report_lab.cpp
    LIBRARIES hopwarden_netlab
    LABELS lab
    ENVIRONMENT "TSAN_OPTIONS=die_after_fork=0")
add_dependencies(tst_report_lab hopwarden hopwarden_icmp hopwarden_probe)
set_tests_properties(tst_report_lab PROPERTIES SKIP_RETURN_CODE ${NETLAB_SKIPPED_EXIT_CODE})
