# The AS lookup's pure parts: TXT records, query names, the ranges never asked for.
hopwarden_test(NAME tst_asn SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_asn.cpp LIBRARIES hopwarden_trace LABELS unit)
