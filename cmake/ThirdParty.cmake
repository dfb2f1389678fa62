# Header-only libraries. The MinGW build must never see /usr/include, so it gets
# a folder that links only these libraries, added with -idirafter.
set(KESTRIVE_THIRDPARTY "${CMAKE_BINARY_DIR}/thirdparty-include")
file(MAKE_DIRECTORY "${KESTRIVE_THIRDPARTY}")
# Folders of header-only libraries, and single-header ones, linked by name.
foreach(lib nlohmann toml++ stb xxhash.h)
    if(NOT EXISTS "/usr/include/${lib}")
        message(FATAL_ERROR "/usr/include/${lib} is missing: run tools/deps.sh")
    endif()
    if(NOT EXISTS "${KESTRIVE_THIRDPARTY}/${lib}")
        file(CREATE_LINK "/usr/include/${lib}" "${KESTRIVE_THIRDPARTY}/${lib}" SYMBOLIC)
    endif()
endforeach()

function(kestrive_thirdparty target)
    if(WIN32)
        target_compile_options(${target} PRIVATE "SHELL:-idirafter ${KESTRIVE_THIRDPARTY}")
    else()
        target_include_directories(${target} SYSTEM PRIVATE "${KESTRIVE_THIRDPARTY}")
    endif()
endfunction()
