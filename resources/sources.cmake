# The compiled-in pictures, program icon and help pages, and the help window that shows the pages.
# Included from the app's CMakeLists.txt, so every path is spelled from the source root.
set(RESOURCE_SOURCES
    ${CMAKE_SOURCE_DIR}/resources/resources.qrc
    ${CMAKE_SOURCE_DIR}/app/helpviewer.h
    ${CMAKE_SOURCE_DIR}/app/helpviewer.cpp
)
