# kova_test_system: the plain helpers of the tests and the benches, over the
# system alone (no Qt, no GoogleTest): child processes, the demo target among
# them, the access service on a socket of the caller's, and temporary files.
# Its users get KOVA_DEMO_TARGET and KOVA_ACCESSD, the two programs' paths,
# and have both built before them.
add_library(kova_test_system STATIC
    ${CMAKE_CURRENT_LIST_DIR}/child_process.cpp
    ${CMAKE_CURRENT_LIST_DIR}/files.cpp
    ${CMAKE_CURRENT_LIST_DIR}/service_process.cpp)
kova_export_headers(kova_test_system tests/support)
target_link_libraries(kova_test_system PUBLIC kova_demo_layout PRIVATE kova_warnings)
target_compile_definitions(kova_test_system PUBLIC
    KOVA_DEMO_TARGET="$<TARGET_FILE:kova-demo-target>"
    KOVA_ACCESSD="$<TARGET_FILE:kova-accessd>")
add_dependencies(kova_test_system kova-demo-target kova-accessd)
