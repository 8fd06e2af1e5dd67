# One place for the language level, warnings and sanitizers; every target links skyhaul_cfg.
add_library(skyhaul_cfg INTERFACE)
target_compile_features(skyhaul_cfg INTERFACE cxx_std_20)
target_compile_options(skyhaul_cfg INTERFACE -Wall -Wextra)
target_compile_definitions(skyhaul_cfg INTERFACE
    QT_NO_CAST_FROM_ASCII QT_NO_CAST_TO_ASCII QT_NO_NARROWING_CONVERSIONS_IN_CONNECT)

# Off for users, whose newer compilers may warn where ours does not; scripts/test turns it on.
option(SKYHAUL_WERROR "Treat compiler warnings as errors" OFF)
if(SKYHAUL_WERROR)
    target_compile_options(skyhaul_cfg INTERFACE -Werror)
endif()

set(SKYHAUL_SANITIZE "" CACHE STRING
    "Build with sanitizers: address, thread, address,undefined or empty")
if(SKYHAUL_SANITIZE)
    target_compile_options(skyhaul_cfg INTERFACE -fsanitize=${SKYHAUL_SANITIZE} -fno-omit-frame-pointer)
    target_link_options(skyhaul_cfg INTERFACE -fsanitize=${SKYHAUL_SANITIZE})
    # Undefined behaviour ends the program, so a test cannot pass over it with a printed line.
    if(SKYHAUL_SANITIZE MATCHES "undefined")
        target_compile_options(skyhaul_cfg INTERFACE -fno-sanitize-recover=all)
    endif()
endif()

# Fuzzing builds every target with the fuzzer's coverage hooks and both sanitizers; only the
# fuzz targets themselves link libFuzzer's main.
if(SKYHAUL_BUILD_FUZZ)
    target_compile_options(skyhaul_cfg INTERFACE -fsanitize=fuzzer-no-link,address,undefined
        -fno-sanitize-recover=all -fno-omit-frame-pointer)
    target_link_options(skyhaul_cfg INTERFACE -fsanitize=address,undefined)
endif()
