# GoogleTest for every build, and one helper to declare a test program.
if(CMAKE_CROSSCOMPILING)
    set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
    set(KESTRUM_GTEST_LIBS gtest gtest_main)

    # Windows tests run under Wine: ctest goes through this wrapper. Linux cross builds run
    # theirs under qemu-user, the emulator their toolchain file names (cmake/linux-cross.cmake).
    if(KESTRUM_WINDOWS)
        configure_file(${CMAKE_SOURCE_DIR}/scripts/wine-exec.in ${CMAKE_BINARY_DIR}/wine-exec @ONLY
                       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
        set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-exec)
    endif()
else()
    find_package(GTest REQUIRED)
    set(KESTRUM_GTEST_LIBS GTest::gtest GTest::gtest_main)
endif()
include(GoogleTest)
# A test's time limit; under qemu-user (the Linux cross builds) each program runs emulated,
# and what is bound by the CPU runs several times slower.
set(KESTRUM_TEST_TIMEOUT 120)
if(CMAKE_CROSSCOMPILING AND NOT KESTRUM_WINDOWS)
    set(KESTRUM_TEST_TIMEOUT 600)
endif()

# kestrum_add_test(<name> SOURCES ... LIBS ... [GUI])
function(kestrum_add_test name)
    cmake_parse_arguments(T "GUI" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} ${KESTRUM_GTEST_LIBS} kestrum_warnings)
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})  # tests/support/ among others
    if(T_GUI AND KESTRUM_WINDOWS)
        target_link_libraries(${name} PRIVATE comctl32 user32 gdi32)
    endif()
    # Label "unit": the GoogleTest programs, which the Linux cross builds run under qemu-user
    # (their test presets pick this label; the script tests run host programs).
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT ${KESTRUM_TEST_TIMEOUT} LABELS unit)
endfunction()
