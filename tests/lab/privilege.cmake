# A copy of the program with a file capability, run by another user: its environment chooses no module.
add_library(hopwarden_loadmark MODULE ${CMAKE_CURRENT_LIST_DIR}/loadmark.c)
set_target_properties(hopwarden_loadmark PROPERTIES PREFIX "" OUTPUT_NAME loadmark
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

hopwarden_test(NAME tst_privilege_lab
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_privilege_lab.cpp
    LIBRARIES hopwarden_netlab
    LABELS lab
    ENVIRONMENT "TSAN_OPTIONS=die_after_fork=0")
target_compile_definitions(tst_privilege_lab PRIVATE
    LOADMARK_PATH="$<TARGET_FILE:hopwarden_loadmark>"
    PROGRAM_PATH="$<TARGET_FILE:hopwarden>"
    MODULE_PATH="$<TARGET_FILE:hopwarden_icmp>")
add_dependencies(tst_privilege_lab hopwarden hopwarden_icmp hopwarden_loadmark)
set_tests_properties(tst_privilege_lab PROPERTIES SKIP_RETURN_CODE ${NETLAB_SKIPPED_EXIT_CODE})
