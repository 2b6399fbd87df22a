# kova_test_system: the plain helpers of the tests and the benches, over the
# system alone (no Qt, no GoogleTest): child processes, the demo target among
# them, and temporary files. Its users get KOVA_DEMO_TARGET, the demo
# target's path, and have the demo target built before them.
add_library(kova_test_system STATIC
    ${CMAKE_CURRENT_LIST_DIR}/child_process.cpp
    ${CMAKE_CURRENT_LIST_DIR}/files.cpp)
kova_export_headers(kova_test_system tests/support)
target_link_libraries(kova_test_system PUBLIC kova_demo_layout PRIVATE kova_warnings)
target_compile_definitions(kova_test_system PUBLIC
    KOVA_DEMO_TARGET="$<TARGET_FILE:kova-demo-target>")
add_dependencies(kova_test_system kova-demo-target)
