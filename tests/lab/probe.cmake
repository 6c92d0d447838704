# The probe program with its file capability, run by an unprivileged user in a namespace that allows no
# datagram ICMP socket: what it still holds, what it reads from its environment, what it refuses to send.
hopwarden_test(NAME tst_probe_lab
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_probe_lab.cpp ${PROJECT_SOURCE_DIR}/platform/icmp/probeprotocol.cpp
    LIBRARIES hopwarden_netlab
    LABELS lab
    ENVIRONMENT "TSAN_OPTIONS=die_after_fork=0")
target_compile_definitions(tst_probe_lab PRIVATE
    PROBE_PROGRAM="$<TARGET_FILE:hopwarden_probe>"
    LOADMARK_PATH="$<TARGET_FILE:hopwarden_loadmark>")
add_dependencies(tst_probe_lab hopwarden_probe hopwarden_loadmark)
set_tests_properties(tst_probe_lab PROPERTIES SKIP_RETURN_CODE ${NETLAB_SKIPPED_EXIT_CODE})
