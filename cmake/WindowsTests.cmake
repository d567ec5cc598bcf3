# The Windows edition's tests, run under Wine by ctest (scripts/windows.sh test): the tests of
# the Windows layer (tests/*/*_windows_test.cpp), each its own program linking its folder's library.
enable_testing()
find_package(GTest REQUIRED CONFIG)
set(TAVLO_WINE /usr/lib/wine/wine64)

file(GLOB tavlo_windows_tests ${PROJECT_SOURCE_DIR}/tests/*/*_windows_test.cpp)
foreach(src IN LISTS tavlo_windows_tests)
  get_filename_component(name ${src} NAME_WE)
  get_filename_component(dir ${src} DIRECTORY)
  get_filename_component(area ${dir} NAME)
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE tavlo_${area} GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  add_test(NAME ${name} COMMAND ${TAVLO_WINE} $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES LABELS windows TIMEOUT 300)
endforeach()
