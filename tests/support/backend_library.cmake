# kova_test_backend: the simulated system the tests and benches run the
# algorithms on (processes, regions, refusals, with or without a process
# snapshot), kept out of the programs' own libraries.
add_library(kova_test_backend STATIC ${CMAKE_CURRENT_LIST_DIR}/simulated_process_api.cpp)
kova_export_headers(kova_test_backend tests/support)
target_link_libraries(kova_test_backend PUBLIC kova_target PRIVATE kova_warnings)
