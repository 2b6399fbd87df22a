# Each library offers its users the headers of its own folder and nothing
# else: kova_export_headers(target folder) makes "folder/x.h" reachable
# through a directory of the build tree that holds only a link to that
# folder. A library that includes a header of one it does not depend on then
# fails to compile, so the one-way arrows of the layout hold by construction.
function(kova_export_headers target folder)
    set(root "${PROJECT_BINARY_DIR}/include/${target}")
    get_filename_component(parent "${root}/${folder}" DIRECTORY)
    file(MAKE_DIRECTORY "${parent}")
    file(CREATE_LINK "${PROJECT_SOURCE_DIR}/${folder}" "${root}/${folder}" SYMBOLIC)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
        target_include_directories(${target} INTERFACE "$<BUILD_INTERFACE:${root}>")
    else()
        target_include_directories(${target} PUBLIC "$<BUILD_INTERFACE:${root}>")
    endif()
endfunction()
