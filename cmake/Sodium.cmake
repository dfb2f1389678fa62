# libsodium: Ed25519 and SHA-256. Natively Debian's libsodium-dev; for MinGW,
# which Debian does not package it for, the static library tools/deps-sodium.sh
# builds from Debian's source package.
if(WIN32)
    set(KESTRIVE_MINGW_SODIUM "/usr/local/x86_64-w64-mingw32")
    find_library(SODIUM_LIB NAMES libsodium.a PATHS "${KESTRIVE_MINGW_SODIUM}/lib" NO_DEFAULT_PATH
                 NO_CMAKE_FIND_ROOT_PATH)
    if(NOT SODIUM_LIB OR NOT EXISTS "${KESTRIVE_MINGW_SODIUM}/include/sodium.h")
        message(FATAL_ERROR "libsodium for MinGW is missing: run tools/deps.sh (as root)")
    endif()
    add_library(kestrive_sodium INTERFACE)
    target_include_directories(kestrive_sodium SYSTEM INTERFACE "${KESTRIVE_MINGW_SODIUM}/include")
    # The headers would otherwise declare a DLL's imports.
    target_compile_definitions(kestrive_sodium INTERFACE SODIUM_STATIC)
    target_link_libraries(kestrive_sodium INTERFACE "${SODIUM_LIB}" advapi32)
else()
    find_library(SODIUM_LIB sodium REQUIRED)
    find_path(SODIUM_INCLUDE sodium.h REQUIRED)
    add_library(kestrive_sodium INTERFACE)
    target_include_directories(kestrive_sodium SYSTEM INTERFACE "${SODIUM_INCLUDE}")
    target_link_libraries(kestrive_sodium INTERFACE "${SODIUM_LIB}")
endif()
