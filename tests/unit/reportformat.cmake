# The report formats; the HTML page as Chromium renders it (scripts/install-deps installs chromium).
hopwarden_test(NAME tst_reportformat SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_reportformat.cpp LIBRARIES hopwarden_trace
    LABELS unit)
