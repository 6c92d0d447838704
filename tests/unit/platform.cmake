hopwarden_test(NAME tst_window SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_window.cpp LIBRARIES hopwarden_platform_gui
    LABELS unit)
hopwarden_test(NAME tst_commandline SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_commandline.cpp LIBRARIES Qt6::Core
    LABELS unit)
add_dependencies(tst_commandline hopwarden hopwarden_metrics_program hopwarden_simnet)
# The echo module is loaded at run time and exports only its three functions; its packet reading is
# compiled into the test itself.
hopwarden_test(NAME tst_icmppacket
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_icmppacket.cpp ${PROJECT_SOURCE_DIR}/platform/icmp/icmppacket.cpp
    LABELS unit)
target_include_directories(tst_icmppacket PRIVATE ${PROJECT_SOURCE_DIR})
hopwarden_test(NAME tst_address SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_address.cpp LIBRARIES hopwarden_trace
    LABELS unit)
hopwarden_test(NAME tst_metricshttp SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_metricshttp.cpp LIBRARIES Qt6::Core crypt
    LABELS unit)
add_dependencies(tst_metricshttp hopwarden hopwarden_metrics_program hopwarden_simnet)
# The UDP and TCP probes of one flow, over loopback.
hopwarden_test(NAME tst_flowprobe
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_flowprobe.cpp ${PROJECT_SOURCE_DIR}/platform/icmp/flowprobe.cpp
        ${PROJECT_SOURCE_DIR}/platform/icmp/echosocket.cpp ${PROJECT_SOURCE_DIR}/platform/icmp/icmppacket.cpp
        ${PROJECT_SOURCE_DIR}/platform/icmp/socketmessage.cpp
    LABELS unit)
target_include_directories(tst_flowprobe PRIVATE ${PROJECT_SOURCE_DIR})
# The probe program's request reader, and its client against the built program on loopback.
hopwarden_test(NAME tst_probe
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_probe.cpp
        ${PROJECT_SOURCE_DIR}/platform/icmp/probeprotocol.cpp ${PROJECT_SOURCE_DIR}/platform/icmp/probeclient.cpp
    LIBRARIES ${CMAKE_DL_LIBS}
    LABELS unit)
target_compile_definitions(tst_probe PRIVATE HOPWARDEN_PROBE_RELATIVE_DIR="${HOPWARDEN_PROBE_RELATIVE_DIR}"
    PROBE_PROGRAM="$<TARGET_FILE:hopwarden_probe>")
add_dependencies(tst_probe hopwarden_probe)
