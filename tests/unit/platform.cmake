hopwarden_test(NAME tst_window SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_window.cpp LIBRARIES hopwarden_platform_gui
    LABELS unit)
