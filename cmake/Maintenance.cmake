# The maintenance scripts: every file of src/assets/maintenance is compiled in,
# in name order, as one table (src/maintenance/embedded.h). Adding a file to the
# folder is enough; there is no list to keep in step.
#
# Settings reach the scripts at build time: a marker "@KESTRIVE_<NAME>@" in any
# file of the folder is replaced by that cache variable's value in the copy
# that is embedded (${CMAKE_BINARY_DIR}/maintenance, which the PowerShell suites
# read too). Only the settings listed below may be named; any other marker stops
# the build. List settings (";"-separated URL prefixes) arrive as one string: the
# script splits it on ";".
set(KESTRIVE_SCRIPT_SETTINGS
    KESTRIVE_VIP_ORIGIN KESTRIVE_TOKYO_ORIGIN KESTRIVE_NODE_HOSTS KESTRIVE_NPM_HOSTS KESTRIVE_STORE_HOSTS
    KESTRIVE_NODE_SHA256_X64 KESTRIVE_NODE_SHA256_ARM64)
foreach(setting ${KESTRIVE_SCRIPT_SETTINGS})
    # The value lands inside a single-quoted PowerShell string.
    if("${${setting}}" MATCHES "['\r\n]")
        message(FATAL_ERROR "${setting} must not contain a quote or a line break")
    endif()
endforeach()

set(maintenance_sources "${PROJECT_SOURCE_DIR}/src/assets/maintenance")

# The meanings of common Windows errors of a package installation, one line
# "0x<8 hex digits> <text>" each: the program embeds the file, and the scripts
# get the same rows as "@KESTRIVE_WINDOWS_ERRORS@", "0x...=text;..." in one line.
set(windows_errors_file "${PROJECT_SOURCE_DIR}/src/assets/windows-errors.txt")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${windows_errors_file}")
file(STRINGS "${windows_errors_file}" windows_error_lines ENCODING UTF-8)
set(hex "[0-9A-F]")
set(KESTRIVE_WINDOWS_ERRORS "")
foreach(line ${windows_error_lines})
    if(NOT line MATCHES "^0x${hex}${hex}${hex}${hex}${hex}${hex}${hex}${hex} [^ ='\r\n][^='\r\n]*$")
        message(FATAL_ERROR "src/assets/windows-errors.txt: not \"0x<8 upper-case hex digits> <text>\": ${line}")
    endif()
    string(SUBSTRING "${line}" 0 10 code)
    string(SUBSTRING "${line}" 11 -1 text)
    if(KESTRIVE_WINDOWS_ERRORS)
        string(APPEND KESTRIVE_WINDOWS_ERRORS ";")
    endif()
    string(APPEND KESTRIVE_WINDOWS_ERRORS "${code}=${text}")
endforeach()
list(APPEND KESTRIVE_SCRIPT_SETTINGS KESTRIVE_WINDOWS_ERRORS)
kestrive_embed(kestrive_core windowsErrorTable "${windows_errors_file}")

# The helpers that the elevated side runs, in loading order. Their SHA-256 as
# embedded (settings filled in, without a byte-order mark, which the program
# may add when it writes them out) lands in "@KESTRIVE_ELEVATED_SCRIPTS@" as
# name:digest;...: the elevated first stage runs nothing else.
set(elevated_scripts app-download.ps1 app-lifecycle.ps1 codex-install-processes.ps1 microsoft-package.ps1
    elevated-worker.ps1)
