# The watch tests' child (watch_child_layout.h), built twice: a
# position-independent program, and one whose code and value lie below
# 4 GiB for the 32-bit view. Uninstrumented, as the other children: the
# sanitizers would touch memory and run code of their own. Users link
# kova_watch_child for the header and KOVA_WATCH_CHILD/KOVA_WATCH_CHILD_LOW,
# the two programs' paths, and have both built before them.
find_package(Threads REQUIRED)
add_library(kova_watch_child_layout INTERFACE)
kova_export_headers(kova_watch_child_layout tests/support)

set(kova_watch_child_source ${CMAKE_CURRENT_LIST_DIR}/watch_child.cpp)

add_executable(kova-watch-child ${kova_watch_child_source})
target_compile_options(kova-watch-child PRIVATE -fPIE -fno-sanitize=all)
target_link_options(kova-watch-child PRIVATE -pie -fno-sanitize=all)

add_executable(kova-watch-child-low ${kova_watch_child_source})
target_compile_options(kova-watch-child-low PRIVATE -fno-pie -fno-sanitize=all)
target_compile_definitions(kova-watch-child-low PRIVATE KOVA_WATCH_CHILD_LOW)
target_link_options(kova-watch-child-low PRIVATE -no-pie -fno-sanitize=all)

foreach(child kova-watch-child kova-watch-child-low)
    target_link_libraries(${child} PRIVATE Threads::Threads kova_warnings)
endforeach()

add_library(kova_watch_child INTERFACE)
target_link_libraries(kova_watch_child INTERFACE kova_watch_child_layout)
target_compile_definitions(kova_watch_child INTERFACE
    KOVA_WATCH_CHILD="$<TARGET_FILE:kova-watch-child>"
    KOVA_WATCH_CHILD_LOW="$<TARGET_FILE:kova-watch-child-low>")
add_dependencies(kova_watch_child kova-watch-child kova-watch-child-low)
