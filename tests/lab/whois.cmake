# The WhoIs engine against servers of the test's own inside a namespace. The server and the way into its
# namespace are shared with the WhoIs window's GUI test.
add_library(hopwarden_whoislab STATIC
    ${CMAKE_CURRENT_LIST_DIR}/whoisserver.h
    ${CMAKE_CURRENT_LIST_DIR}/whoisserver.cpp
)
target_include_directories(hopwarden_whoislab PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(hopwarden_whoislab PUBLIC hopwarden_netlab)

hopwarden_test(NAME tst_whois_lab
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_whois_lab.cpp
    LIBRARIES hopwarden_whoislab hopwarden_app
    LABELS lab)
set_tests_properties(tst_whois_lab PROPERTIES SKIP_RETURN_CODE ${NETLAB_SKIPPED_EXIT_CODE})
