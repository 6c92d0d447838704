hopwarden_test(NAME tst_window SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_window.cpp LIBRARIES hopwarden_platform_gui
    LABELS unit)
hopwarden_test(NAME tst_commandline SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_commandline.cpp LIBRARIES Qt6::Core
    LABELS unit)
add_dependencies(tst_commandline hopwarden hopwarden_simnet)
