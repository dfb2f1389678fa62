# The Windows program's size and start-up footprint.
# - Unused functions and data are dropped at link time.
# - Sections start on page boundaries in the file as well, so that Wine maps
#   the program instead of reading all of it into private memory at start.
add_compile_options(-ffunction-sections -fdata-sections)
add_link_options(-Wl,--gc-sections -Wl,--file-alignment=4096)

# System DLLs that start-up never calls are loaded on their first call, not
# with the program: each costs start-up time and memory under Wine (shell32
# brings shlwapi and shcore along, winhttp the network stack). A procedure missing from these lists
# still links, through the ordinary import library after them.
set(KESTRIVE_DELAY_IMPORTS)
function(kestrive_delay_import dll)
    set(dir "${CMAKE_BINARY_DIR}/delay-import")
    file(MAKE_DIRECTORY "${dir}")
    list(JOIN ARGN "\n" exports)
    file(WRITE "${dir}/${dll}.def" "LIBRARY ${dll}\nEXPORTS\n${exports}\n")
    string(REGEX REPLACE "\\.dll$" "" name "${dll}")
    set(lib "${dir}/lib${name}_delay.a")
    execute_process(COMMAND x86_64-w64-mingw32-dlltool --def "${dir}/${dll}.def" --dllname "${dll}"
                            --output-delaylib "${lib}"
                    RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "dlltool could not make the delay-import library of ${dll}")
    endif()
    set(KESTRIVE_DELAY_IMPORTS ${KESTRIVE_DELAY_IMPORTS} "${lib}" PARENT_SCOPE)
endfunction()
# Opening a file or an address; the Desktop folder and showing a file in its
# folder, for the diagnostic bundle (about 0.9 MB of working set at start
# under Wine when shell32 is imported the ordinary way).
kestrive_delay_import(SHELL32.dll ShellExecuteW SHGetKnownFolderPath ILCreateFromPathW ILFree
    SHOpenFolderAndSelectItems)
# The state file's DPAPI blob: only when there is one, or on the first save.
kestrive_delay_import(CRYPT32.dll CryptProtectData CryptUnprotectData)
# The first random bytes, drawn by the first action that needs them.
kestrive_delay_import(bcrypt.dll BCryptGenRandom)
# The update check and downloads, started by a click.
kestrive_delay_import(WINHTTP.dll WinHttpAddRequestHeaders WinHttpCloseHandle WinHttpConnect WinHttpCrackUrl
    WinHttpOpen WinHttpOpenRequest WinHttpQueryDataAvailable WinHttpQueryHeaders WinHttpQueryOption
    WinHttpReadData WinHttpReceiveResponse WinHttpSendRequest WinHttpSetOption WinHttpSetStatusCallback
    WinHttpSetTimeouts WinHttpWriteData)
