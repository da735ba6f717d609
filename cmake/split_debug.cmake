# kestrum_split_debug_info(<target>): the image that is started and shipped carries no
# debug information. Windows maps a PE image whole, so debug sections linked into it cost
# every run memory (about 3 MB for Kestrum.exe) and time. They go to <file>.debug beside
# the image instead, named in its .gnu_debuglink section, where gdb finds them.
# Test programs keep their debug information inside.
function(kestrum_split_debug_info target)
    if(NOT CMAKE_OBJCOPY)
        return()
    endif()
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
        COMMAND ${CMAKE_OBJCOPY} --strip-debug --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug
                $<TARGET_FILE:${target}>
        COMMENT "Moving the debug information of ${target} beside it (.debug)"
        VERBATIM)
endfunction()