set(KESTRIVE_ELEVATED_SCRIPTS "")
foreach(name ${elevated_scripts})
    file(READ "${maintenance_sources}/${name}" content)
    if(content MATCHES "@KESTRIVE_ELEVATED_SCRIPTS@")
        message(FATAL_ERROR "${name} is checked by its digest and cannot carry the digests")
    endif()
    foreach(setting ${KESTRIVE_SCRIPT_SETTINGS})
        string(REPLACE "@${setting}@" "${${setting}}" content "${content}")
    endforeach()
    set(digest_file "${CMAKE_BINARY_DIR}/embedded/elevated.tmp")
    file(WRITE "${digest_file}" "${content}")
    file(READ "${digest_file}" head LIMIT 3 HEX)
    if(head STREQUAL "efbbbf")
        file(READ "${digest_file}" content OFFSET 3)
    endif()
    string(SHA256 digest "${content}")
    if(KESTRIVE_ELEVATED_SCRIPTS)
        string(APPEND KESTRIVE_ELEVATED_SCRIPTS ";")
    endif()
    string(APPEND KESTRIVE_ELEVATED_SCRIPTS "${name}:${digest}")
endforeach()
list(APPEND KESTRIVE_SCRIPT_SETTINGS KESTRIVE_ELEVATED_SCRIPTS)
set(maintenance_out "${CMAKE_BINARY_DIR}/maintenance")
set(KESTRIVE_MAINTENANCE_DIR "${maintenance_out}")
file(GLOB maintenance_files CONFIGURE_DEPENDS RELATIVE "${maintenance_sources}" "${maintenance_sources}/*")
list(SORT maintenance_files COMPARE STRING)
# Copies of files that left the folder go too; the others are rewritten only
# when their bytes change, so a configure run rebuilds nothing.
file(MAKE_DIRECTORY "${maintenance_out}")
file(GLOB stale RELATIVE "${maintenance_out}" "${maintenance_out}/*")
foreach(name ${stale})
    if(NOT name IN_LIST maintenance_files)
        file(REMOVE "${maintenance_out}/${name}")
    endif()
endforeach()

set(table_out "${CMAKE_BINARY_DIR}/embedded/maintenanceFiles.cpp")
set(declarations "")
set(rows "")
set(index 0)
foreach(name ${maintenance_files})
    set(source "${maintenance_sources}/${name}")
    if(IS_DIRECTORY "${source}")
        message(FATAL_ERROR "src/assets/maintenance holds files only: ${name} is a folder")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${source}")
    file(READ "${source}" content)
    string(REGEX MATCHALL "@KESTRIVE_[A-Z0-9_]+@" markers "${content}")
    if(markers)
        foreach(marker ${markers})
            string(REGEX REPLACE "^@(.*)@$" "\\1" setting "${marker}")
            if(NOT setting IN_LIST KESTRIVE_SCRIPT_SETTINGS)
                message(FATAL_ERROR "${name}: ${marker} is not a script setting (cmake/Maintenance.cmake)")
            endif()
        endforeach()
        # Only the listed markers are replaced: a general @VAR@ substitution
        # would also eat text such as "@openai/codex@latest".
        foreach(setting ${KESTRIVE_SCRIPT_SETTINGS})
            string(REPLACE "@${setting}@" "${${setting}}" content "${content}")
        endforeach()
        file(WRITE "${CMAKE_BINARY_DIR}/embedded/maintenance.tmp" "${content}")
        configure_file("${CMAKE_BINARY_DIR}/embedded/maintenance.tmp" "${maintenance_out}/${name}" COPYONLY)
    else()
        configure_file("${source}" "${maintenance_out}/${name}" COPYONLY)
    endif()
    set(symbol "maintenanceFile${index}")
    kestrive_embed(kestrive_core ${symbol} "${maintenance_out}/${name}")
    string(APPEND declarations "std::string_view ${symbol}();\n")
    string(APPEND rows "        {\"${name}\", ${symbol}()},\n")
    math(EXPR index "${index} + 1")
endforeach()

file(WRITE "${table_out}.in"
"// Generated by cmake/Maintenance.cmake: the files of src/assets/maintenance in name order.
#include \"maintenance/embedded.h\"

namespace kestrive {
${declarations}
const std::vector<EmbeddedFile>& maintenanceFiles() {
    static const std::vector<EmbeddedFile> files{
${rows}    };
    return files;
}
}  // namespace kestrive
")
configure_file("${table_out}.in" "${table_out}" COPYONLY)
target_sources(kestrive_core PRIVATE "${table_out}")
