# cmake -DOBJECTS=<compiled resource object> -DARCH=<x86|amd64> -DSTAMP=<file> -P check_manifest.cmake
# Fails unless the compiled resources carry exactly one common-controls
# dependency and it names ARCH as its processor architecture.
file(STRINGS "${OBJECTS}" lines REGEX "processorArchitecture=")
list(LENGTH lines count)
if(NOT count EQUAL 1)
    message(FATAL_ERROR "${OBJECTS}: expected one manifest dependency line, found ${count}")
endif()
if(NOT lines MATCHES "name=\"Microsoft\\.Windows\\.Common-Controls\"")
    message(FATAL_ERROR "${OBJECTS}: no common-controls dependency: ${lines}")
endif()
if(NOT lines MATCHES "processorArchitecture=\"${ARCH}\"")
    message(FATAL_ERROR "${OBJECTS}: manifest does not name architecture ${ARCH}: ${lines}")
endif()
file(TOUCH "${STAMP}")
