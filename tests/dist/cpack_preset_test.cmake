# cmake -DSOURCE_DIR=<the repository> -DWORK_DIR=<a scratch directory> -P cpack_preset_test.cmake
# `cpack --preset NAME` on a fresh clone, where nothing is built yet: it fails and names the
# build to run first, instead of CPack's bare "CPack project name not specified".
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/packaging)
file(COPY ${SOURCE_DIR}/CMakePresets.json DESTINATION ${WORK_DIR})
file(COPY ${SOURCE_DIR}/packaging/cpack_preset.cmake DESTINATION ${WORK_DIR}/packaging)
execute_process(COMMAND cpack --list-presets
                WORKING_DIRECTORY ${WORK_DIR} OUTPUT_VARIABLE listed RESULT_VARIABLE status)
string(REGEX MATCHALL "\n  \"[a-z0-9]+\"" presets "${listed}")
string(REGEX REPLACE "[\n \"]" "" presets "${presets}")
if(NOT status EQUAL 0 OR NOT presets)
    message(FATAL_ERROR "cpack --list-presets lists no package preset:\n${listed}")
endif()
foreach(preset ${presets})
    execute_process(COMMAND cpack --preset ${preset} WORKING_DIRECTORY ${WORK_DIR}
                    OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE status)
    string(REGEX REPLACE "[ \n]+" " " said "${out}")
    if(status EQUAL 0)
        message(FATAL_ERROR "cpack --preset ${preset} without a build succeeded:\n${out}")
    endif()
    string(FIND "${said}" "cmake --preset ${preset} && cmake --build --preset ${preset}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "cpack --preset ${preset} without a build does not say which build to run:\n${out}")
    endif()
    message(STATUS "cpack --preset ${preset}: names cmake --preset ${preset} && cmake --build --preset ${preset}")
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
