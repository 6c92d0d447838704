# Name lookups through the Windows Sockets layer inside a namespace with its own hosts file and resolver.

# lookupprobe makes one lookup as the program does; the test runs it inside its namespace.
add_executable(lookupprobe ${CMAKE_CURRENT_LIST_DIR}/lookupprobe.cpp)
target_link_libraries(lookupprobe PRIVATE hopwarden_platform)
set_target_properties(lookupprobe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

hopwarden_test(NAME tst_lookup_lab
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lookup_lab.cpp
    LIBRARIES hopwarden_netlab
    LABELS lab)
target_compile_definitions(tst_lookup_lab PRIVATE LOOKUPPROBE_PATH="$<TARGET_FILE:lookupprobe>")
add_dependencies(tst_lookup_lab lookupprobe)
set_tests_properties(tst_lookup_lab PROPERTIES SKIP_RETURN_CODE ${NETLAB_SKIPPED_EXIT_CODE})
