hopwarden_test(NAME tst_hoptable SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_hoptable.cpp LIBRARIES hopwarden_app
    LABELS unit)
