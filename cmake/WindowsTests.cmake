# The Windows edition's tests, run under Wine by ctest (scripts/windows.sh test): the tests of
# the Windows layer (tests/*/*_windows_test.cpp) and the unit tests that need no Linux peer, each
# its own program linking its folder's library. The whole program against the Linux peers is
# tools/wine_e2e.py (also run by scripts/windows.sh test).
enable_testing()
find_package(GTest REQUIRED CONFIG)
set(TAVLO_WINE /usr/lib/wine/wine64)

# The helpers, with paths as the Windows programs name them (drive Z: is the root).
add_library(tavlo_testsupport_windows STATIC ${PROJECT_SOURCE_DIR}/tests/support/test_support_windows.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/test_support_common.cpp)
target_include_directories(tavlo_testsupport_windows PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(tavlo_testsupport_windows PUBLIC tavlo_core GTest::gtest GTest::gmock ws2_32)
target_compile_definitions(tavlo_testsupport_windows PUBLIC
  TAVLO_SOURCE_DIR="Z:${PROJECT_SOURCE_DIR}")

file(GLOB tavlo_windows_tests ${PROJECT_SOURCE_DIR}/tests/*/*_windows_test.cpp)
# The unit tests that run here as on Linux. The others start Linux peers (mosquitto, vsftpd, the
# Auth emulator, the Python stand-ins and simulators, Xvfb, D-Bus) as child processes, which a
# Windows program cannot, or test Linux facilities (the Secret Service, GTK, systemd, packages).
# Of the others, these need no peer but use the Python stand-ins of the document database and
# the HTTP services (cloud/documents, firebase_answers, firestore_codec, pair; app/update;
# remote/remote_requests) or GStreamer's test sources (camera/creality_camera,
# devices/bambu_camera, devices/creality_camera_monitor, remote/camera_streams).
set(tavlo_wine_unit_tests
  app/flags_test app/printers_test
  base/log_test base/record_test base/runtime_test base/text_test
  camera/base64_test camera/h264_test camera/rtsp_reader_test
  desktop/icon_test
  devices/bambu_events_test devices/creality_frames_test devices/creality_monitor_test
  devices/ftp_reply_test devices/jobfiles_parse_test devices/report_merge_test
  panel/web_test)
foreach(t IN LISTS tavlo_wine_unit_tests)
  list(APPEND tavlo_windows_tests ${PROJECT_SOURCE_DIR}/tests/${t}.cpp)
endforeach()

foreach(src IN LISTS tavlo_windows_tests)
  get_filename_component(name ${src} NAME_WE)
  get_filename_component(dir ${src} DIRECTORY)
  get_filename_component(area ${dir} NAME)
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE tavlo_${area} tavlo_testsupport_windows GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  # GCC 12 at -O2 warns of std::optional members of aggregates in the tests' case tables.
  target_compile_options(${name} PRIVATE -Wno-maybe-uninitialized)
  add_test(NAME ${name} COMMAND ${TAVLO_WINE} $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES LABELS windows TIMEOUT 300)
endforeach()
# The system's error texts come in the user's display language: Turkish for this one (Wine takes
# it from the locale variables).
set_tests_properties(platform_windows_test PROPERTIES ENVIRONMENT "LC_ALL=tr_TR.UTF-8")
