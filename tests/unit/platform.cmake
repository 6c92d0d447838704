hopwarden_test(NAME tst_window SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_window.cpp LIBRARIES hopwarden_platform
    LABELS unit)
# The echo module is loaded at run time and exports only its three functions; its packet reading is
# compiled into the test itself.
hopwarden_test(NAME tst_icmppacket
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_icmppacket.cpp ${PROJECT_SOURCE_DIR}/platform/icmp/icmppacket.cpp
    LABELS unit)
target_include_directories(tst_icmppacket PRIVATE ${PROJECT_SOURCE_DIR})
