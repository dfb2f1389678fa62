# The one-click installer launchers: one template (src/assets/installer-launchers)
# made into a batch file per origin folder and product, with the origin, the
# digests of the files that origin serves, and the download step appended.
# The digests are taken here from the files themselves, so a launcher never
# names a bootstrap or package other than the one published.
#
# KESTRIVE_INSTALLER_FILES_VIP / _TOKYO: a folder laid out as the origin serves
# it (launchers/, claude-ide/, packages/). Empty: the local shop's sample files
# (tools/shop/samples), which install nothing.
set(KESTRIVE_INSTALLER_FILES_VIP "" CACHE PATH "Bootstraps and packages the vip installer origin serves")
set(KESTRIVE_INSTALLER_FILES_TOKYO "" CACHE PATH "Bootstraps and packages the tokyo installer origin serves")

# A release build must name what the real origins serve: the samples' digests
# would make every launcher refuse the real bootstraps.
if(NOT KESTRIVE_SIGNING_KEY_FILE STREQUAL KESTRIVE_DEV_SIGNING_KEY)
    foreach(setting KESTRIVE_INSTALLER_FILES_VIP KESTRIVE_INSTALLER_FILES_TOKYO)
        if(NOT ${setting})
            message(FATAL_ERROR "${setting} is empty, but KESTRIVE_SIGNING_KEY_FILE makes this a release build: "
                                "set it to the folder of the bootstraps and packages that origin serves.")
        endif()
    endforeach()
endif()
set(installer_samples "${PROJECT_SOURCE_DIR}/tools/shop/samples")
set(installer_codex_bootstrap "/launchers/windows-installer-20261005-codex-acl1.ps1")
set(installer_vscode_bootstrap "/claude-ide/20260927-lifecycle12/install-windows.ps1")
set(installer_claude_bootstrap "/claude-ide/20261008-claude19675/install-desktop-windows.ps1")
set(installer_codex_package "/packages/codex-windows-20260928-imagegen-skill1.zip")
set(installer_codex_lanzou "/lanzou-download/windows-20260928-imagegen-skill1")

# The file behind a served path: in the given folder, or the sample for it.
function(installer_file out folder path)
    if(folder)
        set(${out} "${folder}${path}" PARENT_SCOPE)
        return()
    endif()
    if(path MATCHES "\\.ps1$")
        set(${out} "${installer_samples}/bootstrap.ps1" PARENT_SCOPE)
    else()
        set(${out} "${installer_samples}/codex-package.zip" PARENT_SCOPE)
    endif()
endfunction()

function(installer_digest out folder path)
    installer_file(file "${folder}" "${path}")
    if(NOT EXISTS "${file}")
        message(FATAL_ERROR "Installer launchers: ${file} (served as ${path}) does not exist")
    endif()
    set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
    file(SHA256 "${file}" digest)
    set(${out} "${digest}" PARENT_SCOPE)
endfunction()

set(installer_template "${PROJECT_SOURCE_DIR}/src/assets/installer-launchers/launcher.cmd.in")
set(installer_download "${PROJECT_SOURCE_DIR}/src/assets/installer-launchers/download.ps1")
set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${installer_template}" "${installer_download}")
file(READ "${installer_download}" DOWNLOAD_SCRIPT)
file(READ "${installer_template}" installer_template_text)
set(installer_out "${CMAKE_BINARY_DIR}/assets/installer-launchers")

set(codex_end [=[echo.
echo Finished. Exit code: %INSTALLER_RC%. Press any key to close this window.
pause >nul]=])
set(vscode_end [=[set "QUORVEL_CLAUDE_TICKET="
if "%INSTALLER_RC%"=="0" exit /b 0
echo.
echo Finished. Exit code: %INSTALLER_RC%. Press any key to close this window.
pause >nul]=])
set(claude_end [=[set "QUORVEL_CLAUDE_TICKET="
echo.
echo Finished. Exit code: %INSTALLER_RC%.
set /p "QUORVEL_WAIT=Press Enter to close this window..."]=])
set(claude_run [=["%QUORVEL_POWERSHELL%" -NoLogo -NoProfile -ExecutionPolicy Bypass -File "%QUORVEL_BOOTSTRAP%"]=])

