# The WhoIs client and its window, for the library hopwarden_app.
set(WHOIS_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/whoisengine.h ${CMAKE_CURRENT_LIST_DIR}/whoisengine.cpp
    ${CMAKE_CURRENT_LIST_DIR}/whoisdialog.h ${CMAKE_CURRENT_LIST_DIR}/whoisdialog.cpp
)
