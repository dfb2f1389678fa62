# The Chinese initialization script: the source text with its package table
# filled in from the packages themselves (their size and SHA-256), so the
# script never names a package other than the one published. The local shop's
# sample packages are zipped here from tools/shop/samples/chinese: each holds
# network-test/start-windows.ps1 and an architecture.txt naming its entry.
#
# KESTRIVE_CHINESE_RELEASE_FOLDER: the release folder the tokyo origin serves
# the packages under; they are read from KESTRIVE_INSTALLER_FILES_TOKYO (laid
# out as served). Empty: the samples, under a folder named after their digest.
set(KESTRIVE_CHINESE_RELEASE_FOLDER "" CACHE STRING "Release folder of the Chinese initialization packages: YYYYMMDD-nettest1-<16 hex digits>")
if(NOT KESTRIVE_SIGNING_KEY_FILE STREQUAL KESTRIVE_DEV_SIGNING_KEY AND NOT KESTRIVE_CHINESE_RELEASE_FOLDER)
    message(FATAL_ERROR "KESTRIVE_CHINESE_RELEASE_FOLDER is empty, but KESTRIVE_SIGNING_KEY_FILE makes this a release "
                        "build: name the folder the tokyo origin serves the initialization packages under.")
endif()

set(chinese_template "${PROJECT_SOURCE_DIR}/src/assets/chinese/chinese-init.ps1")
set(chinese_samples "${PROJECT_SOURCE_DIR}/tools/shop/samples/chinese")
set(chinese_out "${CMAKE_BINARY_DIR}/assets/chinese")
set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${chinese_template}" "${chinese_samples}/network-test/start-windows.ps1")

set(chinese_served)
foreach(arch amd64 arm64)
    string(TOUPPER "${arch}" upper)
    set(name "codex-network-test-windows_${arch}-20260924-autoclose1.zip")
    if(KESTRIVE_CHINESE_RELEASE_FOLDER)
        set(zip "${KESTRIVE_INSTALLER_FILES_TOKYO}/network-test/${KESTRIVE_CHINESE_RELEASE_FOLDER}/${name}")
        if(NOT EXISTS "${zip}")
            message(FATAL_ERROR "Chinese initialization: ${zip} does not exist")
        endif()
        set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${zip}")
    else()
        # Zipped again only when the start script changed: a zip holds times,
        # and new bytes would change the script's digests on every configure.
        set(zip "${chinese_out}/${name}")
        set(start "${chinese_samples}/network-test/start-windows.ps1")
        if(NOT EXISTS "${zip}" OR "${start}" IS_NEWER_THAN "${zip}")
            set(stage "${chinese_out}/stage-${arch}")
            file(REMOVE_RECURSE "${stage}")
            file(COPY "${start}" DESTINATION "${stage}/network-test")
            file(WRITE "${stage}/network-test/architecture.txt" "windows_${arch}\n")
            execute_process(COMMAND "${CMAKE_COMMAND}" -E tar cf "${zip}" --format=zip network-test
                            WORKING_DIRECTORY "${stage}" RESULT_VARIABLE zipped)
            if(NOT zipped EQUAL 0)
                message(FATAL_ERROR "Chinese initialization: cannot zip the sample package for ${arch}")
            endif()
        endif()
    endif()
    file(SHA256 "${zip}" ${upper}_SHA256)
    file(SIZE "${zip}" ${upper}_BYTES)
    set(chinese_zip_${arch} "${zip}")
endforeach()

if(KESTRIVE_CHINESE_RELEASE_FOLDER)
    set(FOLDER "${KESTRIVE_CHINESE_RELEASE_FOLDER}")
else()
    string(SUBSTRING "${AMD64_SHA256}" 0 16 folder_digits)
    set(FOLDER "20260924-nettest1-${folder_digits}")
endif()
# CMake's expressions have no counted repetition.
set(digit8 "[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]")
set(hex16 "[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]")
if(NOT FOLDER MATCHES "^${digit8}-nettest1-${hex16}${hex16}$")
    message(FATAL_ERROR "Chinese initialization: release folder \"${FOLDER}\" is not YYYYMMDD-nettest1-<16 hex digits>")
endif()
set(TOKYO "${KESTRIVE_TOKYO_ORIGIN}")
set(chinese_script "${chinese_out}/chinese-init.ps1")
configure_file("${chinese_template}" "${chinese_script}" @ONLY)
kestrive_embed(kestrive_core chineseInitScript "${chinese_script}")

# The packages on the local shop, under both the server and the Lanzou paths.
set(chinese_copy)
foreach(arch amd64 arm64)
    set(zip "${chinese_zip_${arch}}")
    list(APPEND chinese_copy
         COMMAND "${CMAKE_COMMAND}" -E copy "${zip}" "${publish_dir}/network-test/${FOLDER}/codex-network-test-windows_${arch}-20260924-autoclose1.zip"
         COMMAND "${CMAKE_COMMAND}" -E copy "${zip}" "${publish_dir}/lanzou-download/zh-windows_${arch}-20260924-autoclose1")
    list(APPEND chinese_served "${zip}")
endforeach()
set(chinese_stamp "${assets_out}/chinese-files.stamp")
add_custom_command(OUTPUT "${chinese_stamp}"
                   ${chinese_copy}
                   COMMAND "${CMAKE_COMMAND}" -E touch "${chinese_stamp}"
                   DEPENDS "${built_envelope}" ${chinese_served}
                   COMMENT "Copying the Chinese initialization packages into the publish folder"
                   VERBATIM)
add_custom_target(kestrive_chinese_files ALL DEPENDS "${chinese_stamp}")
