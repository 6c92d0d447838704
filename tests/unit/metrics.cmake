hopwarden_test(NAME tst_metrics SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_metrics.cpp LIBRARIES hopwarden_metrics
    LABELS unit
    ENVIRONMENT "HOPWARDEN_ICMP_MODULE=${CMAKE_BINARY_DIR}/bin/hopwarden-simnet.so")
add_dependencies(tst_metrics hopwarden_simnet)
target_compile_definitions(tst_metrics PRIVATE HOPWARDEN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
# The shipped alerting rules, run by Prometheus's own rule tester (Debian package prometheus).
find_program(PROMTOOL_PROGRAM promtool)
if(PROMTOOL_PROGRAM)
    add_test(NAME prometheus_alerts COMMAND ${PROMTOOL_PROGRAM} test rules prometheus-alerts.test.yml
        WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
    set_tests_properties(prometheus_alerts PROPERTIES LABELS unit)
endif()
hopwarden_test(NAME tst_httpserver SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_httpserver.cpp LIBRARIES hopwarden_http
    Qt6::Core LABELS unit)
