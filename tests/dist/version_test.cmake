# cmake -DVERSION=<project version> -DRC=<res/Kestrum.rc> -P version_test.cmake
# The packages carry the project version; Kestrum.exe shows the numbers of its version
# block. They must be the same release.
file(READ ${RC} rc)
string(REPLACE "." ", " commas ${VERSION})
foreach(expected "FILEVERSION ${commas}" "PRODUCTVERSION ${commas}"
                 "VALUE \"FileVersion\", \"${VERSION}\"" "VALUE \"ProductVersion\", \"${VERSION}\"")
    string(FIND "${rc}" "${expected}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "the version block in ${RC} lacks '${expected}': "
                            "the project version (CMakeLists.txt) is ${VERSION}")
    endif()
endforeach()
message(STATUS "project version ${VERSION} = version block")
