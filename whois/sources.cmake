# The WhoIs client, its window and the window's animation clip, for the library hopwarden_app.
set(WHOIS_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/whoisengine.h ${CMAKE_CURRENT_LIST_DIR}/whoisengine.cpp
    ${CMAKE_CURRENT_LIST_DIR}/whoisdialog.h ${CMAKE_CURRENT_LIST_DIR}/whoisdialog.cpp
    ${CMAKE_CURRENT_LIST_DIR}/whoisanimation.h ${CMAKE_CURRENT_LIST_DIR}/whoisanimation.cpp
    ${CMAKE_SOURCE_DIR}/resources/animation/animation.qrc
)
