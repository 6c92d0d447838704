hopwarden_test(NAME tst_clipboard SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_clipboard.cpp LIBRARIES hopwarden_app
    LABELS unit)
