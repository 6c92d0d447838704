# hopwarden_netlab: the namespace fixture lab tests build their networks with.
add_library(hopwarden_netlab STATIC
    ${CMAKE_CURRENT_LIST_DIR}/netlab.h
    ${CMAKE_CURRENT_LIST_DIR}/netlab.cpp
)
target_include_directories(hopwarden_netlab PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(hopwarden_netlab PUBLIC Qt6::Core Qt6::Test Threads::Threads)
# A lab test that could build no lab ends with this code, which CTest reports as skipped.
set(NETLAB_SKIPPED_EXIT_CODE 77)
target_compile_definitions(hopwarden_netlab PUBLIC NETLAB_SKIPPED_EXIT_CODE=${NETLAB_SKIPPED_EXIT_CODE})
