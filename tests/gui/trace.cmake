# The trace controller through the whole program, in-process, over the simulated network.
hopwarden_test(NAME tst_trace SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_trace.cpp LIBRARIES hopwarden_app LABELS gui)
add_dependencies(tst_trace hopwarden_simnet)
