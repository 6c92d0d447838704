# The real ICMP module against networks of namespaces, and in-process on loopback.

# icmpprobe loads a module file as the program does and sends echoes through it; the tests run it inside
# their namespaces, also as an unprivileged user.
add_executable(icmpprobe ${CMAKE_CURRENT_LIST_DIR}/icmpprobe.cpp)
target_link_libraries(icmpprobe PRIVATE ${CMAKE_DL_LIBS})
target_include_directories(icmpprobe PRIVATE ${PROJECT_SOURCE_DIR})
set_target_properties(icmpprobe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

hopwarden_test(NAME tst_icmp_lab
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_icmp_lab.cpp
    LIBRARIES hopwarden_netlab ${CMAKE_DL_LIBS}
    LABELS lab
    # QProcess forks while other threads of the test run; ThreadSanitizer would end the test at the next
    # thread it starts.
    ENVIRONMENT "TSAN_OPTIONS=die_after_fork=0")
target_compile_definitions(tst_icmp_lab PRIVATE ICMPPROBE_PATH="$<TARGET_FILE:icmpprobe>"
    PROBE_PROGRAM_PATH="$<TARGET_FILE:hopwarden_probe>")
add_dependencies(tst_icmp_lab icmpprobe hopwarden_icmp hopwarden_probe)
set_tests_properties(tst_icmp_lab PROPERTIES SKIP_RETURN_CODE ${NETLAB_SKIPPED_EXIT_CODE})
