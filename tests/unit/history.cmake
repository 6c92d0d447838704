hopwarden_test(NAME tst_history SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_history.cpp LIBRARIES hopwarden_trace
    LABELS unit)
