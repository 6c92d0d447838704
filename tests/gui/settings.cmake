# Every test function and data row of these runs the program in a process of its own.
hopwarden_test(NAME tst_settingsfile SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_settingsfile.cpp LIBRARIES hopwarden_app
    LABELS gui)
add_dependencies(tst_settingsfile hopwarden_simnet)
hopwarden_test(NAME tst_setup SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_setup.cpp LIBRARIES hopwarden_app LABELS gui)
add_dependencies(tst_setup hopwarden_simnet)
hopwarden_test(NAME tst_probedialog SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_probedialog.cpp LIBRARIES hopwarden_app
    LABELS gui)
add_dependencies(tst_probedialog hopwarden_simnet)
