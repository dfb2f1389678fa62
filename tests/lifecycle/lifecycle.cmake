# The powershell.exe stand-in that the lifecycle tests run in place of Windows
# PowerShell; it lands beside the test executable, which finds it there.
add_executable(powershell_standin "${CMAKE_CURRENT_LIST_DIR}/standin/powershell_standin.c")
kestrive_warnings(powershell_standin)
if(WIN32)
    target_link_libraries(powershell_standin PRIVATE shell32)
endif()
add_dependencies(kestrive_tests powershell_standin)

# The embedded PowerShell texts under pwsh: the parser and compatibility check,
# and the Pester suite. tools/deps-pwsh.sh installs both tools.
if(NOT WIN32)
    set(KESTRIVE_TOOLS_DIR "${PROJECT_SOURCE_DIR}/build/tools" CACHE PATH "Where tools/deps-pwsh.sh put pwsh and Pester")
    find_program(KESTRIVE_PWSH pwsh HINTS "${KESTRIVE_TOOLS_DIR}/pwsh" NO_DEFAULT_PATH)
    find_file(KESTRIVE_PESTER Pester.psd1 HINTS "${KESTRIVE_TOOLS_DIR}/nuget/pester/5.7.1/tools" NO_DEFAULT_PATH)
    if(KESTRIVE_PWSH AND KESTRIVE_PESTER)
        # The texts as the program builds them, written at build time: the
        # suites check and run these, never a copy rebuilt in PowerShell.
        add_executable(write_lifecycle_texts "${CMAKE_CURRENT_LIST_DIR}/writer/write_lifecycle_texts.cpp")
        target_include_directories(write_lifecycle_texts PRIVATE "${CMAKE_CURRENT_LIST_DIR}/..")
        target_link_libraries(write_lifecycle_texts PRIVATE kestrive_core)
        kestrive_warnings(write_lifecycle_texts)
        set(texts "${CMAKE_CURRENT_BINARY_DIR}/lifecycle-texts")
        set(text_files)
        foreach(name app-lifecycle restart-codex stop-codex restart-vscode stop-vscode restart-desktop)
            list(APPEND text_files "${texts}/${name}.ps1")
        endforeach()
        add_custom_command(OUTPUT ${text_files}
                           COMMAND "${CMAKE_COMMAND}" -E make_directory "${texts}"
                           COMMAND write_lifecycle_texts "${texts}"
                           DEPENDS write_lifecycle_texts
                           COMMENT "Writing the lifecycle texts for the PowerShell suites")
        add_custom_target(lifecycle_texts ALL DEPENDS ${text_files})

        set(suite "${CMAKE_CURRENT_LIST_DIR}/../powershell")
        add_test(NAME powershell.parse
                 COMMAND "${KESTRIVE_PWSH}" -NoLogo -NoProfile -NonInteractive -File "${suite}/Check-Scripts.ps1"
                         -Texts "${texts}" -Assets "${PROJECT_SOURCE_DIR}/src/assets")
        set_tests_properties(powershell.parse PROPERTIES LABELS powershell TIMEOUT 300)
        # One ctest entry per Pester file of tests/powershell: powershell.pester.<name>.
        # KESTRIVE_MAINTENANCE_SCRIPTS names the maintenance set as embedded,
        # settings filled in (cmake/Maintenance.cmake).
        function(kestrive_pester name file)
            add_test(NAME powershell.pester.${name}
                     COMMAND "${KESTRIVE_PWSH}" -NoLogo -NoProfile -NonInteractive -File "${suite}/Invoke-Suite.ps1"
                             -Pester "${KESTRIVE_PESTER}" -Texts "${texts}" -Path "${file}")
            set_tests_properties(powershell.pester.${name} PROPERTIES LABELS powershell TIMEOUT 600
                                 ENVIRONMENT "KESTRIVE_MAINTENANCE_SCRIPTS=${KESTRIVE_MAINTENANCE_DIR}")
        endfunction()
        kestrive_pester(lifecycle Lifecycle.Tests.ps1)
        kestrive_pester(restore RestoreCli.Tests.ps1)
        kestrive_pester(updater Updater.Tests.ps1)
        kestrive_pester(appx Appx.Tests.ps1)
        kestrive_pester(elevation Elevation.Tests.ps1)
        kestrive_pester(maintenance Maintenance.Tests.ps1)
        if(TARGET kestrive-shop)
            # The installer launchers' download step against a shop of its own.
            kestrive_pester(launchers Launchers.Tests.ps1)
            set_property(TEST powershell.pester.launchers APPEND PROPERTY ENVIRONMENT
                "KESTRIVE_SHOP_EXE=$<TARGET_FILE:kestrive-shop>"
                "KESTRIVE_SHOP_ROOT=${CMAKE_BINARY_DIR}/assets/publish"
                "KESTRIVE_LAUNCHERS=${CMAKE_BINARY_DIR}/assets/installer-launchers")
        endif()
        # The local shop's sample bootstraps run on Windows PowerShell 5.1 as well.
        add_test(NAME powershell.parse.samples
                 COMMAND "${KESTRIVE_PWSH}" -NoLogo -NoProfile -NonInteractive -File "${suite}/Check-Scripts.ps1"
                         -Texts "${texts}" -Assets "${PROJECT_SOURCE_DIR}/tools/shop/samples")
        set_tests_properties(powershell.parse.samples PROPERTIES LABELS powershell TIMEOUT 300)
        kestrive_pester(chinese Chinese.Tests.ps1)
        kestrive_pester(imagegen Imagegen.Tests.ps1)
        # Both run the build's texts against a local shop of their own.
        if(TARGET kestrive-shop)
            set_tests_properties(powershell.pester.chinese powershell.pester.imagegen PROPERTIES TIMEOUT 900 ENVIRONMENT
                "KESTRIVE_PWSH=${KESTRIVE_PWSH};KESTRIVE_SHOP_EXE=$<TARGET_FILE:kestrive-shop>;KESTRIVE_SHOP_ROOT=${CMAKE_BINARY_DIR}/assets/publish;KESTRIVE_CHINESE_SCRIPT=${CMAKE_BINARY_DIR}/assets/chinese/chinese-init.ps1;KESTRIVE_IMAGEGEN_LAUNCHER=${CMAKE_BINARY_DIR}/assets/imagegen-launchers/windows.cmd")
        endif()
    else()
        message(STATUS "pwsh or Pester not found in ${KESTRIVE_TOOLS_DIR} (tools/deps-pwsh.sh): PowerShell suites not registered")
    endif()
endif()
