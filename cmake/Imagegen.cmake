# The image-generation launcher template: the vip installer origin and the
# digest of the setup script it serves filled in, and the digest of the one
# the tokyo origin serves beside it. The digests are taken from the files
# themselves: those of the installer origins (KESTRIVE_INSTALLER_FILES_VIP /
# _TOKYO, laid out as served) or else the local shop's sample, which both of
# its origins serve.
set(imagegen_path "/imagegen-launchers/20260928-imagegen-skill1/windows-imagegen-launcher.ps1")
set(imagegen_sample "${PROJECT_SOURCE_DIR}/tools/shop/samples/imagegen/windows-imagegen-launcher.ps1")
set(imagegen_template "${PROJECT_SOURCE_DIR}/src/assets/imagegen-launchers/windows.cmd")
set(imagegen_out "${CMAKE_BINARY_DIR}/assets/imagegen-launchers")

foreach(origin VIP TOKYO)
    set(file "${imagegen_sample}")
    if(KESTRIVE_INSTALLER_FILES_${origin})
        set(file "${KESTRIVE_INSTALLER_FILES_${origin}}${imagegen_path}")
    endif()
    if(NOT EXISTS "${file}")
        message(FATAL_ERROR "Image generation: ${file} (served as ${imagegen_path}) does not exist")
    endif()
    set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
    file(SHA256 "${file}" imagegen_${origin}_sha256)
endforeach()
set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${imagegen_template}")

set(VIP_ORIGIN "${KESTRIVE_VIP_ORIGIN}")
set(BOOTSTRAP_SHA256 "${imagegen_VIP_sha256}")
configure_file("${imagegen_template}" "${imagegen_out}/windows.cmd" @ONLY)
file(WRITE "${imagegen_out}/tokyo.sha256.new" "${imagegen_TOKYO_sha256}")
configure_file("${imagegen_out}/tokyo.sha256.new" "${imagegen_out}/tokyo.sha256" COPYONLY)
kestrive_embed(kestrive_core imagegenWindowsTemplate "${imagegen_out}/windows.cmd")
kestrive_embed(kestrive_core imagegenTokyoDigest "${imagegen_out}/tokyo.sha256")

# The sample on the local shop, after the release data is laid out there.
set(imagegen_stamp "${assets_out}/imagegen-files.stamp")
add_custom_command(OUTPUT "${imagegen_stamp}"
                   COMMAND "${CMAKE_COMMAND}" -E copy "${imagegen_sample}" "${publish_dir}${imagegen_path}"
                   COMMAND "${CMAKE_COMMAND}" -E touch "${imagegen_stamp}"
                   DEPENDS "${built_envelope}" "${imagegen_sample}"
                   COMMENT "Copying the image-generation setup sample into the publish folder"
                   VERBATIM)
add_custom_target(kestrive_imagegen_files ALL DEPENDS "${imagegen_stamp}")
