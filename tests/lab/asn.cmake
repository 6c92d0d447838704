hopwarden_test(NAME tst_asn_lab
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_asn_lab.cpp
    LIBRARIES hopwarden_netlab
    LABELS lab
    ENVIRONMENT "TSAN_OPTIONS=die_after_fork=0")
add_dependencies(tst_asn_lab hopwarden hopwarden_icmp)
set_tests_properties(tst_asn_lab PROPERTIES SKIP_RETURN_CODE ${NETLAB_SKIPPED_EXIT_CODE})
