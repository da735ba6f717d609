# cmake -DCOMPILER=... -DSOURCE=wrong_handler.cpp -DINCLUDE=<source root> -P expect_compile_failures.cmake
# Case 0 of SOURCE must compile; cases 1..LAST must each fail with the framework's own
# diagnostic (so a failure for an unrelated reason does not count).
set(LAST 11)
set(flags -std=c++17 -fsyntax-only -Wall -Wextra -Wpedantic -Werror
          -DUNICODE -D_UNICODE -DWIN32_LEAN_AND_MEAN -DNOMINMAX -I${INCLUDE})

execute_process(COMMAND ${COMPILER} ${flags} -DKESTRUM_CASE=0 ${SOURCE}
                RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "case 0 (correct handlers) does not compile:\n${errors}")
endif()

foreach(case RANGE 1 ${LAST})
    execute_process(COMMAND ${COMPILER} ${flags} -DKESTRUM_CASE=${case} ${SOURCE}
                    RESULT_VARIABLE result ERROR_VARIABLE errors)
    if(result EQUAL 0)
        message(FATAL_ERROR "case ${case}: a wrong handler compiled")
    endif()
    if(NOT errors MATCHES "the handler must be|must be a base class")
        message(FATAL_ERROR "case ${case} failed without the message map's diagnostic:\n${errors}")
    endif()
    message(STATUS "case ${case}: rejected")
endforeach()
