# The built-in release data, produced at build time by the native release tool
# (tools/release) and compiled into kestrive_core:
#   profiles.json.gz  the catalogue, built from src/assets/catalogue/
#   stable.json       the signed built-in release record describing it
#   release.pub       the public half of the signing key
# The private key never enters the repository or the program. Development
# builds share one key generated once into build/dev-release.key, so that
# records signed by the native tools verify in Kestrive.exe as well; a release
# build points KESTRIVE_SIGNING_KEY_FILE (cmake/Settings.cmake) at the shop's key.
set(KESTRIVE_RELEASE_TOOL "" CACHE FILEPATH "A native kestrive-release to use instead of building one")
set(KESTRIVE_RELEASE_REVISION "2026100901" CACHE STRING "Revision of the built-in release record")

set(assets_out "${CMAKE_BINARY_DIR}/assets")
set(catalogue_sources "${PROJECT_SOURCE_DIR}/src/assets/catalogue")
file(GLOB catalogue_files CONFIGURE_DEPENDS "${catalogue_sources}/*")

if(KESTRIVE_RELEASE_TOOL)
    set(release_tool "${KESTRIVE_RELEASE_TOOL}")
    set(release_tool_target "")
elseif(CMAKE_CROSSCOMPILING)
    # The Windows build cannot run what it compiles: build the tool on its own
    # with the host's compiler.
    include(ExternalProject)
    set(host_dir "${CMAKE_BINARY_DIR}/host-release")
    ExternalProject_Add(kestrive_release_host
        SOURCE_DIR "${PROJECT_SOURCE_DIR}/tools/release"
        BINARY_DIR "${host_dir}"
        CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release
        BUILD_ALWAYS ON
        INSTALL_COMMAND ""
        BUILD_BYPRODUCTS "${host_dir}/kestrive-release")
    set(release_tool "${host_dir}/kestrive-release")
    set(release_tool_target kestrive_release_host "${host_dir}/kestrive-release")
else()
    set(release_tool "$<TARGET_FILE:kestrive-release>")
    set(release_tool_target kestrive-release)
endif()

set(key "${KESTRIVE_SIGNING_KEY_FILE}")
set(key_steps)
set(key_depends)
if(key STREQUAL KESTRIVE_DEV_SIGNING_KEY)
    set(key_steps COMMAND "${release_tool}" keygen --out "${key}" --keep-existing)
else()
    set(key_depends "${key}")
endif()

# The history recovery tool that the built-in record names. A release build is
# given the published tool's folder; development builds pack our stand-in, a
# real program that records how it was started (tests/update/recovery_standin).
set(KESTRIVE_RECOVERY_TOOL_DIR "" CACHE PATH "Folder with the recovery tool's four files; empty: the development stand-in")
if(NOT KESTRIVE_RECOVERY_TOOL_DIR AND NOT KESTRIVE_SIGNING_KEY_FILE STREQUAL KESTRIVE_DEV_SIGNING_KEY)
    message(FATAL_ERROR "KESTRIVE_RECOVERY_TOOL_DIR is empty, but KESTRIVE_SIGNING_KEY_FILE makes this a release "
                        "build: set it to the folder of the published recovery tool.")
endif()
if(KESTRIVE_RECOVERY_TOOL_DIR)
    set(recovery_dir "${KESTRIVE_RECOVERY_TOOL_DIR}")
    set(recovery_steps)
    file(GLOB recovery_depends CONFIGURE_DEPENDS "${recovery_dir}/*")
else()
    set(standin_dir "${PROJECT_SOURCE_DIR}/tests/update/recovery_standin")
    add_executable(recovery_standin "${standin_dir}/standin.c")
    kestrive_warnings(recovery_standin)
    if(WIN32)
        # A window program like the tool it stands for; no link time stamp, so
        # the same source gives the same archive digest.
        set_target_properties(recovery_standin PROPERTIES WIN32_EXECUTABLE ON)
        target_link_options(recovery_standin PRIVATE -Wl,--no-insert-timestamp)
    endif()
    set(recovery_dir "${assets_out}/recovery-tool")
    set(recovery_steps
        COMMAND "${CMAKE_COMMAND}" -E rm -rf "${recovery_dir}"
        COMMAND "${CMAKE_COMMAND}" -E make_directory "${recovery_dir}"
        COMMAND "${CMAKE_COMMAND}" -E copy "$<TARGET_FILE:recovery_standin>"
                "${recovery_dir}/codex-session-recovery.exe"
        COMMAND "${CMAKE_COMMAND}" -E copy "${standin_dir}/LICENSE" "${standin_dir}/NOTICE"
                "${standin_dir}/README.md" "${recovery_dir}")
    set(recovery_depends recovery_standin "${standin_dir}/LICENSE" "${standin_dir}/NOTICE"
        "${standin_dir}/README.md")
endif()

set(built_gz "${assets_out}/profiles.json.gz")
set(built_envelope "${assets_out}/stable.json")
set(built_pub "${assets_out}/release.pub")
set(publish_dir "${assets_out}/publish")
add_custom_command(
    OUTPUT "${built_gz}" "${built_envelope}" "${built_pub}"
    ${key_steps}
    COMMAND "${release_tool}" public-key --key "${key}" --out "${built_pub}"
    COMMAND "${release_tool}" catalogue --sources "${catalogue_sources}"
            --api-base-url "${KESTRIVE_API_BASE_URL}" --out "${built_gz}"
    ${recovery_steps}
    COMMAND "${release_tool}" recovery-archive --folder "${recovery_dir}" --out "${assets_out}/recovery.zip"
    COMMAND "${CMAKE_COMMAND}" -E copy "${recovery_dir}/codex-session-recovery.exe" "${assets_out}/recovery.exe"
    COMMAND "${release_tool}" placeholder-recovery --platform mac
            --zip "${assets_out}/mac-recovery.zip" --exe "${assets_out}/mac-recovery.bin"
    COMMAND "${release_tool}" sign --key "${key}"
            --revision "${KESTRIVE_RELEASE_REVISION}" --version "${KESTRIVE_VERSION_LABEL}"
            --profiles "${built_gz}"
            --recovery "${assets_out}/recovery.zip"
            --mac-recovery "${assets_out}/mac-recovery.zip" --mac-recovery-exe "${assets_out}/mac-recovery.bin"
            --application-revision "${KESTRIVE_APPLICATION_REVISION}"
            --application-version "${KESTRIVE_VERSION_LABEL}"
            --out "${built_envelope}"
    # What the update origins serve for this record, for the local shop service;
    # laid out anew, since changed sources give other bytes under the same version.
    COMMAND "${CMAKE_COMMAND}" -E rm -rf "${publish_dir}"
    COMMAND "${release_tool}" publish --envelope "${built_envelope}" --key "${key}" --out "${publish_dir}"
            --file "${built_gz}" --file "${assets_out}/recovery.zip" --file "${assets_out}/mac-recovery.zip"
    DEPENDS ${release_tool_target} ${catalogue_files} ${key_depends} ${recovery_depends}
    COMMENT "Building and signing the built-in catalogue and release record"
    VERBATIM)
add_custom_target(kestrive_builtin_assets DEPENDS "${built_gz}" "${built_envelope}" "${built_pub}")
add_dependencies(kestrive_core kestrive_builtin_assets)

kestrive_embed(kestrive_core builtinProfilesGz "${built_gz}")
kestrive_embed(kestrive_core builtinEnvelope "${built_envelope}")
kestrive_embed(kestrive_core releasePublicKey "${built_pub}")
