# Sanitizer and fuzzing build options.
#
# KOVA_SANITIZE builds every target of the project with AddressSanitizer,
# UndefinedBehaviorSanitizer and LeakSanitizer (part of ASan on Linux). Any
# report ends the process: -fno-sanitize-recover=all makes UBSan abort instead
# of printing and going on. GCC or clang.
#
# KOVA_FUZZ builds the libFuzzer targets under fuzz/ (clang only). The code
# they exercise is compiled with coverage instrumentation and ASan + UBSan;
# only the fuzz targets link libFuzzer's main (see fuzz/CMakeLists.txt).
#
# The flags are directory options set here, before any target exists, so a
# target can still take them back: the demo target adds -fno-sanitize=all
# after them (tools/CMakeLists.txt) because it maps pages where the
# sanitizers keep their shadow memory.
option(KOVA_SANITIZE "Build with AddressSanitizer, UBSan and LeakSanitizer" OFF)
# KOVA_TSAN builds with ThreadSanitizer instead, for the code that runs on
# more than one thread (the searches' workers and what they call).
option(KOVA_TSAN "Build with ThreadSanitizer" OFF)
if(KOVA_TSAN AND (KOVA_SANITIZE OR KOVA_FUZZ))
    message(FATAL_ERROR "KOVA_TSAN does not go with KOVA_SANITIZE or KOVA_FUZZ")
endif()
if(KOVA_TSAN)
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
endif()
option(KOVA_FUZZ "Build the libFuzzer targets (clang)" OFF)

if(KOVA_SANITIZE OR KOVA_FUZZ)
    set(kova_sanitizers address,undefined)
    if(KOVA_FUZZ)
        if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
            message(FATAL_ERROR "KOVA_FUZZ needs clang (libFuzzer), e.g. "
                                "-DCMAKE_CXX_COMPILER=clang++")
        endif()
        set(kova_sanitizers ${kova_sanitizers},fuzzer-no-link)
    endif()
    add_compile_options(-fsanitize=${kova_sanitizers} -fno-sanitize-recover=all
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()
