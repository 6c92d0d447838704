hopwarden_test(NAME tst_profile SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_profile.cpp LIBRARIES hopwarden_platform
    LABELS unit)
hopwarden_test(NAME tst_options SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_options.cpp LIBRARIES hopwarden_settings
    LABELS unit)
hopwarden_test(NAME tst_recentlist SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_recentlist.cpp
    LIBRARIES hopwarden_settings hopwarden_platform_gui LABELS unit)
hopwarden_test(NAME tst_settingsfolder SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_settingsfolder.cpp
    LIBRARIES hopwarden_settings LABELS unit)
