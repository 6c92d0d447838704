hopwarden_test(NAME tst_tracegate
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_tracegate.cpp ${CMAKE_SOURCE_DIR}/app/tracegate.cpp
    LABELS unit)
