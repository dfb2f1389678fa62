# Compiled-in settings. Development defaults point every origin and every
# outside download host at the local shop service on 127.0.0.1 (vip and tokyo
# on two ports, so that falling back from one origin to the other is real); a
# release build sets the real values, and is refused while any is still local.
# Build folders configured when both origins shared one port (KESTRIVE_SHOP_PORT)
# hold that layout's defaults in their cache: take the new ones.
if(DEFINED CACHE{KESTRIVE_SHOP_PORT})
    foreach(stale KESTRIVE_SHOP_PORT KESTRIVE_TOKYO_ORIGIN KESTRIVE_NODE_HOSTS KESTRIVE_NPM_HOSTS KESTRIVE_STORE_HOSTS)
        unset(${stale} CACHE)
    endforeach()
    message(STATUS "Settings: the tokyo origin and the download hosts now default to the local shop")
endif()
set(KESTRIVE_VIP_PORT "18473" CACHE STRING "Port of the local shop's vip origin (development)")
set(KESTRIVE_TOKYO_PORT "18474" CACHE STRING "Port of the local shop's tokyo origin (development)")
set(dev_vip "http://127.0.0.1:${KESTRIVE_VIP_PORT}")
set(dev_tokyo "http://127.0.0.1:${KESTRIVE_TOKYO_PORT}")
set(KESTRIVE_API_BASE_URL "${dev_vip}" CACHE STRING "Shop API base URL and site address")
set(KESTRIVE_VIP_ORIGIN "${dev_vip}" CACHE STRING "Installer/update origin: vip")
set(KESTRIVE_TOKYO_ORIGIN "${dev_tokyo}" CACHE STRING "Installer/update origin: tokyo")
set(KESTRIVE_SUPPORT_WECHAT "Fendral-Support" CACHE STRING "Support WeChat ID")
# The relay's billing answers: which of the two meanings its server gives the
# figures (1: hard_limit_usd is what is left plus what was used, total_usage the
# use in hundredths; 2, older servers: hard_limit_usd is what is left), and the
# sign or name of its display unit ("$", "¥", "元", "tokens").
set(KESTRIVE_BILLING_SEMANTICS "1" CACHE STRING "Meaning of the relay's billing figures: 1 or 2")
set(KESTRIVE_QUOTA_UNIT "$" CACHE STRING "Sign or name of the relay's display unit")
if(NOT KESTRIVE_BILLING_SEMANTICS MATCHES "^[12]$")
    message(FATAL_ERROR "KESTRIVE_BILLING_SEMANTICS must be 1 or 2")
endif()
string(LENGTH "${KESTRIVE_QUOTA_UNIT}" unit_bytes)
if(unit_bytes EQUAL 0 OR unit_bytes GREATER 16 OR KESTRIVE_QUOTA_UNIT MATCHES "[ \t\r\n\"\\\\]")
    message(FATAL_ERROR "KESTRIVE_QUOTA_UNIT must be 1 to 16 bytes without blanks, quotes or backslashes")
endif()
set(KESTRIVE_SCHEMA_URL "https://json.schemastore.org/claude-code-settings.json" CACHE STRING "Claude Code settings schema address")
# Lists of URL prefixes, in the order they are tried, separated by ";".
set(KESTRIVE_NODE_HOSTS "${dev_vip}/mirrors/node/;${dev_tokyo}/dist/" CACHE STRING
    "Node.js downloads: mirror, then the official site (URL prefixes separated by ;)")
set(KESTRIVE_NPM_HOSTS "${dev_vip}/npm/;${dev_tokyo}/npm/" CACHE STRING
    "npm registries: mirror, then the public registry (URL prefixes separated by ;)")
