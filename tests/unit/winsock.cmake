hopwarden_test(NAME tst_winsock
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_winsock.cpp
    LIBRARIES hopwarden_platform
    LABELS unit)
