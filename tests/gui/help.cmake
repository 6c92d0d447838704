# The help window with the compiled-in pictures and pages, built into the test itself rather than taken
# from the app library.
hopwarden_test(NAME tst_help
    SOURCES
        tst_help.cpp
        ${CMAKE_SOURCE_DIR}/app/helpviewer.h
        ${CMAKE_SOURCE_DIR}/app/helpviewer.cpp
        ${CMAKE_SOURCE_DIR}/resources/resources.qrc
    LIBRARIES hopwarden_platform_gui Qt6::Svg
    LABELS gui)
