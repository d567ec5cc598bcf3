# Addresses of the maker's services that the panel, pairing and update check use. Fixed when the
# program is built; the pairing service and the update manifest can still be pointed elsewhere at
# run time by VARNITEL_PAIR_URL and VARNITEL_UPDATE_URL.
set(TAVLO_PAIR_BASE_URL "https://api.varnitel.com/v1/pair" CACHE STRING "Pairing service base")
set(TAVLO_PAIR_PAGE_URL "https://varnitel.com/pair" CACHE STRING "Pairing web page (QR target)")
set(TAVLO_UPDATE_MANIFEST_URL "https://varnitel.com/downloads/hub-version.json" CACHE STRING "Update manifest")
set(TAVLO_APP_STORE_URL "https://apps.apple.com/app/varnitel" CACHE STRING "Phone app store page")
set(TAVLO_DOWNLOAD_PAGE_URL "https://varnitel.com/downloads" CACHE STRING "Hub download page")

# A generated header rather than global definitions: changing an address rebuilds only its users.
set(TAVLO_SETTINGS_DIR ${PROJECT_BINARY_DIR}/generated_settings)
file(CONFIGURE OUTPUT ${TAVLO_SETTINGS_DIR}/panel_settings.h CONTENT [=[
// Generated from cmake/PanelSettings.cmake.
#pragma once
#define TAVLO_PAIR_BASE_URL "@TAVLO_PAIR_BASE_URL@"
#define TAVLO_PAIR_PAGE_URL "@TAVLO_PAIR_PAGE_URL@"
#define TAVLO_UPDATE_MANIFEST_URL "@TAVLO_UPDATE_MANIFEST_URL@"
#define TAVLO_APP_STORE_URL "@TAVLO_APP_STORE_URL@"
#define TAVLO_DOWNLOAD_PAGE_URL "@TAVLO_DOWNLOAD_PAGE_URL@"
]=] @ONLY)
include_directories(${TAVLO_SETTINGS_DIR})
