# The Windows edition's libraries, in place of Dependencies.cmake: every library comes as a static
# archive from the MinGW prefix that scripts/windows.sh builds from Debian's source packages
# (TAVLO_MINGW_PREFIX, given with cmake/mingw-w64.cmake). The targets carry the names the Linux
# build's find_package and pkg-config calls give, so src/ links them the same way.
if(NOT TAVLO_MINGW_PREFIX OR NOT EXISTS ${TAVLO_MINGW_PREFIX}/lib)
  message(FATAL_ERROR "TAVLO_MINGW_PREFIX must name the library prefix of scripts/windows.sh")
endif()
set(P ${TAVLO_MINGW_PREFIX})

# The Linux test tree needs Linux peers and calls; the Windows tests are cmake/WindowsTests.cmake,
# added once the libraries are.
if(TAVLO_BUILD_TESTS)
  message(FATAL_ERROR "The Windows edition builds its tests with -DTAVLO_WINDOWS_TESTS=ON (scripts/windows.sh)")
endif()
option(TAVLO_WINDOWS_TESTS "Build the tests that run under Wine" OFF)
if(TAVLO_WINDOWS_TESTS)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL include ${PROJECT_SOURCE_DIR}/cmake/WindowsTests.cmake)
endif()

enable_language(RC)
find_package(Threads REQUIRED)
# Every library here is a static archive and they refer to each other in circles (libcurl and
# mosquitto to OpenSSL, libssl to libcrypto and back): the linker reads them as one group.
string(REPLACE "<LINK_LIBRARIES>" "-Wl,--start-group <LINK_LIBRARIES> -Wl,--end-group" CMAKE_CXX_LINK_EXECUTABLE
  "${CMAKE_CXX_LINK_EXECUTABLE}")

# tavlo_win_lib(<target> <include dir> <libraries> [DEFS <definitions>] [LINK <more>])
function(tavlo_win_lib name)
  cmake_parse_arguments(ARG "" "" "LIBS;DEFS;LINK" ${ARGN})
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  set(files "")
  foreach(l IN LISTS ARG_LIBS)
    if(NOT EXISTS ${P}/lib/lib${l}.a)
      message(FATAL_ERROR "${P}/lib/lib${l}.a is missing: rebuild the prefix (scripts/windows.sh deps)")
    endif()
    list(APPEND files ${P}/lib/lib${l}.a)
  endforeach()
  set_target_properties(${name} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${P}/include)
  target_link_libraries(${name} INTERFACE ${files} ${ARG_LINK})
  if(ARG_DEFS)
    target_compile_definitions(${name} INTERFACE ${ARG_DEFS})
  endif()
endfunction()

# Facilities the Linux build takes from libraries that have no Windows build here: the tray and
# window (GTK, AppIndicator, WebKitGTK), the Secret Service and GStreamer. Their Windows
# counterparts are the *_windows.cpp files and the system's own DLLs below.
foreach(t PkgConfig::GTK3 PkgConfig::APPINDICATOR PkgConfig::WEBKIT PkgConfig::LIBSECRET PkgConfig::GST)
  add_library(${t} INTERFACE IMPORTED GLOBAL)
endforeach()

add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${P}/include)
# Asio's sockets; Windows 8 is the oldest system the edition runs on.
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${P}/include)

tavlo_win_lib(ZLIB::ZLIB LIBS z)
tavlo_win_lib(OpenSSL::Crypto LIBS crypto LINK ws2_32 crypt32 bcrypt advapi32 user32)
tavlo_win_lib(OpenSSL::SSL LIBS ssl LINK OpenSSL::Crypto)
tavlo_win_lib(CURL::libcurl LIBS curl DEFS CURL_STATICLIB LINK OpenSSL::SSL ZLIB::ZLIB ws2_32 crypt32 bcrypt
  wldap32 normaliz)
add_library(tavlo_curl INTERFACE)
target_link_libraries(tavlo_curl INTERFACE CURL::libcurl)
tavlo_win_lib(simdjson::simdjson LIBS simdjson)
tavlo_win_lib(PkgConfig::RE2 LIBS re2 LINK Threads::Threads)
tavlo_win_lib(PkgConfig::MOSQUITTO LIBS mosquitto_static DEFS LIBMOSQUITTO_STATIC LINK OpenSSL::SSL ws2_32
  Threads::Threads)
tavlo_win_lib(PkgConfig::LIBZIP LIBS zip DEFS ZIP_STATIC LINK ZLIB::ZLIB bcrypt advapi32)
tavlo_win_lib(PkgConfig::PUGIXML LIBS pugixml)
tavlo_win_lib(PkgConfig::QRENCODE LIBS qrencode)
tavlo_win_lib(PkgConfig::LIBPNG LIBS png16 LINK ZLIB::ZLIB)
tavlo_win_lib(PkgConfig::TURBOJPEG LIBS turbojpeg)

# Files the Windows build leaves out: the other platform's. The video module (camera/gst/) is not
# built here: camera/video_module_loader_windows.cpp answers that there is none.
set(TAVLO_EXCLUDED_SOURCES "_linux\\.cpp$")

# The program: a GUI program (no console window) with its icon, version and manifest.
function(tavlo_platform_program target)
  set(dir ${PROJECT_SOURCE_DIR}/packaging/windows)
  set(TAVLO_ICO ${CMAKE_BINARY_DIR}/generated/varnitel-tavlo.ico)
  set(TAVLO_MANIFEST ${dir}/varnitel-tavlo.manifest)
  add_custom_command(OUTPUT ${TAVLO_ICO}
    COMMAND python3 ${dir}/make_ico.py ${PROJECT_SOURCE_DIR}/assets/icon.png ${TAVLO_ICO}
    DEPENDS ${dir}/make_ico.py ${PROJECT_SOURCE_DIR}/assets/icon.png)
  configure_file(${dir}/varnitel-tavlo.rc.in ${CMAKE_BINARY_DIR}/generated/varnitel-tavlo.rc @ONLY)
  set_source_files_properties(${CMAKE_BINARY_DIR}/generated/varnitel-tavlo.rc PROPERTIES
    OBJECT_DEPENDS "${TAVLO_ICO};${TAVLO_MANIFEST}")
  target_sources(${target} PRIVATE ${CMAKE_BINARY_DIR}/generated/varnitel-tavlo.rc ${TAVLO_ICO})
  set_target_properties(${target} PROPERTIES WIN32_EXECUTABLE ON)
endfunction()
