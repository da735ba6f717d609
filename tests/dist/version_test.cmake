# cmake -DVERSION=<project version> -DRC=<res/Kestrum.rc> [-DPYPROJECT=<python/pyproject.toml>]
#       [-DMAN_PAGE=<the made kestrumctl.1>] -P version_test.cmake
# The packages carry the project version; Kestrum.exe shows the numbers of its version
# block, the Python package its pyproject.toml. They must be the same release.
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
# The Python package's own metadata, where there is one.
if(PYPROJECT AND EXISTS ${PYPROJECT})
    file(STRINGS ${PYPROJECT} py_version REGEX "^version *= *\"")
    if(NOT py_version MATCHES "\"${VERSION}\"")
        message(FATAL_ERROR "${PYPROJECT} has ${py_version}: the project version is ${VERSION}")
    endif()
endif()
# kestrumctl's manual page, made with the project version.
if(MAN_PAGE AND EXISTS ${MAN_PAGE})
    file(STRINGS ${MAN_PAGE} th REGEX "^\\.TH ")
    if(NOT th MATCHES "\"Kestrum ${VERSION}\"")
        message(FATAL_ERROR "${MAN_PAGE} has '${th}': the project version is ${VERSION}")
    endif()
endif()
message(STATUS "project version ${VERSION} = version block")
