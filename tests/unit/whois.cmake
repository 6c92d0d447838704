hopwarden_test(NAME tst_whois SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_whois.cpp LIBRARIES hopwarden_app LABELS unit)
