# The trace over real ICMP across the test's own namespaces. The test starts itself again inside the lab's
# host namespace to run the program there, and also runs the real program.
hopwarden_test(NAME tst_trace_lab
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_trace_lab.cpp
    LIBRARIES hopwarden_app hopwarden_netlab
    LABELS lab
    ENVIRONMENT "TSAN_OPTIONS=die_after_fork=0")
add_dependencies(tst_trace_lab hopwarden hopwarden_icmp)
set_tests_properties(tst_trace_lab PROPERTIES SKIP_RETURN_CODE ${NETLAB_SKIPPED_EXIT_CODE})
