# The AS Number column, its tool tip and the hop menu's WhoIs item for the AS, over the simulated network.
hopwarden_test(NAME tst_asnwindow SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_asnwindow.cpp LIBRARIES hopwarden_app LABELS gui)
add_dependencies(tst_asnwindow hopwarden_simnet)
