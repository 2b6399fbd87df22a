# Compiles one line, #include "HEADER", with only the include folders given,
# and checks the outcome: EXPECT "found" wants it to compile, "missing" wants
# the compiler to say the header does not exist (any other error fails).
#   cmake -DCXX=... -DINCLUDES="a;b" -DHEADER=core/codecs.h -DEXPECT=found
#         -DWORK=<a folder for the one-line source> -P check_include.cmake
# Each test has a folder of its own (checks may run at once, and two may
# try the same header): a source another test is rewriting could compile
# empty, and a missing header would look found.
string(MAKE_C_IDENTIFIER "${HEADER}-${EXPECT}" id)
set(source "${WORK}/${id}.cpp")
file(MAKE_DIRECTORY "${WORK}")
file(WRITE "${source}" "#include \"${HEADER}\"\n")
set(flags -std=c++20 -fsyntax-only)
foreach(dir IN LISTS INCLUDES)
    list(APPEND flags "-I${dir}")
endforeach()
execute_process(COMMAND "${CXX}" ${flags} "${source}" RESULT_VARIABLE result
                ERROR_VARIABLE errors OUTPUT_QUIET)
if(EXPECT STREQUAL "found")
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "${HEADER} should compile with these folders:\n${errors}")
    endif()
elseif(result EQUAL 0)
    message(FATAL_ERROR "${HEADER} compiled, but it belongs to a library not depended on")
elseif(NOT errors MATCHES "No such file or directory")
    message(FATAL_ERROR "${HEADER} failed for another reason than not being found:\n${errors}")
endif()
