# One place for the language level, warnings and sanitizers; every target links skyhaul_cfg.
add_library(skyhaul_cfg INTERFACE)
target_compile_features(skyhaul_cfg INTERFACE cxx_std_20)
target_compile_options(skyhaul_cfg INTERFACE -Wall -Wextra)
target_compile_definitions(skyhaul_cfg INTERFACE
    QT_NO_CAST_FROM_ASCII QT_NO_CAST_TO_ASCII QT_NO_NARROWING_CONVERSIONS_IN_CONNECT)

set(SKYHAUL_SANITIZE "" CACHE STRING "Build with a sanitizer: address, thread or empty")
if(SKYHAUL_SANITIZE)
    target_compile_options(skyhaul_cfg INTERFACE -fsanitize=${SKYHAUL_SANITIZE} -fno-omit-frame-pointer)
    target_link_options(skyhaul_cfg INTERFACE -fsanitize=${SKYHAUL_SANITIZE})
endif()
