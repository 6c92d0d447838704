# The main window as the view of its trace session, in-process, over the simulated network.
hopwarden_test(NAME tst_tracewindow SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_tracewindow.cpp LIBRARIES hopwarden_app LABELS gui)
add_dependencies(tst_tracewindow hopwarden_simnet)
