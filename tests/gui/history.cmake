# The latency history pane; every test function runs the program in a process of its own.
hopwarden_test(NAME tst_historypane SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_historypane.cpp LIBRARIES hopwarden_app
    LABELS gui)
add_dependencies(tst_historypane hopwarden_simnet)
