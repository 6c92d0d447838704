hopwarden_test(NAME tst_hopmenu SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_hopmenu.cpp LIBRARIES hopwarden_app LABELS gui)
add_dependencies(tst_hopmenu hopwarden_simnet)
# Links the lab's WhoIs server: the typing and Exit cases run against it inside a namespace (root only).
hopwarden_test(NAME tst_whoiswindow SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_whoiswindow.cpp
    LIBRARIES hopwarden_app hopwarden_whoislab LABELS gui)
add_dependencies(tst_whoiswindow hopwarden_simnet)