# SHA-256 of the Node.js 24.19.0 installers (node-v24.19.0-x64.msi and
# -arm64.msi). The development value matches no file, so a development build
# refuses every downloaded installer with NODE_HASH; a release build must set
# the digests published for that release.
set(KESTRIVE_NODE_DEV_SHA256 "0000000000000000000000000000000000000000000000000000000000000000")
set(KESTRIVE_NODE_SHA256_X64 "${KESTRIVE_NODE_DEV_SHA256}" CACHE STRING "SHA-256 of node-v24.19.0-x64.msi")
set(KESTRIVE_NODE_SHA256_ARM64 "${KESTRIVE_NODE_DEV_SHA256}" CACHE STRING "SHA-256 of node-v24.19.0-arm64.msi")
foreach(setting KESTRIVE_NODE_SHA256_X64 KESTRIVE_NODE_SHA256_ARM64)
    string(LENGTH "${${setting}}" digits)
    if(NOT digits EQUAL 64 OR NOT "${${setting}}" MATCHES "^[0-9a-f]+$")
        message(FATAL_ERROR "${setting} must be 64 lower-case hex digits")
    endif()
endforeach()
# The Store's web listing, its public link resolver and its file-delivery host,
# in this order. Build folders holding the former one-prefix default take this one.
if(DEFINED CACHE{KESTRIVE_STORE_HOSTS} AND KESTRIVE_STORE_HOSTS STREQUAL "${dev_vip}/store/")
    unset(KESTRIVE_STORE_HOSTS CACHE)
endif()
set(KESTRIVE_STORE_HOSTS "${dev_vip}/store/;${dev_vip}/store/resolver/;${dev_vip}/" CACHE STRING
    "Store hosts: web listing, link resolver, file-delivery host (URL prefixes separated by ;)")
list(LENGTH KESTRIVE_STORE_HOSTS store_hosts)
if(NOT store_hosts EQUAL 3)
    message(FATAL_ERROR "KESTRIVE_STORE_HOSTS must hold three URL prefixes (web listing, link resolver, "
                        "file-delivery host), separated by ;")
endif()
set(KESTRIVE_APPLICATION_REVISION "2026100901" CACHE STRING "Program revision")
set(KESTRIVE_VERSION_LABEL "20261009-1" CACHE STRING "Program version label")

# Release records are signed with this key. Development builds share one key
# generated into build/dev-release.key; a release build names the shop's key.
set(KESTRIVE_DEV_SIGNING_KEY "${PROJECT_SOURCE_DIR}/build/dev-release.key")
set(KESTRIVE_SIGNING_KEY_FILE "${KESTRIVE_DEV_SIGNING_KEY}" CACHE FILEPATH "Ed25519 signing key of release records")

# A release build must never ship a development address: the program would
# write a local address with the customer's key into Claude's files.
if(NOT KESTRIVE_SIGNING_KEY_FILE STREQUAL KESTRIVE_DEV_SIGNING_KEY)
    foreach(setting KESTRIVE_API_BASE_URL KESTRIVE_VIP_ORIGIN KESTRIVE_TOKYO_ORIGIN KESTRIVE_NODE_HOSTS
                    KESTRIVE_NPM_HOSTS KESTRIVE_STORE_HOSTS)
        foreach(url IN LISTS ${setting})
            string(TOLOWER "${url}" lower)
            if(NOT lower MATCHES "^https://"
               OR lower MATCHES "^https://(127\\.[0-9.]+|localhost|\\[::1\\]|0\\.0\\.0\\.0)([:/]|$)")
                message(FATAL_ERROR
                    "${setting} holds the development address \"${url}\", but KESTRIVE_SIGNING_KEY_FILE makes "
                    "this a release build: set ${setting} to the shop's HTTPS address(es).")
            endif()
        endforeach()
    endforeach()
    foreach(setting KESTRIVE_NODE_SHA256_X64 KESTRIVE_NODE_SHA256_ARM64)
        if(${setting} STREQUAL KESTRIVE_NODE_DEV_SHA256)
            message(FATAL_ERROR "${setting} still holds the development value: set the installer's published SHA-256.")
        endif()
    endforeach()
    if(NOT EXISTS "${KESTRIVE_SIGNING_KEY_FILE}")
        message(FATAL_ERROR "KESTRIVE_SIGNING_KEY_FILE ${KESTRIVE_SIGNING_KEY_FILE} does not exist")
    endif()
endif()

set(KESTRIVE_GENERATED "${CMAKE_BINARY_DIR}/generated")
configure_file("${CMAKE_CURRENT_LIST_DIR}/settings.h.in" "${KESTRIVE_GENERATED}/kestrive/settings.h" @ONLY)
