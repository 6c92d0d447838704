hopwarden_test(NAME tst_flow_lab
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_flow_lab.cpp
    LIBRARIES hopwarden_netlab
    LABELS lab
    ENVIRONMENT "TSAN_OPTIONS=die_after_fork=0")
add_dependencies(tst_flow_lab hopwarden hopwarden_icmp)
set_tests_properties(tst_flow_lab PROPERTIES SKIP_RETURN_CODE ${NETLAB_SKIPPED_EXIT_CODE})