foreach(folder vip tokyo)
    string(TOUPPER "${folder}" upper)
    set(files "${KESTRIVE_INSTALLER_FILES_${upper}}")
    set(INSTALLER_ORIGIN "${KESTRIVE_${upper}_ORIGIN}")
    foreach(name codex codex-lanzou vscode claude)
        if(name MATCHES "^codex")
            set(LAUNCHER_TITLE "Quorvel ChatGPT Installer")
            set(BOOTSTRAP_VERSION "20261005-codex-acl1")
            set(BOOTSTRAP_PATH "${installer_codex_bootstrap}")
            set(BOOTSTRAP_PREFIX "Quorvel-Bootstrap")
            set(DOWNLOAD_FAILED "[error] Unable to prepare the installer. No installation was started.")
            set(END_OF_RUN "${codex_end}")
            installer_digest(package_sha256 "${files}" "${installer_codex_package}")
            if(name STREQUAL "codex")
                set(LAUNCHER_BANNER "Quorvel ChatGPT server installer")
                set(package_path "${installer_codex_package}")
            else()
                set(LAUNCHER_BANNER "Quorvel ChatGPT Lanzou installer")
                set(package_path "${installer_codex_lanzou}")
            endif()
            set(PRODUCT_SETTINGS "set \"QUORVEL_PACKAGE_URL=%QUORVEL_INSTALLER_ORIGIN%${package_path}\"
set \"QUORVEL_PACKAGE_SHA256=${package_sha256}\"")
            # " -SkipAuth" is the place of the ticket argument (it occurs only here).
            set(BOOTSTRAP_RUN "${claude_run} -Mode \"codex\" -ProductName \"ChatGPT\" -PackageUrl \"%QUORVEL_PACKAGE_URL%\" -ExpectedSha256 \"%QUORVEL_PACKAGE_SHA256%\" -SkipAuth")
        else()
            set(BOOTSTRAP_PREFIX "Quorvel-Claude")
            set(DOWNLOAD_FAILED "[error] Download failed. Please check your network and run again.")
            # Set empty here and cleared again at the end: the first is the ticket's place.
            set(PRODUCT_SETTINGS "set \"QUORVEL_CLAUDE_TICKET=\"")
            set(BOOTSTRAP_RUN "${claude_run}")
            if(name STREQUAL "vscode")
                set(LAUNCHER_TITLE "Quorvel VS Code + Claude Code")
                set(LAUNCHER_BANNER "Quorvel VS Code + Claude Code installer")
                set(BOOTSTRAP_VERSION "20260927-lifecycle12")
                set(BOOTSTRAP_PATH "${installer_vscode_bootstrap}")
                set(END_OF_RUN "${vscode_end}")
            else()
                set(LAUNCHER_TITLE "Quorvel Claude Desktop")
                set(LAUNCHER_BANNER "Quorvel Claude Desktop installer")
                set(BOOTSTRAP_VERSION "20261008-claude19675")
                set(BOOTSTRAP_PATH "${installer_claude_bootstrap}")
                set(END_OF_RUN "${claude_end}")
            endif()
        endif()
        installer_digest(BOOTSTRAP_SHA256 "${files}" "${BOOTSTRAP_PATH}")
        set(out "${installer_out}/${folder}/${name}.cmd")
        # Batch files want CR LF throughout, also in the substituted blocks; a
        # template checked out with CR LF must not become CR CR LF.
        string(CONFIGURE "${installer_template_text}" launcher @ONLY)
        string(REPLACE "\r\n" "\n" launcher "${launcher}")
        string(REPLACE "\n" "\r\n" launcher "${launcher}")
        file(WRITE "${out}.new" "${launcher}")
        configure_file("${out}.new" "${out}" COPYONLY)
        string(REPLACE "-" "_" symbol "installer_${folder}_${name}")
        kestrive_embed(kestrive_core "${symbol}" "${out}")
    endforeach()
endforeach()

# What the installer origins serve beside the update files, for the local shop:
# copied into the publish folder after the release data is laid out there.
set(installer_served)
foreach(path ${installer_codex_bootstrap} ${installer_vscode_bootstrap} ${installer_claude_bootstrap}
             ${installer_codex_package} ${installer_codex_lanzou})
    installer_file(file "${KESTRIVE_INSTALLER_FILES_VIP}" "${path}")
    list(APPEND installer_served "${file}")
    list(APPEND installer_copy COMMAND "${CMAKE_COMMAND}" -E copy "${file}" "${publish_dir}${path}")
endforeach()
set(installer_stamp "${assets_out}/installer-files.stamp")
add_custom_command(OUTPUT "${installer_stamp}"
                   ${installer_copy}
                   COMMAND "${CMAKE_COMMAND}" -E touch "${installer_stamp}"
                   DEPENDS "${built_envelope}" ${installer_served}
                   COMMENT "Copying the installer bootstraps into the publish folder"
                   VERBATIM)
add_custom_target(kestrive_installer_files ALL DEPENDS "${installer_stamp}")
