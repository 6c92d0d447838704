# The hop table's files, for the library hopwarden_app.
set(HOPTABLE_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/columns.h ${CMAKE_CURRENT_LIST_DIR}/columns.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hoplist.h ${CMAKE_CURRENT_LIST_DIR}/hoplist.cpp
    ${CMAKE_CURRENT_LIST_DIR}/clipboard.h ${CMAKE_CURRENT_LIST_DIR}/clipboard.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hopmenu.h ${CMAKE_CURRENT_LIST_DIR}/hopmenu.cpp
    ${CMAKE_SOURCE_DIR}/resources/hopimages/hopimages.qrc
)
